#pragma once
// Events to the page. An owner that raises a page event keeps a HookSlot; the set-up
// hook fills it with an emitter bound to the application. An event raised while the
// slot is empty is lost, never queued. Emitters only hand the event to the shell, which
// posts it to the main loop: they never wait, so they may be called with locks held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"

namespace ostrel::app {

// How an emitter sends: event name and payload, to every window. The payload's keys reach
// the page in its own order (a record's declared order, a `Json` value's byte order).
using Emit = std::function<void(std::string event, core::OrderedJson payload)>;

template <typename Fn>
class HookSlot {
 public:
  // Replaces (and releases) the emitter held before.
  void install(Fn emitter) { emitter_.set(std::make_shared<Fn>(std::move(emitter))); }
  // Calls the emitter under the slot's lock, so events of one family leave in order.
  template <typename... A>
  bool call(A&&... args) {
    return emitter_.with([&](const std::shared_ptr<Fn>& emitter) {
      if (!emitter) return false;
      (*emitter)(std::forward<A>(args)...);
      return true;
    });
  }
  // A shared reference to call after releasing the lock.
  std::shared_ptr<Fn> get() const { return emitter_.copy(); }

 private:
  core::Guarded<std::shared_ptr<Fn>> emitter_;
};

struct ChatError {
  std::string kind, message, hint;
};
struct ChatState {
  std::string state;
  std::optional<std::string> agent;
  std::uint32_t attempt = 0;
  std::optional<std::string> server_session_id;
  std::optional<ChatError> error;
  // Only for "dropped": which queued message did not go.
  std::optional<std::string> client_msg_id;
  std::optional<std::string> content;
};
struct AgentProgress {
  std::string alias;
  std::optional<std::string> phase;  // "stop", "create", "start", "health"
};

// Payload builders (optional keys are left out, never sent as null).
core::Json ticket_changed_payload(const std::string& id, const std::string& state);
// A record: state, agent, attempt, serverSessionId, error {kind, message, hint}, in this order.
core::OrderedJson chat_state_payload(const ChatState& s);
core::Json heartbeat_payload(const std::string& agent, std::uint64_t ping, std::uint64_t pong);
core::Json agent_progress_payload(const AgentProgress& p);
core::Json agents_changed_payload(const std::vector<std::string>& aliases);

// The emitters, one per event family, each owning its way to send.
using TicketChangedEmitter = std::function<void(const std::string& id, const std::string& state)>;
using ChatStateEmitter = std::function<void(const ChatState&)>;
using HeartbeatEmitter = std::function<void(const std::string& agent, std::uint64_t ping, std::uint64_t pong)>;
using FrameEmitter = std::function<void(const std::string& agent, const core::Json& frame)>;
using AgentProgressEmitter = std::function<void(const std::string& event, const AgentProgress&)>;
using AgentsChangedEmitter = std::function<void(const std::vector<std::string>& aliases)>;
// The supervisor table as JSON, or nullopt when it could not be turned into JSON (the
// event then carries null).
using SupervisorsEmitter = std::function<void(const std::optional<core::Json>& table)>;

TicketChangedEmitter make_ticket_changed_emitter(Emit emit);
ChatStateEmitter make_chat_state_emitter(Emit emit);
HeartbeatEmitter make_heartbeat_emitter(Emit emit);
FrameEmitter make_frame_emitter(Emit emit);
AgentProgressEmitter make_agent_progress_emitter(Emit emit);
AgentsChangedEmitter make_agents_changed_emitter(Emit emit);
SupervisorsEmitter make_supervisors_emitter(Emit emit);

}  // namespace ostrel::app
