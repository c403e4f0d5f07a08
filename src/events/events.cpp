#include "events.h"

namespace ostrel::app {

core::Json ticket_changed_payload(const std::string& id, const std::string& state) {
  return {{"id", id}, {"state", state}};
}

core::OrderedJson chat_state_payload(const ChatState& s) {
  core::OrderedJson out = {{"state", s.state}};
  if (s.agent) out["agent"] = *s.agent;
  out["attempt"] = s.attempt;
  if (s.server_session_id) out["serverSessionId"] = *s.server_session_id;
  if (s.error) out["error"] = {{"kind", s.error->kind}, {"message", s.error->message}, {"hint", s.error->hint}};
  if (s.client_msg_id) out["clientMsgId"] = *s.client_msg_id;
  if (s.content) out["content"] = *s.content;
  return out;
}

core::Json heartbeat_payload(const std::string& agent, std::uint64_t ping, std::uint64_t pong) {
  return {{"agent", agent}, {"ping", ping}, {"pong", pong}};
}

core::Json agent_progress_payload(const AgentProgress& p) {
  core::Json out = {{"alias", p.alias}};
  if (p.phase) out["phase"] = *p.phase;
  return out;
}

core::Json agents_changed_payload(const std::vector<std::string>& aliases) { return core::Json(aliases); }

TicketChangedEmitter make_ticket_changed_emitter(Emit emit) {
  return [emit](const std::string& id, const std::string& state) {
    emit("ticket:changed", ticket_changed_payload(id, state));
  };
}

ChatStateEmitter make_chat_state_emitter(Emit emit) {
  return [emit](const ChatState& s) { emit("bq:state", chat_state_payload(s)); };
}

HeartbeatEmitter make_heartbeat_emitter(Emit emit) {
  return [emit](const std::string& agent, std::uint64_t ping, std::uint64_t pong) {
    emit("bq:heartbeat", heartbeat_payload(agent, ping, pong));
  };
}

FrameEmitter make_frame_emitter(Emit emit) {
  // Only the frame goes to the page; the alias is the caller's business.
  return [emit](const std::string&, const core::Json& frame) { emit("bq:frame", frame); };
}

AgentProgressEmitter make_agent_progress_emitter(Emit emit) {
  return [emit](const std::string& event, const AgentProgress& p) { emit(event, agent_progress_payload(p)); };
}

AgentsChangedEmitter make_agents_changed_emitter(Emit emit) {
  return [emit](const std::vector<std::string>& aliases) { emit("agents:changed", agents_changed_payload(aliases)); };
}

SupervisorsEmitter make_supervisors_emitter(Emit emit) {
  return [emit](const std::optional<core::Json>& table) {
    emit("supervisors:changed", table ? *table : core::Json(nullptr));
  };
}

}  // namespace ostrel::app
