/*
 * Runs the client side of a WebSocket chat session as coroutines, with one strand per socket.
 * ws_connect_session creates the socket, and connect_on_strand opens it, exchanges the opening
 * frames and spawns reader_task. The reader parses text frames into a bounded queue that
 * WsFrameReceiver::next drains, and records why it stopped before it queues an end marker. Writes
 * hop onto the strand and take the socket's lock first, because the stream allows one write at a
 * time.
 */
#include "brindlex/ws/ws.h"

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "core/url.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>

namespace ostrel::brindlex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using core::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::ws";

// A limit as the messages show it; the wait itself uses the exact remainder.
long long whole_ms(Clock::duration d) { return std::chrono::round<milliseconds>(d).count(); }

WsError connect_failed(std::string text) { return WsError{WsError::Kind::ConnectFailed, 0, std::move(text)}; }
WsError protocol(std::string text) { return WsError{WsError::Kind::Protocol, 0, std::move(text)}; }
WsError send_failed(std::string text) { return WsError{WsError::Kind::SendFailed, 0, std::move(text)}; }

// `address` is what gets dialled, while `host` is only text for the handshake request.
struct WsUrl {
  std::string host;  // host and written port, for the Host header
  asio::ip::address address;
  std::uint16_t port = 80;
  std::string target;
};

// Plain ws:// to a loopback address only: the gateway token travels in clear text on
// this socket, so it must never leave the machine.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  for (unsigned char c : url) {
    // Checked on the raw text before parsing, so that a space, line break or other control
    // character can't reach the request line. Bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7F) return std::unexpected("invalid character in url");
  }
  auto parts = core::parse_url(url);
  if (!parts) {
    if (url.find("://") == std::string_view::npos) return std::unexpected("relative URL without a base");
    return std::unexpected("invalid url");
  }
  if (parts->scheme != "ws") return std::unexpected(fmt::format("unsupported scheme {}", parts->scheme));
  if (parts->has_credentials) return std::unexpected("credentials in url are not supported");

  WsUrl out;
  auto port = core::parse_u32(parts->port);
  // The range check must precede the cast: 70000 fits 32 bits but would wrap to port 4464 in 16.
  if (!port || *port == 0 || *port > 65535) return std::unexpected("invalid port number");
  out.port = static_cast<std::uint16_t>(*port);
  out.host = core::url_authority(*parts);
  if (!core::is_loopback_host(parts->host))
    return std::unexpected(fmt::format("host {} is not a loopback address", parts->host));
  boost::system::error_code ec;
  // No name is resolved: "localhost" maps straight to the IPv4 loopback, and any other host must
  // parse as a numeric address.
  out.address = asio::ip::make_address(parts->host == "localhost" ? std::string("127.0.0.1") : parts->host, ec);
  if (ec) return std::unexpected(fmt::format("host {} is not a loopback address", parts->host));
  out.target = parts->target;
  return out;
}

// Returns a description of the first byte a header value can't carry, or nullopt if there is none.
// Tab and bytes from 0x80 up are accepted; a line feed, which would end the header early, gives
// "byte 0x0A".
std::optional<std::string> bad_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return fmt::format("invalid header value (byte 0x{:02X})", c);
  }
  return std::nullopt;
}

// How a frame's `type` shows in the protocol errors: absent or present.
std::string render_type(const Json& frame) {
  if (!frame.is_object() || !frame.contains("type")) return core::debug_option_of(std::nullopt);
  return core::debug_option_of(core::to_compact(frame["type"]));
}

// The daemon may write a turn's last frames as small segments; acknowledging each read at
// once keeps its Nagle wait from meeting our delayed ACK (about 40 ms a turn otherwise).
void ack_promptly(beast::tcp_stream& tcp) {
  // Linux does not keep this option set, which is why the callers repeat it after each read.
  int on = 1;
  (void)::setsockopt(tcp.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Both codes mean that the TCP stream ended without a WebSocket close frame.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

}  // namespace

// One connection with its write lock and the flags that the reader, the closer and the control
// callbacks share. The flags are plain bools because they are touched on the strand alone.
// Ownership is shared, so the socket lives until the session, the reader and the running writes
// have all let go.
class WsSocket {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  explicit WsSocket(Strand s) : strand(s), ws(s) {}

  // Every use of the socket runs on this strand; the lock below is strand-local too.
  Strand strand;
  websocket::stream<beast::tcp_stream> ws;
  // During the handshake waits a ping or pong ends the wait; it is noted here.
  std::optional<std::string> unexpected_control;
  // A ping was answered by the stream and the pong not yet known written.
  bool pong_pending = false;
  // ws_close_session began: the stream then ends the reader's pending read itself.
  bool closing = false;

  // Fair lock: waiters are served in arrival order.
  Task<void> lock() {
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    // The timer never expires by itself; unlock() cancels it as the wake-up signal. The resulting
    // error in `ec` is therefore the normal outcome, and returning means that the lock is held.
    auto waiter = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // With waiters queued, `busy_` stays true during the handover. If it were cleared, a newcomer
  // calling lock() before the woken waiter resumes would take the lock as well.
  void unlock() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->cancel();  // ownership passes to the waiter
  }

  // Closes TCP without a WebSocket close frame; operations still pending on the socket then finish
  // with an error.
  void drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

 private:
  bool busy_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

namespace {

// Releases the lock on every way out of the scope. Create it only after lock() has returned, or it
// would give away someone else's turn. The pointer is raw, so a shared_ptr in the same coroutine
// must outlive it.
struct Unlock {
  WsSocket* socket;
  ~Unlock() { socket->unlock(); }
};

// writes, each under the lock on the socket's strand

Task<std::expected<void, WsError>> write_text_locked(std::shared_ptr<WsSocket> s, std::string text) {
  co_await s->lock();
  Unlock unlock{s.get()};
  // The text flag belongs to the stream and not to a single write, so it is set while the lock is
  // held.
  s->ws.text(true);
  boost::system::error_code ec;
  // The buffer only points into `text`, which stays valid because the by-value parameter lives in
  // the coroutine frame until the write ends.
  co_await s->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(send_failed(ec.message()));
  co_return std::expected<void, WsError>{};
}

Task<std::expected<void, WsError>> write_ping_locked(std::shared_ptr<WsSocket> s, std::string payload) {
  co_await s->lock();
  Unlock unlock{s.get()};
  boost::system::error_code ec;
  // A control frame carries at most 125 bytes, and ping_data has no room for more: of a 130-byte
  // payload the last 5 are dropped.
  std::string cut = payload.substr(0, 125);
  websocket::ping_data data(cut.data(), cut.size());
  co_await s->ws.async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(send_failed(ec.message()));
  co_return std::expected<void, WsError>{};
}

Task<void> close_locked(std::shared_ptr<WsSocket> s) {
  co_await s->lock();
  Unlock unlock{s.get()};
  // Set once the lock is held, so writes queued earlier have finished. From here on reader_task
  // takes an aborted read for an orderly end, not a failure.
  s->closing = true;
  // The stream waits for the server's close reply; a server that never answers must not
  // keep this (and the reader) forever.
  asio::steady_timer guard(s->strand, std::chrono::seconds(5));
  // A cancelled timer calls this with an error and does nothing; only a real expiry drops the
  // connection. The captured pointer keeps the socket alive until the handler has run.
  guard.async_wait([s](boost::system::error_code ec) {
    if (!ec) s->drop();
  });
  boost::system::error_code ec;
  co_await s->ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
  guard.cancel();
}

Task<std::expected<void, WsError>> send_text(const std::shared_ptr<WsSocket>& socket, std::string text) {
  if (!socket) co_return std::unexpected(send_failed("no socket"));
  // A copy of its own keeps the socket alive during the write, even if the session lets go of it
  // meanwhile.
  auto s = socket;
  co_return co_await asio::co_spawn(s->strand, write_text_locked(s, std::move(text)), core::use_awaitable_elsewhere());
}

// the handshake

Task<std::expected<Json, WsError>> wait_frame(WsSocket& s, std::string_view label, milliseconds per_wait,
                                              Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) co_return std::unexpected(protocol(fmt::format("总预算已耗尽，放弃等待 {}", label)));
  // The smaller of the two limits applies: with a 5000 ms wait and 1500 ms of the total budget
  // left, the read gets 1500 ms, and the timeout message shows that figure.
  auto limit = std::min<Clock::duration>(per_wait, deadline - now);
  s.ws.next_layer().expires_after(limit);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await s.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  ack_promptly(s.ws.next_layer());
  // Tested before `ec`: the control callback drops the socket to end this read, so `ec` would only
  // tell of the closed socket and hide the real cause.
  if (s.unexpected_control) {
    co_return std::unexpected(protocol(fmt::format("{} expected text frame, got {}", label, *s.unexpected_control)));
  }
  if (ec == beast::error::timeout) {
    co_return std::unexpected(
        protocol(fmt::format("timeout waiting for {}（{}ms，含总预算限制）", label, whole_ms(limit))));
  }
  if (ec == websocket::error::closed) {
    auto reason = s.ws.reason();
    co_return std::unexpected(
        protocol(fmt::format("{} expected text frame, got Close(code {}, {})", label,
                             static_cast<unsigned>(reason.code), core::quote_debug(reason.reason.c_str()))));
  }
  if (is_end_of_stream(ec)) co_return std::unexpected(protocol(fmt::format("stream ended waiting for {}", label)));
  if (ec) co_return std::unexpected(protocol(ec.message()));
  // The frame kind is known only after a successful read, so this follows the error checks and
  // comes before parsing.
  if (!s.ws.got_text()) {
    co_return std::unexpected(
        protocol(fmt::format("{} expected text frame, got Binary({} bytes)", label, buffer.size())));
  }
  auto value = core::parse_json_described(beast::buffers_to_string(buffer.data()));
  if (!value) co_return std::unexpected(protocol(fmt::format("{} not JSON: {}", label, value.error())));
  co_return std::move(*value);
}

// Reads until the connection ends or the consumer goes away. Binary frames and text that is not
// JSON are logged and skipped, so one bad frame does not end the session. It holds its own
// references to the socket, the queue and the records, and so does not depend on the session
// object staying alive.
Task<void> reader_task(std::shared_ptr<WsSocket> s, std::shared_ptr<WsFrameReceiver::Queue> queue,
                       std::shared_ptr<WsLiveness> liveness, std::shared_ptr<WsReaderEndSlot> end) {
  beast::flat_buffer buffer;
  WsReaderEnd why;
  while (true) {
    buffer.clear();
    boost::system::error_code ec;
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ack_promptly(s->ws.next_layer());
    if (ec) {
      // A close frame, a plain end of the stream and a read aborted by our own close all count as
      // PeerClosed.
      if (ec == websocket::error::closed || is_end_of_stream(ec) ||
          (s->closing && ec == asio::error::operation_aborted)) {
        why = {WsReaderEnd::Kind::PeerClosed, {}};
      } else if (s->pong_pending && ec == asio::error::broken_pipe) {
        why = {WsReaderEnd::Kind::Failed, "pong write failed"};
      } else {
        log::warn(kLog, "brindlex ws: 读取出错，任务退出: {}", ec.message());
        why = {WsReaderEnd::Kind::Failed, ec.message()};
      }
      break;
    }
    if (s->pong_pending) {
      // The stream only reads on after its pong went out.
      s->pong_pending = false;
      liveness->pongs_sent.fetch_add(1);
    }
    if (!s->ws.got_text()) {
      log::warn(kLog, "brindlex ws: 收到二进制帧，协议未定义，丢弃");
      continue;
    }
    // Stamped before parsing, so text that turns out not to be JSON still counts as a sign of
    // life. Binary frames were skipped above and leave the time alone.
    liveness->last_frame_ms.store(core::wall_clock_ms());
    auto value = core::parse_json_described(beast::buffers_to_string(buffer.data()));
    if (!value) {
      log::warn(kLog, "brindlex ws: 非 JSON 文本帧被丢弃: {}", value.error());
      continue;
    }
    boost::system::error_code sent;
    // Waits while the queue is full. Nothing is read meanwhile, neither chat frames nor pings, so
    // a slow consumer holds the server back instead of growing memory.
    co_await queue->async_send(boost::system::error_code{}, std::optional<Json>(std::move(*value)),
                               asio::redirect_error(asio::use_awaitable, sent));
    if (sent) {
      why = {WsReaderEnd::Kind::ConsumerGone, {}};
      break;
    }
  }
  // Recorded before the end marker is queued, so a consumer that receives the marker already finds
  // the reason in the slot.
  end->set(why);
  // Lets go of the socket now, because sending the marker below may wait a long time for room in
  // the queue.
  s.reset();
  if (why.kind == WsReaderEnd::Kind::ConsumerGone) co_return;
  // The end marker queues behind the values still waiting, so they are delivered first.
  boost::system::error_code ignored;
  co_await queue->async_send(boost::system::error_code{}, std::optional<Json>(),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

Task<std::expected<WsChatSession, WsError>> connect_on_strand(WsConnectArgs args, std::shared_ptr<WsSocket> s,
                                                              Clock::time_point start) {
  // Counted from `start`, taken before the hop onto the strand, so time spent waiting for the
  // strand uses up budget too.
  const auto deadline = start + args.timeouts.total_budget;
  // The same id goes into the URL and later into the `connect` frame.
  std::string session_id = args.session_id ? *args.session_id : core::uuid_v4();

  auto url = parse_ws_url(ws_session_url(args.endpoint, args.agent, session_id));
  if (!url) co_return std::unexpected(connect_failed("bad url: " + url.error()));

  std::optional<std::pair<beast::http::field, std::string>> auth;
  if (args.token) {
    if (args.token_in_subprotocol)
      auth.emplace(beast::http::field::sec_websocket_protocol, "bearer." + *args.token);
    else
      auth.emplace(beast::http::field::authorization, "Bearer " + *args.token);
    // Checked with its prefix and before any connection is opened, so a malformed token fails
    // without network traffic.
    if (auto bad = bad_header_value(auth->second))
      co_return std::unexpected(connect_failed("bad auth header: " + *bad));
  }

  auto now = Clock::now();
  if (now >= deadline) co_return std::unexpected(protocol("总预算已耗尽，放弃等待 connect"));
  auto limit = std::min<Clock::duration>(args.timeouts.total_budget, deadline - now);
  auto timed_out = [&] { return connect_failed(fmt::format("握手超时：{}ms 内没连上", whole_ms(limit))); };

  auto& tcp = s->ws.next_layer();
  // Set once for both the TCP connect and the upgrade. The handshake gets only what the connect
  // left over, and either one running out gives the same message.
  tcp.expires_after(limit);
  boost::system::error_code ec;
  co_await tcp.async_connect(asio::ip::tcp::endpoint(url->address, url->port),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return std::unexpected(timed_out());
  if (ec) co_return std::unexpected(connect_failed(ec.message()));
  // Our frames go out as written, not held back for the peer's ACK of the last one.
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  // no_delay is only tuning, so a failure to set it does not fail the connect.
  ec = {};
  ack_promptly(tcp);

  // One value per frame on the wire, however long it is.
  s->ws.auto_fragment(false);
  // The decorator runs later, during the handshake, and therefore captures `auth` by value.
  s->ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    if (auth) req.set(auth->first, auth->second);
  }));
  websocket::response_type response;
  co_await s->ws.async_handshake(response, url->host, url->target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return std::unexpected(timed_out());
  // The server answered with plain HTTP instead of upgrading; its status and body are passed on,
  // so a 401 can be told from a network failure.
  if (ec == websocket::error::upgrade_declined) {
    co_return std::unexpected(WsError{WsError::Kind::HandshakeRejected,
                                      static_cast<std::uint16_t>(response.result_int()),
                                      core::utf8_lossy(response.body())});
  }
  if (ec) co_return std::unexpected(connect_failed(ec.message()));

  // Before `connected` only the two handshake frames are tolerated: a control frame ends the wait.
  WsSocket* raw = s.get();
  s->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    // A close frame needs no note here, as the pending read reports it with its code and reason.
    if (kind == websocket::frame_type::close) return;
    raw->unexpected_control = fmt::format("{}({})", kind == websocket::frame_type::ping ? "Ping" : "Pong",
                                          core::quote_debug(std::string_view(payload.data(), payload.size())));
    raw->drop();
  });

  OSTREL_CO_TRY(first, co_await wait_frame(*s, "session_start", args.timeouts.session_start_wait, deadline));
  if (frame_type(*first) != "session_start") {
    co_return std::unexpected(protocol(fmt::format("expected session_start first, got {}", render_type(*first))));
  }
  auto started = read_session_start(*first);
  if (!started) co_return std::unexpected(protocol("session_start missing session_id"));

  // No deadline on this write: the limits cover the opening and the two waits only.
  s->ws.next_layer().expires_never();
  co_await s->lock();
  {
    Unlock unlock{s.get()};
    s->ws.text(true);
    std::string connect = core::to_compact(connect_frame(session_id));
    co_await s->ws.async_write(asio::buffer(connect), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(send_failed(ec.message()));
  // Runs on the strand after the lock was released and before the wait for `connected`. Time spent
  // in it counts against the total budget.
  if (args.on_connect_sent) args.on_connect_sent();

  OSTREL_CO_TRY(second, co_await wait_frame(*s, "connected", args.timeouts.connected_wait, deadline));
  if (frame_type(*second) != "connected") {
    co_return std::unexpected(protocol(fmt::format("expected connected, got {}", render_type(*second))));
  }
  // Lifts the limit of the last wait; otherwise the reader would inherit it and a quiet chat would
  // time out.
  s->ws.next_layer().expires_never();

  WsChatSession session;
  session.client_session_id = session_id;
  session.endpoint = args.endpoint;
  session.server_session_id = started->session_id;
  session.message_count = started->message_count;
  session.resumed = started->resumed;
  session.writer = s;
  session.liveness = std::make_shared<WsLiveness>();
  session.reader_end = std::make_shared<WsReaderEndSlot>();
  auto queue = std::make_shared<WsFrameReceiver::Queue>(core::runtime().executor(), WsFrameReceiver::kCapacity);
  session.frames = WsFrameReceiver(queue);

  std::shared_ptr<WsLiveness> live = session.liveness;
  // Replaces the handshake callback, which would drop the socket at the first ping. It must be in
  // place before the reader starts.
  s->ws.control_callback([raw, live](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    // Stamped before it is counted: whoever sees the count sees the frame's time too.
    live->last_frame_ms.store(core::wall_clock_ms());
    // A further control frame shows that the earlier pong went out. After two pings in a row the
    // counts are 2 pings received and 1 pong sent; the second pong is counted with the next frame.
    if (raw->pong_pending) {
      raw->pong_pending = false;
      live->pongs_sent.fetch_add(1);
    }
    if (kind == websocket::frame_type::ping) {
      live->pings_received.fetch_add(1);
      raw->pong_pending = true;  // the stream writes the pong with the same payload
    } else {
      live->pongs_received.fetch_add(1);
    }
  });
  // Spawned last, once the session's records and queue exist. Nobody awaits it, so its outcome is
  // visible only through the reader-end slot and the end marker.
  asio::co_spawn(s->strand, reader_task(s, queue, live, session.reader_end), asio::detached);
  co_return session;
}

}  // namespace

std::string fmt_ws_error(const WsError& error) {
  switch (error.kind) {
    case WsError::Kind::HandshakeRejected:
      return fmt::format("handshake rejected: HTTP {} — {}", error.status, error.text);
    case WsError::Kind::ConnectFailed: return "connect failed: " + error.text;
    case WsError::Kind::Protocol: return "protocol error: " + error.text;
    case WsError::Kind::SendFailed: return "send failed: " + error.text;
    case WsError::Kind::ConnectionClosed: return "connection closed";
  }
  // Reached only if `kind` holds a value outside the enum; the switch returns for every named one.
  return error.text;
}

WsReaderEnd WsReaderEndSlot::get() const {
  std::lock_guard lock(mutex_);
  return end_;
}

void WsReaderEndSlot::set(WsReaderEnd end) {
  std::lock_guard lock(mutex_);
  end_ = std::move(end);
}

WsFrameReceiver WsFrameReceiver::closed() { return WsFrameReceiver(nullptr); }

WsFrameReceiver::WsFrameReceiver(WsFrameReceiver&& other) noexcept
    : queue_(std::move(other.queue_)), ended_(other.ended_) {
  other.queue_ = nullptr;
}

WsFrameReceiver& WsFrameReceiver::operator=(WsFrameReceiver&& other) noexcept {
  if (this != &other) {
    // The queue held so far is closed first, so its reader learns that its consumer is gone.
    release();
    queue_ = std::move(other.queue_);
    ended_ = other.ended_;
    other.queue_ = nullptr;
  }
  return *this;
}

WsFrameReceiver::~WsFrameReceiver() { release(); }

void WsFrameReceiver::release() {
  if (!queue_) return;
  // Closing fails the reader's next send; cancelling frees one already waiting for room.
  queue_->close();
  queue_->cancel();
  queue_ = nullptr;
}

// Waits for a value and treats a channel error and the empty marker alike as the end. `ended_`
// makes that final: later calls answer nullopt at once instead of waiting for a reader that has
// stopped.
Task<std::optional<Json>> WsFrameReceiver::next() {
  if (!queue_ || ended_) co_return std::nullopt;
  // The local copy keeps the queue alive while this waits, even if release() clears the member.
  auto queue = queue_;
  boost::system::error_code ec;
  std::optional<Json> value = co_await queue->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !value) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return value;
}

std::string ws_chat_url(std::uint16_t port) { return fmt::format("ws://127.0.0.1:{}/ws/chat", port); }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a b/ü" gives
// "a%20b%2F%C3%BC". The unsigned type matters, since a negative char would not format as two hex
// digits.
std::string ws_query_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ws_session_url(std::string_view endpoint, const std::optional<std::string>& agent,
                           std::string_view session_id) {
  std::string url(endpoint);
  // An endpoint that already has a query is extended with '&'. "/ws/chat" with agent "a" becomes
  // "/ws/chat?agent=a&session_id=…", and without an agent the id follows the '?' directly.
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  if (agent) {
    url += sep;
    url += "agent=" + ws_query_encode(*agent);
    sep = '&';
  }
  url += sep;
  url += "session_id=" + ws_query_encode(session_id);
  return url;
}

Task<std::expected<WsChatSession, WsError>> ws_connect_session(WsConnectArgs args) {
  const auto start = Clock::now();
  auto socket = std::make_shared<WsSocket>(asio::make_strand(core::runtime().io()));
  // Copied out beforehand, because `socket` is moved from in the same call that needs the strand.
  auto strand = socket->strand;
  co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(args), std::move(socket), start),
                                    core::use_awaitable_elsewhere());
}

Task<std::expected<void, WsError>> ws_send_message(WsChatSession& session, std::string content) {
  std::string text = core::to_compact(message_frame(content));
  co_return co_await send_text(session.writer, std::move(text));
}

Task<std::expected<void, WsError>> ws_send_json(WsChatSession& session, Json value) {
  std::string text = core::to_compact(value);
  co_return co_await send_text(session.writer, std::move(text));
}

Task<std::expected<void, WsError>> ws_send_ping(WsChatSession& session, std::string payload) {
  if (!session.writer) co_return std::unexpected(send_failed("no socket"));
  auto s = session.writer;
  co_return co_await asio::co_spawn(s->strand, write_ping_locked(s, std::move(payload)),
                                    core::use_awaitable_elsewhere());
}

// Takes the session over, including its frame receiver, which is dropped when this ends. A caller
// that still wants the queued frames must take the receiver out first.
Task<void> ws_close_session(WsChatSession session) {
  if (!session.writer) co_return;
  auto s = session.writer;
  co_await asio::co_spawn(s->strand, close_locked(s), core::use_awaitable_elsewhere());
}

Task<std::optional<Json>> ws_next_frame(WsChatSession& session) { co_return co_await session.frames.next(); }

WsFrameReceiver take_frame_receiver(WsChatSession& session) {
  // The move leaves the session's receiver without a queue, so the assignment below closes nothing
  // and the reader carries on for the new owner.
  WsFrameReceiver taken = std::move(session.frames);
  session.frames = WsFrameReceiver::closed();
  return taken;
}

}  // namespace ostrel::brindlex
