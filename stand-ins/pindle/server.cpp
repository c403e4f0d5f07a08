#include "server.h"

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

class WsPeer : public Peer, public std::enable_shared_from_this<WsPeer> {
 public:
  explicit WsPeer(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  void send_text(const std::string& text) override {
    if (closed_) return;
    out_.push_back(text);
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_all(shared_from_this()), asio::detached);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

 private:
  static Task<void> write_all(std::shared_ptr<WsPeer> self) {
    while (!self->out_.empty() && !self->closed_) {
      beast::error_code ec;
      self->ws_.text(true);
      co_await self->ws_.async_write(asio::buffer(self->out_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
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
  res.prepare_payload();
  return res;
}

Task<void> live_sync(Service& service, beast::tcp_stream stream, http::request<http::string_body> req) {
  auto peer = std::make_shared<WsPeer>(websocket::stream<beast::tcp_stream>(std::move(stream)));
  auto& ws = peer->ws();
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kFrameLimit);
  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  service.socket_opened(peer, std::string(req[http::field::origin]));
  beast::flat_buffer buf;
  while (true) {
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    service.socket_frame(peer, text);
  }
  service.socket_closed(peer);
  peer->close();
}

Task<void> connection(Service& service, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream.expires_after(std::chrono::minutes(5));
    beast::error_code ec;
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      Reply r = message_reply(413, "请求体过大");
      auto res = to_http(r, 11, false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    if (websocket::is_upgrade(req)) {
      std::string_view target = req.target();
      std::string path(target.substr(0, target.find('?')));
      std::string origin(req[http::field::origin]);
      int refuse = path != "/ws" ? 404 : (!origin.empty() && !service.origin_allowed(origin)) ? 403 : 0;
      if (refuse != 0) {
        auto res = to_http(message_reply(refuse, refuse == 403 ? "origin not allowed" : "Not Found"), req.version(), false);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      co_await live_sync(service, std::move(stream), std::move(req));
      co_return;
    }
    Reply r = service.handle(to_api(req));
    if (r.hold) {
      // Held without an answer: wait for the client to give up.
      stream.expires_never();
      char byte;
      co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (!r.echo_after) {
      for (auto& f : r.deferred) f();
      // Let the socket writers start first, so the frames leave before the answer.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    bool keep = req.keep_alive() && !r.drop_sockets;
    auto res = to_http(r, req.version(), keep);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (r.echo_after) {
      for (auto& f : r.deferred) f();
    }
    if (r.drop_sockets) service.drop_all_sockets();
    if (ec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> accept_loop(Service& service, tcp::acceptor& acceptor) {
  while (acceptor.is_open()) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) break;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), connection(service, std::move(socket)), asio::detached);
  }
}

}  // namespace

int serve(Service& service, unsigned short port, const std::function<void(unsigned short)>& listening) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  beast::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "pindle-standin: cannot listen on 127.0.0.1:%u: %s\n", port, ec.message().c_str());
    return 1;
  }
  listening(acceptor.local_endpoint().port());
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const beast::error_code&, int) {
    acceptor.close();
    service.drop_all_sockets();
    io.stop();
  });
  asio::co_spawn(io, accept_loop(service, acceptor), asio::detached);
  io.run();
  return 0;
}

}  // namespace pindle
