#pragma once
// What the agent link and session command tests share: the stand-in daemon started and paired
// the way the program does it, with a record of what it saw; a recorder on the links'
// three event slots; and page calls through the dispatcher.
#include "agent_link/agent_link.h"
#include "app/page_call.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision_fixture.h"
#include "core/json.h"
#include "core/runtime.h"
#include "events/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

namespace bx = brindlex;
using core::Json;

struct PageEvent {
  std::string name;
  Json payload;
};

// Every event the links raised, in order; waits are for events, never for a time.
class EventRecorder {
 public:
  // Never destroyed, as the slots it fills: a link's tasks may still emit as the binary exits.
  static EventRecorder& instance() {
    static auto* recorder = new EventRecorder;
    return *recorder;
  }
  void install() {
    auto& slots = agent_link::link_event_emitters();
    slots.state.install([this](const app::ChatState& s) { push("bq:state", app::chat_state_payload(s)); });
    slots.frame.install([this](const std::string&, const Json& frame) { push("bq:frame", frame); });
    slots.heartbeat.install([this](const std::string& agent, std::uint64_t ping, std::uint64_t pong) {
      push("bq:heartbeat", app::heartbeat_payload(agent, ping, pong));
    });
  }
  void push(std::string name, Json payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(name), std::move(payload)});
    cv_.notify_all();
  }
  std::vector<PageEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  template <typename P>
  bool wait_for(P done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // The bq:state events of one agent as "state attempt" texts.
  std::vector<std::string> states(const std::string& agent) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name != "bq:state" || e.payload.value("agent", "") != agent) continue;
      out.push_back(e.payload["state"].get<std::string>() + " " + std::to_string(e.payload["attempt"].get<int>()));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PageEvent> events_;
};

inline bool has_event(const std::vector<PageEvent>& events, const std::string& name, const std::string& agent,
                      const std::string& state = {}) {
  for (const auto& e : events) {
    if (e.name != name || e.payload.value("agent", "") != agent) continue;
    if (state.empty() || e.payload.value("state", "") == state) return true;
  }
  return false;
}

class AgentLinkTest : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config(extra_config());
    record_standin_requests(record_path());
    EventRecorder::instance().install();
    reset_links();
    EventRecorder::instance().clear();
  }
  // The links are closed while their daemon still runs, so no late close reaches the next case.
  void TearDown() override {
    reset_links();
    SupervisionTest::TearDown();
  }
  // The commands' registry lives as long as the program: each case starts from an empty one
  // with the real hooks, whatever the cases before it left there (entries with their queues
  // and the previous daemon's session, a failing send, a test clock).
  static void reset_links() {
    auto& links = agent_link::AgentLinks::process();
    std::vector<agent_link::EntryHandle> held;
    {
      std::lock_guard lock(links.mutex);
      for (auto& [agent, entry] : links.entries) held.push_back(entry);
      links.entries.clear();
    }
    for (auto& entry : held) core::runtime().block_on(agent_link::link_disconnect(entry));
    agent_link::AgentLinks real;
    links.send_message = real.send_message;
    links.steady_now = real.steady_now;
  }
  virtual std::string extra_config() const { return {}; }

  void start() {
    auto ready = bx::start_gateway(app_dir(), resource_dir());
    ASSERT_TRUE(ready && ready->paired) << captured_log().all();
  }
  static EventRecorder& recorder() { return EventRecorder::instance(); }
  static fs::path record_path() { return record_path_of_test(); }

 public:
  static fs::path record_path_of_test() { return test_root() / "standin-record.jsonl"; }

 protected:
  // The stand-in's record lines of one kind, in order.
  static std::vector<Json> recorded(const std::string& kind) {
    std::vector<Json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      auto j = core::parse_json(line);
      if (j && j->value("kind", "") == kind) out.push_back(*j);
    }
    return out;
  }
  // The contents of the user messages the daemon received on its chat sockets.
  static std::vector<std::string> messages_in() {
    std::vector<std::string> out;
    for (const Json& r : recorded("ws-in")) {
      if (r["frame"].value("type", "") == "message") out.push_back(r["frame"].value("content", ""));
    }
    return out;
  }
  // Waits until the daemon recorded at least `n` messages (it records them as it reads).
  static std::vector<std::string> messages_in(std::size_t n) {
    eventually([n] { return messages_in().size() >= n; }, std::chrono::seconds(20));
    return messages_in();
  }
  static std::vector<std::string> http_paths() {
    std::vector<std::string> out;
    for (const auto& r : recorded_requests(record_path())) out.push_back(r.method + " " + r.path);
    return out;
  }
};

}  // namespace ostrel::test
