#pragma once
// Processes that look like the ones the supervision recognises: the test binary itself,
// started under another name (through a link) with any arguments, only sleeps when
// OSTREL_TEST_SLEEPER holds the seconds. With OSTREL_TEST_SLEEPER_IGNORE_TERM it also
// ignores SIGTERM.
#include "core/process.h"
#include "support/temp_home.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::test {

namespace sleeper_detail {
inline const int kSleeperMode = [] {
  const char* seconds = std::getenv("OSTREL_TEST_SLEEPER");
  if (seconds == nullptr) return 0;
  if (std::getenv("OSTREL_TEST_SLEEPER_IGNORE_TERM") != nullptr) ::signal(SIGTERM, SIG_IGN);
  ::sleep(static_cast<unsigned>(std::atoi(seconds)));
  ::_exit(0);
}();
}  // namespace sleeper_detail

// Starts the sleeper as `program` (a link to this binary is made there) with `args`.
inline core::Child spawn_sleeper(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 bool ignore_term = false, bool new_session = false) {
  std::error_code ec;
  std::filesystem::create_directories(program.parent_path(), ec);
  std::filesystem::remove(program, ec);
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), program);
  core::SpawnSpec spec;
  spec.argv = {program.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {{"OSTREL_TEST_SLEEPER", "60"}};
  if (ignore_term) spec.env.emplace_back("OSTREL_TEST_SLEEPER_IGNORE_TERM", "1");
  spec.new_session = new_session;
  auto child = core::spawn(spec);
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

}  // namespace ostrel::test
