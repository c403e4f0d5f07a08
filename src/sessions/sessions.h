#pragma once
// Reads of the daemon's chat sessions over its loopback HTTP surface (the run state of
// one session, its stored messages), the error every gateway session operation shares,
// and the daemon endpoint those operations are given by their callers.
#include "brindlex/brindlex.h"
#include "core/runtime.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

// The daemon's HTTP port on 127.0.0.1 and the gateway token sent as a bearer token.
struct GatewayEndpoint {
  std::string token;
  std::uint16_t port = 0;
};

struct SessionOpError {
  enum class Kind { GatewayDown, Unauthorized, Http, BadResponse, DeleteVerifyFailed, ResetFailed };
  Kind kind = Kind::GatewayDown;
  std::uint16_t status = 0;  // Http
  std::string text;          // Http: the body excerpt; BadResponse, DeleteVerifyFailed, ResetFailed: the detail

  static SessionOpError gateway_down() { return {Kind::GatewayDown}; }
  static SessionOpError unauthorized() { return {Kind::Unauthorized}; }
  static SessionOpError http(std::uint16_t status, std::string body) { return {Kind::Http, status, std::move(body)}; }
  static SessionOpError bad_response(std::string text) { return {Kind::BadResponse, 0, std::move(text)}; }
  static SessionOpError delete_verify_failed(std::string text) { return {Kind::DeleteVerifyFailed, 0, std::move(text)}; }
  static SessionOpError reset_failed(std::string text) { return {Kind::ResetFailed, 0, std::move(text)}; }

  // The message the user sees.
  std::string display() const;
};

// "gateway-down", "unauthorized", "http-<status>", "bad-response", "delete-verify-failed",
// "reset-failed".
std::string session_op_error_code(const SessionOpError& error);

// The port and token of the running, paired daemon; GatewayDown while either is missing.
std::expected<GatewayEndpoint, SessionOpError> gateway_endpoint(const brindlex::Daemon& daemon);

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
                                                                                GatewayEndpoint endpoint);

// GET /api/sessions/<id>/messages; 404 is an Http error here.
core::Task<std::expected<SessionMessages, SessionOpError>> fetch_session_messages(std::string session_id,
                                                                                   GatewayEndpoint endpoint);

}  // namespace ostrel::sessions
