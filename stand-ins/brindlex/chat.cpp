/*
 * Carries one chat WebSocket from the HTTP upgrade request to its close. serve_chat checks the
 * request, finds or creates the session, accepts the upgrade and then reads frames in a loop,
 * handing each parsed one to dispatch_frame. Replies take the other direction: the send methods
 * queue them through push, and a single write_loop coroutine per socket writes them in order. The
 * `closed` flag ties the two together: once it is set, push takes nothing more and the write and
 * ping loops stop. Scenario settings, looked up at many steps, can swap the normal behaviour for a
 * scripted one.
 */
#include "chat.h"

#include "common/json_depth.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "scenario.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace brindlex {

namespace {

// A wait that fails or is cancelled puts its error in ec, which is dropped, so the caller resumes
// without an exception. Callers must recheck any state that may have changed during the wait.
Task<void> pause(Gateway& g, std::chrono::milliseconds d) {
  asio::steady_timer t(g.io, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Splits before decoding, so an encoded `&` or `=` stays inside its value. A repeated key keeps
// its last value: `?a=1&a=2&b` gives a = "2" and b = "".
std::map<std::string, std::string> parse_query(std::string_view target) {
  std::map<std::string, std::string> out;
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  for (const std::string& pair : split(target.substr(q + 1), '&')) {
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string k = percent_decode(pair.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    out[k] = v;
  }
  return out;
}

// Answers with plain HTTP in place of the upgrade, so it works only while the stream has not been
// moved into a ChatSocket. A failed write is ignored because the socket is shut down next either
// way.
Task<void> refuse(beast::tcp_stream& stream, unsigned status, std::string body, const char* type) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.keep_alive(false);
  // Sets the Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

Task<void> refuse_json(beast::tcp_stream& stream, unsigned status, std::string code, std::string message) {
  Json body = {{"error", code}, {"message", message}};
  co_await refuse(stream, status, body.dump(), "application/json; charset=utf-8");
}

// Sends `connected` (or breaks it, per ws.handshake) and the extras that follow it.
Task<void> finish_handshake(Gateway& g, std::shared_ptr<ChatSocket> sock) {
  std::string mode = scenario().get("ws.handshake", "ok");
  // Leaves `connected` false, so later message frames are answered with BAD_REQUEST, and neither
  // the ping loop nor the close timer below is started.
  if (mode == "no-connected") co_return;
  if (mode.starts_with("connected-delay:")) {
    // 16 is the length of "connected-delay:", so "connected-delay:250" waits 250 ms. Text that
    // does not parse as a number waits 0 ms.
    auto ms = ostrel::core::parse_u32(mode.substr(16)).value_or(0);
    co_await pause(g, std::chrono::milliseconds(ms));
  }
  // The socket may have closed during the pause.
  if (sock->closed) co_return;
  sock->connected = true;
  sock->send_json(
      {{"type", "connected"}, {"session_id", sock->session_id}, {"agent", sock->agent}, {"capabilities", {"text"}}});
  std::string after = scenario().get("ws.after-handshake", "none");
  if (after == "binary")
    sock->send_binary("stand-in binary frame");
  else if (after == "nonjson")
    sock->send_text("stand-in: this frame is not JSON");
  else if (after == "ping")
    sock->send_ping("stand-in");

  long long ping_ms = scenario().get_int("ws.ping-interval-ms", 20000);
  if (ping_ms > 0) {
    // The lambda takes its values as parameters, not captures: parameters are kept in the
    // coroutine's own frame, while captures would vanish with the temporary lambda object. Holding
    // the shared_ptr keeps the socket object alive until the loop notices `closed`, up to one
    // interval later.
    asio::co_spawn(
        g.io,
        [](Gateway& gw, std::shared_ptr<ChatSocket> s, long long every) -> Task<void> {
          while (!s->closed) {
            co_await pause(gw, std::chrono::milliseconds(every));
            if (!s->closed) s->send_ping("brindlex");
          }
        }(g, sock, ping_ms),
        asio::detached);
  }
  long long close_ms = scenario().get_int("ws.close-after-ms", 0);
  // Zero, the default, means no timed close. The time counts from the end of the handshake, and
  // the close then waits behind frames already queued.
  if (close_ms > 0) {
    asio::co_spawn(
        g.io,
        [](Gateway& gw, std::shared_ptr<ChatSocket> s, long long after_ms) -> Task<void> {
          co_await pause(gw, std::chrono::milliseconds(after_ms));
          s->close(1000, "stand-in close-after-ms");
        }(g, sock, close_ms),
        asio::detached);
  }
}

void on_message(Gateway& g, const std::shared_ptr<ChatSocket>& sock, const std::string& content) {
  auto session = g.find_session(sock->session_id);
  // The session may have gone since the socket opened. It is then created again under the same id,
  // which also serves as its key.
  if (!session) session = g.create_session(sock->session_id, sock->session_id, sock->agent);
  // Only the "reject" setting turns a message away during a running turn; otherwise submit_message
  // gets it even while a turn is in progress.
  if (session->turn && scenario().get("agent.busy", "queue") == "reject") {
    sock->send_json(
        {{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", "a turn is already running in this session"}});
    return;
  }
  submit_message(g, session, sock, content);
}

void dispatch_frame(Gateway& g, const std::shared_ptr<ChatSocket>& sock, const Json& frame) {
  // A frame that is not an object, or has no string type, ends up with an empty type and falls
  // through to UNKNOWN_MESSAGE_TYPE. The contains test must come first, since indexing a const
  // Json with an absent key is not allowed.
  std::string type =
      frame.is_object() && frame.contains("type") && frame["type"].is_string() ? frame["type"].get<std::string>() : "";
  if (type == "connect") {
    // Spawned rather than awaited, so a delayed handshake does not hold up the read loop. A
    // connect that arrives after the handshake is ignored.
    if (!sock->connected) asio::co_spawn(g.io, finish_handshake(g, sock), asio::detached);
    return;
  }
  // Reports a bad frame to the client only when no turn is running in the session. During a turn
  // the problem goes to the log, and the client sees no error frame.
  auto idle_error = [&](const char* code, std::string message) {
    auto s = g.find_session(sock->session_id);
    if (s && s->turn) {
      log_warn(fmt::format("ws: {} during a running turn: {}", code, message));
      return;
    }
    sock->send_json({{"type", "error"}, {"code", code}, {"message", message}});
  };
  if (type == "message") {
    if (!sock->connected) return idle_error("BAD_REQUEST", "send connect before message");
    if (!frame.contains("content") || !frame["content"].is_string())
      return idle_error("BAD_REQUEST", "message needs a string content");
    std::string content = frame["content"].get<std::string>();
    if (content.empty()) return idle_error("EMPTY_CONTENT", "message content is empty");
    on_message(g, sock, content);
    return;
  }
  if (type == "approval_response") {
    // A member of the wrong type is an error, but an absent one passes this loop. An absent or
    // empty request_id is then logged and ignored, while an absent decision is handed on as an
    // empty string.
    for (const char* member : {"request_id", "decision"}) {
      if (frame.contains(member) && !frame[member].is_string()) {
        return idle_error("BAD_REQUEST", fmt::format("approval_response needs a string {}", member));
      }
    }
    std::string id = ostrel::core::get_string(frame, "request_id").value_or("");
    std::string decision = ostrel::core::get_string(frame, "decision").value_or("");
    if (id.empty()) return log_warn("ws: approval_response without request_id ignored");
    deliver_approval(g, sock->session_id, id, decision);
    return;
  }
  idle_error("UNKNOWN_MESSAGE_TYPE", fmt::format("unknown message type '{}'", type));
}

}  // namespace

void ChatSocket::send_json(const Json& frame) {
  if (closed) return;
  // Recorded when the frame is queued, not when it reaches the client. The other send methods make
  // no such record.
  record({{"kind", "ws-out"}, {"session_id", session_id}, {"frame", frame}});
  push({Out::Text, ostrel::core::to_compact(frame)});
}

void ChatSocket::send_text(std::string text) { push({Out::Text, std::move(text)}); }
void ChatSocket::send_binary(std::string data) { push({Out::Binary, std::move(data)}); }
void ChatSocket::send_ping(std::string payload) { push({Out::Ping, std::move(payload)}); }
// Close is queued like any frame, so everything queued before it goes out first. `closed` stays
// false until write_loop takes it; frames queued behind it are discarded.
void ChatSocket::close(std::uint16_t code, std::string reason) { push({Out::Close, std::move(reason), code}); }

void ChatSocket::drop() {
  if (closed) return;
  closed = true;
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(ws).socket();
  // Linger with a zero timeout makes the close send a TCP reset and discard unsent data, so it
  // must be set before the socket is closed.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// A client that stops reading gets its connection reset once this much waits for it,
// rather than holding the stand-in's memory; the turn goes on and is kept.
constexpr std::size_t kMaxQueuedBytes = 16u << 20;

void ChatSocket::push(Out o) {
  if (closed) return;
  // The limit is 16 << 20 = 16,777,216 bytes of waiting payload, counting the new frame. Landing
  // exactly on it is allowed; with 16,777,000 bytes waiting, a 300-byte frame resets the
  // connection. The frame being written is not counted, as write_loop has already subtracted it.
  if (queued_bytes_ + o.data.size() > kMaxQueuedBytes) {
    record({{"kind", "ws-drop"}, {"session_id", session_id}, {"queued_bytes", queued_bytes_}});
    drop();
    queue_.clear();
    queued_bytes_ = 0;
    return;
  }
  queued_bytes_ += o.data.size();
  queue_.push_back(std::move(o));
  if (writing_) return;
  // Set before the spawn, so that a push made before the coroutine first runs does not start a
  // second loop. Beast allows only one write at a time on a stream.
  writing_ = true;
  asio::co_spawn(g.io, write_loop(shared_from_this()), asio::detached);
}

Task<void> ChatSocket::write_loop(std::shared_ptr<ChatSocket> self) {
  while (!self->queue_.empty() && !self->closed) {
    // Moved into a local because asio::buffer only points at the bytes: they must outlive the
    // write, even if push clears the queue meanwhile.
    Out o = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->queued_bytes_ -= o.data.size();
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    switch (o.kind) {
      case Out::Text:
        self->ws.text(true);
        co_await self->ws.async_write(asio::buffer(o.data), token);
        break;
      case Out::Binary:
        self->ws.binary(true);
        co_await self->ws.async_write(asio::buffer(o.data), token);
        // The text/binary mode belongs to the stream and lasts until changed, so it is put back
        // after a binary frame.
        self->ws.text(true);
        break;
      // WebSocket limits a ping payload to 125 bytes; a longer one is cut.
      case Out::Ping: co_await self->ws.async_ping(websocket::ping_data(o.data.substr(0, 125)), token); break;
      case Out::Close:
        record({{"kind", "ws-close"}, {"session_id", self->session_id}, {"code", o.code}, {"by", "server"}});
        // Set before the close handshake starts, so no frame is queued during it and serve_chat
        // does not also record the close as the client's.
        self->closed = true;
        co_await self->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.data),
                                      token);
        break;
    }
    if (ec) self->closed = true;
  }
  self->queue_.clear();
  self->queued_bytes_ = 0;
  // Lets the next push on a socket that is still open start a new loop.
  self->writing_ = false;
}

Task<void> serve_chat(Gateway& g, beast::tcp_stream stream, Request req) {
  scenario().refresh();
  if (g.stopping) co_return co_await refuse_json(stream, 503, "stopping", "gateway is shutting down");
  if (scenario().is("ws.refuse-tcp", "true")) {
    boost::system::error_code ec;
    stream.socket().close(ec);
    co_return;
  }
  // The value is a status with an optional body: "503:busy" answers 503 with "busy", and "503"
  // alone has an empty body. An unreadable status becomes 400.
  if (auto refusal = scenario().find("ws.refuse"); refusal && *refusal != "off") {
    std::size_t colon = refusal->find(':');
    unsigned status = ostrel::core::parse_u32(refusal->substr(0, colon)).value_or(400);
    std::string body = colon == std::string::npos ? "" : refusal->substr(colon + 1);
    co_return co_await refuse(stream, status, body, "text/plain; charset=utf-8");
  }

  auto query = parse_query(req.target());
  std::string token;
  std::string auth_kind = "none";
  std::string protocol_echo;
  // An Authorization header takes precedence even when it is not a Bearer one; the token then
  // stays empty and the request ends in a 401. The subprotocol list is read only when that header
  // is absent.
  if (auto h = req.find(http::field::authorization); h != req.end()) {
    std::string_view v = h->value();
    if (v.starts_with("Bearer ")) token = std::string(ostrel::core::trim(v.substr(7)));
    auth_kind = "header";
  } else if (auto p = req.find(http::field::sec_websocket_protocol); p != req.end()) {
    for (const std::string& offered : split(p->value(), ',')) {
      std::string_view o = ostrel::core::trim(offered);
      // An offer of "chat, bearer.abc" yields the token "abc" and the echo "bearer.abc". If
      // several bearer entries are offered, the last one wins.
      if (o.starts_with("bearer.")) {
        token = std::string(o.substr(7));
        protocol_echo = std::string(o);
        auth_kind = "subprotocol";
      }
    }
  }
  record({{"kind", "ws-open"}, {"query", query}, {"auth", auth_kind}});

  std::string ws_auth = scenario().get("ws.auth", "ok");
  if (ws_auth == "401" || ws_auth == "403" || ws_auth.starts_with("once-")) {
    // Static, so a "once-" setting refuses one upgrade in the whole life of the process, not one
    // per socket.
    static bool once_used = false;
    bool once = ws_auth.starts_with("once-");
    if (!once || !once_used) {
      if (once) once_used = true;
      unsigned status = ws_auth.ends_with("403") ? 403 : 401;
      co_return co_await refuse_json(stream, status, "unauthorized", "missing or invalid gateway token");
    }
  }
  // check_token gives 0 for an accepted token, otherwise the HTTP status to refuse with.
  if (int refused = token.empty() ? 401 : g.check_token(token); refused != 0) {
    co_return co_await refuse_json(stream, refused, "unauthorized", "missing or invalid gateway token");
  }

  std::string agent = query.contains("agent") ? query["agent"] : g.default_agent();
  if (agent.empty()) co_return co_await refuse_json(stream, 400, "bad_request", "no agent is configured");
  if (g.agent_config(agent) == nullptr) {
    co_return co_await refuse_json(stream, 400, "bad_request", fmt::format("unknown agent '{}'", agent));
  }
  std::string key = query.contains("session_id") ? query["session_id"] : "";
  if (key.empty()) key = ostrel::core::uuid_v4();
  std::string id = g.server_id_for(key);
  auto session = g.find_session(id);
  // Must be worked out before create_session below, after which the pointer is set in both cases.
  bool resumed = session != nullptr;
  if (session && session->agent != agent) {
    co_return co_await refuse_json(stream, 400, "bad_request",
                                   fmt::format("session {} belongs to agent {}", id, session->agent));
  }
  if (!session)
    session = g.create_session(id, key, agent);
  else
    g.touch(*session);

  // The stream moves into the socket here, so refuse can no longer be used after this line.
  auto sock = std::make_shared<ChatSocket>(g, std::move(stream));
  sock->session_id = session->id;
  sock->agent = agent;
  // The WebSocket layer has its own timeouts, so the TCP stream's timer is switched off to keep
  // the two from clashing. The limits set next allow 10 seconds for a handshake and no idle limit.
  beast::get_lowest_layer(sock->ws).expires_never();
  websocket::stream_base::timeout limits{std::chrono::seconds(10), websocket::stream_base::none(), false};
  sock->ws.set_option(limits);
  // A frame goes out in one write (header and payload together), however long it is.
  sock->ws.auto_fragment(false);
  sock->ws.set_option(websocket::stream_base::decorator([protocol_echo](websocket::response_type& res) {
    res.set(http::field::server, fmt::format("brindlex/{}", kVersion));
    if (!protocol_echo.empty()) res.set(http::field::sec_websocket_protocol, protocol_echo);
  }));
  boost::system::error_code ec;
  co_await sock->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Added only after a successful accept, so the early return above has nothing to remove.
  g.sockets.insert(sock);

  Json start = {{"type", "session_start"},
                {"session_id", session->id},
                {"resumed", resumed},
                {"message_count", session->message_count},
                {"agent", agent}};
  std::string mode = scenario().get("ws.handshake", "ok");
  if (mode.starts_with("session-start-delay:")) {
    co_await pause(g, std::chrono::milliseconds(ostrel::core::parse_u32(mode.substr(20)).value_or(0)));
  }
  // Apart from the last branch, these modes send their frame in place of session_start, not ahead
  // of it. "connected-first" also leaves the socket's `connected` flag false, so the client still
  // has to send connect.
  if (mode == "connected-first") {
    sock->send_json({{"type", "connected"}, {"session_id", session->id}});
  } else if (mode == "ping-first") {
    sock->send_ping("stand-in");
  } else if (mode == "array-first") {
    sock->send_json(Json::array());
  } else if (mode == "binary-first") {
    sock->send_binary("stand-in");
  } else if (mode == "numeric-session-id") {
    start["session_id"] = 42;
    sock->send_json(start);
  } else if (mode != "no-session-start") {
    sock->send_json(start);
  }
  if (mode == "close-after-session-start") sock->close(1000, "stand-in close after session_start");

  beast::flat_buffer buffer;
  while (true) {
    // async_read appends to the buffer, so the previous frame has to be cleared first.
    buffer.clear();
    co_await sock->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!sock->ws.got_text()) {
      log_warn("ws: binary frame from client dropped");
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    if (standin::json_depth(text) > standin::kMaxJsonDepth) {
      // Refused before it becomes a value: copying or printing one that deep recurses.
      log_warn(fmt::format("ws: client frame nested deeper than {} levels; closing with 1009", standin::kMaxJsonDepth));
      sock->close(1009, "frame nested too deeply");
      // The close is only queued at this point; the loop keeps reading until the closing
      // connection makes a read fail.
      continue;
    }
    auto frame = ostrel::core::parse_json(text);
    if (!frame) {
      log_warn("ws: client frame is not JSON; dropped");
      continue;
    }
    record({{"kind", "ws-in"}, {"session_id", sock->session_id}, {"frame", *frame}});
    scenario().refresh();
    dispatch_frame(g, sock, *frame);
  }
  // If `closed` is still false, the server did not end the connection, so the close is recorded as
  // the client's. Setting the flag afterwards stops the ping loop and later pushes.
  if (!sock->closed)
    record(
        {{"kind", "ws-close"}, {"session_id", sock->session_id}, {"code", sock->ws.reason().code}, {"by", "client"}});
  sock->closed = true;
  g.sockets.erase(sock);
}

}  // namespace brindlex
