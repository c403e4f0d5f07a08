/*
 * Runs one loopback listener that answers HTTP requests through Service and turns upgrades on /ws
 * into live-sync sockets. A request becomes an ApiRequest, is handled synchronously and is
 * converted back; the frames it produced wait in the reply's deferred list and go out before or
 * after the answer, as the reply asks. Each socket is a WsPeer that Service keeps for sending,
 * while a coroutine reads from it. It all runs on one io_context and one thread, so the queues
 * need no locks, but a slow handler stalls every connection.
 */
#include "server.h"

#include "common/loopback_server.h"
#include "core/url.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>

namespace pindle {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
template <typename T>
using Task = asio::awaitable<T>;

constexpr std::size_t kBodyLimit = 11u << 20;  // a 10 MiB upload with its multipart frame
constexpr std::size_t kFrameLimit = 1u << 20;

// Outgoing side of one socket. A Beast websocket allows one pending async_write at a time, so
// texts queue in out_ and a single write_all coroutine drains them; writing_ stays true while that
// coroutine exists.
class WsPeer : public Peer, public std::enable_shared_from_this<WsPeer> {
 public:
  explicit WsPeer(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  void send_text(const std::string& text) override {
    if (closed_) return;
    out_.push_back(text);
    if (writing_) return;
    // Set before the spawn, so a second call cannot start another writer.
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_all(shared_from_this()), asio::detached);
  }

  void close() override {
    if (closed_) return;
    // Set first, so that later sends are dropped and busy() is false even with texts left in out_.
    closed_ = true;
    beast::error_code ec;
    // Ending the connection also fails the pending read, which lets live_sync leave its loop.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  bool busy() const override { return !closed_ && (writing_ || !out_.empty()); }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  // Static with self by value, so the coroutine frame keeps the peer alive until the last write
  // ends, even if the reader has gone.
  static Task<void> write_all(std::shared_ptr<WsPeer> self) {
    while (!self->out_.empty() && !self->closed_) {
      beast::error_code ec;
      self->ws_.text(true);
      // The buffer points into front(), so the text is popped only after the write. Meanwhile
      // push_back on a deque leaves references to its elements valid.
      co_await self->ws_.async_write(asio::buffer(self->out_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Without this, busy() would look true again for texts that cannot be sent.
        self->out_.clear();
        break;
      }
      self->out_.pop_front();
    }
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closed_ = false;
};

// The first value of a repeated key wins and empty keys are dropped: a=1&a=2&b&=x gives a as "1"
// and b as "". Splitting comes before decoding, so an encoded & or = stays inside its value.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    std::size_t eq = pair.find('=');
    std::string key = ostrel::core::percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : ostrel::core::percent_decode(pair.substr(eq + 1));
    if (!key.empty() && !out.contains(key)) out.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

ApiRequest to_api(const http::request<http::string_body>& req) {
  ApiRequest a;
  a.method = std::string(req.method_string());
  std::string_view target = req.target();
  std::size_t qm = target.find('?');
  a.path = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) a.query = parse_query(target.substr(qm + 1));
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers.emplace(std::move(name), std::string(f.value()));
  }
  a.body = req.body();
  return a;
}

http::response<http::string_body> to_http(const Reply& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "pindle-standin");
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.insert(k, v);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  // Sets the length from the body, so it has to follow the assignment.
  res.prepare_payload();
  return res;
}

Task<void> live_sync(Service& service, beast::tcp_stream stream, http::request<http::string_body> req) {
  auto peer = std::make_shared<WsPeer>(websocket::stream<beast::tcp_stream>(std::move(stream)));
  auto& ws = peer->ws();
  // Beast wants the tcp_stream's own timer off once the websocket layer keeps timeouts, which are
  // set below.
  beast::get_lowest_layer(ws).expires_never();
  // Frames are small and go out one by one; Nagle would hold each behind the last ACK.
  beast::error_code nd;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nd);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kFrameLimit);
  ws.auto_fragment(false);  // a frame in one write
  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Registered only after the handshake, so Service does not send to a socket that was never
  // accepted.
  service.socket_opened(peer);
  beast::flat_buffer buf;
  while (true) {
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string text = beast::buffers_to_string(buf.data());
    // The next read appends to buf, so the handled frame has to go first.
    buf.consume(buf.size());
    try {
      service.socket_frame(peer, text);
    } catch (const std::exception& e) {
      // One bad frame (or a fault of ours) must not end the reader, nor the process.
      std::fprintf(stderr, "pindle-standin: a live-sync frame failed: %s\n", e.what());
    }
  }
  // Erases nothing if drop_all_sockets has already emptied the set.
  service.socket_closed(peer);
  peer->close();
}

Task<standin::Reply> handle(Service& service, SpeechDist* dist, standin::Request& req) {
  if (dist != nullptr && dist->owns(req)) co_return dist->handle(req);
  if (websocket::is_upgrade(req)) {
    std::string_view target = req.target();
    std::string path(target.substr(0, target.find('?')));
    std::string origin(req[http::field::origin]);
    int refuse = path != "/ws" ? 404 : (!origin.empty() && !service.origin_allowed(origin)) ? 403 : 0;
    if (refuse != 0) {
      auto r = standin::Reply::answer(
          standin::json_response(refuse, {{"message", refuse == 403 ? "origin not allowed" : "Not Found"}}));
      r.close = true;
      co_return r;
    }
    co_return standin::Reply::upgrade([&service](beast::tcp_stream stream, standin::Request upgrade) {
      return live_sync(service, std::move(stream), std::move(upgrade));
    });
  }
  // There is no co_await inside, so a request finishes its handler and its transaction before
  // another one starts.
  Reply r = service.handle(to_api(req));
  if (r.hold) co_return standin::Reply::hold();
  if (!r.echo_after) {
    for (auto& f : r.deferred) f();
    // The frames leave before the answer: wait (briefly, a stuck reader must not hold
    // the answer) until the socket writers are done.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Each post gives the writer coroutines a turn, and do-while makes sure there is at least one.
    do {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } while (service.sockets_busy() && std::chrono::steady_clock::now() < until);
  }
  auto out = standin::Reply::answer(to_http(r, req.version(), req.keep_alive() && !r.drop_sockets));
  out.close = r.drop_sockets;
  bool after = r.echo_after;
  bool drop = r.drop_sockets;
  auto deferred = std::make_shared<std::vector<std::function<void()>>>(std::move(r.deferred));
  std::string answered;
  if (!r.deferred.empty() || !deferred->empty()) {
    // With exceptions off, a body that is not JSON parses to a discarded value, and then no id is
    // noted.
    Json body = Json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("id") && body["id"].is_string()) answered = body["id"];
  }
  // With echo_after the answer is noted before the frames run; otherwise the frames were noted
  // earlier. The order log thus shows which went first.
  out.after = [&service, after, drop, deferred, answered] {
    if (!answered.empty()) service.note_sent("answer", answered);
    if (after) {
      for (auto& f : *deferred) f();
    }
    if (drop) service.drop_all_sockets();
  };
  co_return out;
}

}  // namespace

int serve(Service& service, unsigned short port, const std::function<void(unsigned short)>& listening,
          SpeechDist* dist) {
  asio::io_context io(1);
  standin::ServerOptions o;
  o.port = port;
  o.body_limit = kBodyLimit;
  o.idle_timeout = std::chrono::minutes(5);
  o.error_answer = [](http::status status, std::string_view, std::string_view message) {
    return standin::json_response(static_cast<unsigned>(status), {{"message", std::string(message)}});
  };
  o.log = [](std::string_view line) {
    std::fprintf(stderr, "pindle-standin: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  standin::LoopbackServer server(
      io, o, [&service, dist](standin::Request& req, const tcp::endpoint&) { return handle(service, dist, req); });
  if (auto bound = server.listen(); !bound) {
    std::fprintf(stderr, "pindle-standin: cannot listen on 127.0.0.1:%u: %s\n", port, bound.error().message().c_str());
    return 1;
  }
  standin::raise_descriptor_limit();
  // Whoever waits for the announcement may stop us at once: the stop must already be ours.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const beast::error_code&, int) {
    server.stop();
    service.drop_all_sockets();
    io.stop();
  });
  // The bound port, which differs from the requested one when that was 0.
  listening(server.port());
  server.start();
  io.run();
  return 0;
}

}  // namespace pindle
