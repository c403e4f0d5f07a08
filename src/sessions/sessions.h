#pragma once
// Reads of the daemon's chat sessions over its loopback HTTP surface (the run state of
// one session, its stored messages), the error every gateway session operation shares,
// and the daemon endpoint those operations are given by their callers.
#include "brindlex/brindlex.h"
#include "core/json.h"
#include "core/runtime.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

struct SessionOpError {
  enum class Kind { GatewayDown, Unauthorized, Http, BadResponse, DeleteVerifyFailed, ResetFailed };
  Kind kind = Kind::GatewayDown;
  std::uint16_t status = 0;  // Http
  std::string text;          // Http: the body excerpt; BadResponse, DeleteVerifyFailed, ResetFailed: the detail

  static SessionOpError gateway_down() { return {Kind::GatewayDown}; }
  static SessionOpError unauthorized() { return {Kind::Unauthorized}; }
  static SessionOpError http(std::uint16_t status, std::string body) { return {Kind::Http, status, std::move(body)}; }
  static SessionOpError bad_response(std::string text) { return {Kind::BadResponse, 0, std::move(text)}; }
  static SessionOpError delete_verify_failed(std::string text) {
    return {Kind::DeleteVerifyFailed, 0, std::move(text)};
  }
  static SessionOpError reset_failed(std::string text) { return {Kind::ResetFailed, 0, std::move(text)}; }

  // The message the user sees.
  std::string display() const;
};

// "gateway-down", "unauthorized", "http-<status>", "bad-response", "delete-verify-failed",
// "reset-failed".
std::string session_op_error_code(const SessionOpError& error);

// The port and token of the running, paired daemon; GatewayDown while either is missing.
std::expected<brindlex::GatewayEndpoint, SessionOpError> gateway_endpoint(const brindlex::Daemon& daemon);

enum class SessionRunState { Idle, Running, NotFound };
// "idle", "running", "notFound".
std::string_view session_run_state_text(SessionRunState state);

struct SessionMessage {
  std::string role;
  std::string content;
  std::string created_at;  // as the daemon wrote it; empty when it gave none
};

struct SessionMessages {
  std::string session_id;
  std::vector<SessionMessage> messages;  // in the daemon's order
  bool session_persistence = false;
};

// Drops the "[CURRENT DATE & TIME: …]" line(s) the daemon puts in front of user
// messages, with the blank lines after each.
std::string clean_user_content(std::string_view content);

// GET /api/sessions/<id>/state: 404 is NotFound, {"state":"running"} is Running, any
// other answer of 2xx is Idle. Each call uses its own client with an 8 s limit.
core::Task<std::expected<SessionRunState, SessionOpError>> fetch_session_state(std::string session_id,
                                                                               brindlex::GatewayEndpoint endpoint);

// GET /api/sessions/<id>/messages; 404 is an Http error here.
core::Task<std::expected<SessionMessages, SessionOpError>> fetch_session_messages(std::string session_id,
                                                                                  brindlex::GatewayEndpoint endpoint);

// the session list and deletion

struct SessionSummary {
  std::string session_id;
  std::string session_key;
  std::string agent_alias;
  std::string created_at;
  std::string last_activity;
  std::optional<std::string> title;  // never filled by the listing
  std::uint32_t message_count = 0;
};

// GET /api/sessions: the elements with a string session_id, in the daemon's order.
core::Task<std::expected<std::vector<SessionSummary>, SessionOpError>> list_gateway_sessions(
    brindlex::GatewayEndpoint endpoint);
// The agent's sessions, latest activity first (ties by id), at most `limit` (50 when none).
core::Task<std::expected<std::vector<SessionSummary>, SessionOpError>> list_agent_sessions(
    brindlex::GatewayEndpoint endpoint, std::string agent, std::optional<std::uint32_t> limit);
// GET /api/sessions/running: the ids the daemon reports as generating.
core::Task<std::expected<std::set<std::string>, SessionOpError>> fetch_running_session_ids(
    brindlex::GatewayEndpoint endpoint);
// DELETE /api/sessions/<id>: true when the daemon no longer knew it (404).
core::Task<std::expected<bool, SessionOpError>> delete_gateway_session(brindlex::GatewayEndpoint endpoint,
                                                                       std::string session_id);

// {"kind": code, "message": display text}.
core::OrderedJson session_op_error_json(const SessionOpError& error);

// the process-wide poll and delete records

// Wall-clock milliseconds since the epoch; tests may replace the clock.
using WallClockFn = std::uint64_t (*)();
void set_session_clock(WallClockFn clock);
std::uint64_t session_clock_ms();

// Forgets the typing probe's record of the session (the next probe starts afresh).
void stop_typing_poll(const std::string& session_id);
// Notes a session deleted while the page streamed it, for session_delete_tick.
void record_pending_delete(const std::string& session_id);
// null for 3 s after the deletion, then once "会话已删除（未能确认）"; null when unknown.
std::optional<std::string> session_delete_tick(const std::string& session_id);

// The typing probe's answer for one call (see session_typing).
struct TypingAnswer {
  std::string kind;  // "local", "foreign", "idle"
  std::string label;
  std::optional<std::string> server_state;
  std::uint64_t next_interval_ms = 0;
  std::optional<std::string> agent;
  bool gone = false;
  std::uint64_t polls = 0;
};
core::OrderedJson typing_answer_json(const TypingAnswer& answer);
// The probe interval for `failures` probes failed in a row: 3000 ms, or 1000 … 10000 ms.
std::uint64_t typing_interval_ms(std::uint32_t failures);
core::Task<TypingAnswer> session_typing(brindlex::GatewayEndpoint endpoint, std::string session_id,
                                        bool local_streaming);

// session keys: "s-<agent>--<kind>--<user>[-<8 hex>]", at most 64 bytes

enum class SessionKind { Dm, Group, Channel, Bot };
std::string_view session_kind_name(SessionKind kind);
std::optional<SessionKind> parse_session_kind(std::string_view name);

struct SessionKeyParts {
  std::string agent;
  std::string user;
  SessionKind kind = SessionKind::Dm;
};
std::string key_slug(std::string_view text);
std::string derive_session_key(const SessionKeyParts& parts);
std::optional<SessionKeyParts> parse_session_key(std::string_view key);

struct SessionKeyInfo {
  std::string session_id;
  std::string agent;
  SessionKind kind = SessionKind::Dm;
  std::string user;
  bool from_map = false;
  bool persisted = true;
};
core::OrderedJson session_key_info_json(const SessionKeyInfo& info);
// Derives the key and adds it to <data root>/sessions-map.json when new.
SessionKeyInfo record_session_key(const std::filesystem::path& data_root, const SessionKeyParts& parts);
// From the map, else read back from the key; none when neither works.
std::optional<SessionKeyInfo> resolve_session_key(const std::filesystem::path& data_root, std::string_view key);

}  // namespace ostrel::sessions
