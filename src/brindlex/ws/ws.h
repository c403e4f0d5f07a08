#pragma once
// The program's one client of the daemon's chat socket /ws/chat: open a socket and run
// the handshake (server session_start, client connect, server connected) under fixed
// limits, then a detached reader that queues the JSON text frames for the owner, answers
// pings and counts liveness, and writes that are served one at a time in arrival order.
// The agent links, the session reset, the ticket runs and the provider test all use it.
//
// Coroutines here take their arguments by value: with g++ 12 name an argument that owns
// memory before the call (`auto args = ...; co_await ws_connect_session(std::move(args));`).
#include "brindlex/ws/frame.h"
#include "core/json.h"
#include "core/runtime.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::brindlex {

using core::Task;

// Bounds of the connect; each frame wait is cut to what is left of the whole budget,
// which counts from the moment ws_connect_session starts.
struct WsTimeouts {
  std::chrono::milliseconds session_start_wait{5000};
  std::chrono::milliseconds connected_wait{5000};
  std::chrono::milliseconds total_budget{8000};
};
// What every caller in the program passes: 5 s, 5 s, 8 s.
inline constexpr WsTimeouts kChatConnectLimits{};

struct WsError {
  enum class Kind { HandshakeRejected, ConnectFailed, Protocol, SendFailed, ConnectionClosed };
  Kind kind = Kind::ConnectFailed;
  std::uint16_t status = 0;  // HandshakeRejected
  std::string text;          // the body for HandshakeRejected, else the detail
};
// One line: "handshake rejected: HTTP 401 — …", "connect failed: …", "protocol error: …",
// "send failed: …", "connection closed".
std::string fmt_ws_error(const WsError& error);

// Written by the reader alone; anyone holding the record may read it.
struct WsLiveness {
  std::atomic<std::uint64_t> pings_received{0};
  std::atomic<std::uint64_t> pongs_received{0};
  std::atomic<std::uint64_t> pongs_sent{0};
  std::atomic<std::uint64_t> last_frame_ms{0};  // wall clock of the last text, ping or pong frame
};

struct WsReaderEnd {
  enum class Kind { Running, PeerClosed, Failed, ConsumerGone };
  Kind kind = Kind::Running;
  std::string text;  // Failed: the read error, or "pong write failed"
};

// Why the reader stopped; set once by the reader.
class WsReaderEndSlot {
 public:
  WsReaderEnd get() const;
  bool stopped() const { return get().kind != WsReaderEnd::Kind::Running; }
  void set(WsReaderEnd end);

 private:
  mutable std::mutex mutex_;
  WsReaderEnd end_;
};

// The receiving end of a socket's bounded frame queue (256 values). After the reader has
// stopped the values still queued are delivered, then next() answers nullopt. Dropping it
// tells the reader its consumer is gone.
class WsFrameReceiver {
 public:
  using Queue =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<core::Json>)>;
  static constexpr std::size_t kCapacity = 256;

  explicit WsFrameReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  // A receiver that answers nullopt at once.
  static WsFrameReceiver closed();
  WsFrameReceiver(WsFrameReceiver&& other) noexcept;
  WsFrameReceiver& operator=(WsFrameReceiver&& other) noexcept;
  WsFrameReceiver(const WsFrameReceiver&) = delete;
  WsFrameReceiver& operator=(const WsFrameReceiver&) = delete;
  ~WsFrameReceiver();

  // The next frame in arrival order; nullopt once the reader stopped and the queue is empty.
  Task<std::optional<core::Json>> next();

 private:
  void release();
  std::shared_ptr<Queue> queue_;
  bool ended_ = false;
};

// The socket and its write side behind a fair asynchronous lock; shared with the reader,
// which answers pings through it.
class WsSocket;

struct WsChatSession {
  std::string client_session_id;  // asked for in the URL: the caller's, else a new UUID v4
  std::string endpoint;           // as the caller passed it, without the added query
  std::string server_session_id;  // from session_start; may differ from the client's
  std::shared_ptr<WsSocket> writer;
  std::shared_ptr<WsLiveness> liveness;
  WsFrameReceiver frames{nullptr};
  std::shared_ptr<WsReaderEndSlot> reader_end;
  std::uint64_t message_count = 0;
  bool resumed = false;
};

struct WsConnectArgs {
  std::string endpoint;  // ws://127.0.0.1:<port>/ws/chat (see ws_chat_url)
  std::optional<std::string> token;
  std::optional<std::string> agent;
  std::optional<std::string> session_id;  // none: a new UUID v4
  std::function<void()> on_connect_sent;  // called once, right after `connect` was written
  WsTimeouts timeouts = kChatConnectLimits;
  bool token_in_subprotocol = false;  // "bearer.<token>" as subprotocol instead of Authorization
};

// "ws://127.0.0.1:<port>/ws/chat".
std::string ws_chat_url(std::uint16_t port);

// Opens the socket, runs the handshake and starts the reader. Nothing is retried here;
// on a failure after the socket was opened it is simply dropped.
Task<std::expected<WsChatSession, WsError>> ws_connect_session(WsConnectArgs args);

// One user turn: {"content":…,"type":"message"}.
Task<std::expected<void, WsError>> ws_send_message(WsChatSession& session, std::string content);
// Any JSON value, compact, as one text frame (approval answers go this way).
Task<std::expected<void, WsError>> ws_send_json(WsChatSession& session, core::Json value);
// A WebSocket ping with `payload` (at most 125 bytes are sent); the pong is counted by the reader.
Task<std::expected<void, WsError>> ws_send_ping(WsChatSession& session, std::string payload);
// Writes a close frame without code or reason; errors are ignored. The reader then sees
// the server's reply (or the end of the stream). Waits at most 5 s for the socket.
Task<void> ws_close_session(WsChatSession session);

// The next queued frame of the session (nullopt: reader stopped and queue drained).
Task<std::optional<core::Json>> ws_next_frame(WsChatSession& session);
// Hands the frame queue to another owner, leaving a closed receiver in the session.
WsFrameReceiver take_frame_receiver(WsChatSession& session);

// The URL with the query this client adds: "agent=" (when given) and "session_id=".
std::string ws_session_url(std::string_view endpoint, const std::optional<std::string>& agent,
                           std::string_view session_id);
// Query encoding: A–Z a–z 0–9 - . _ ~ stay, every other byte becomes %XX (upper case).
std::string ws_query_encode(std::string_view text);

}  // namespace ostrel::brindlex
