#pragma once
// Polls until a condition holds: how tests wait for something another process or thread
// does, instead of sleeping for a fixed time.
#include <chrono>
#include <thread>

namespace ostrel::test {

// Polls until `done` holds or `limit` passes; the last look decides.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace ostrel::test
