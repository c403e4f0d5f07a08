#include "loopback_server.h"

#include "core/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

namespace standin {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

Response default_error_answer(http::status status, std::string_view code, std::string_view message) {
  return json_response(static_cast<unsigned>(status), {{"error", code}, {"message", message}});
}

enum class ReadFailure { None, Quiet, Malformed, HeadersTooLarge, BodyTooLarge };

// What a failed read means for the client: nothing to answer (it left, or sent nothing
// in time), or a request it sent that must be refused. A client that half-closed in
// the middle of a request (partial_message) may still read the refusal.
ReadFailure classify(const boost::system::error_code& ec) {
  if (!ec) return ReadFailure::None;
  if (ec == http::error::header_limit) return ReadFailure::HeadersTooLarge;
  if (ec == http::error::body_limit) return ReadFailure::BodyTooLarge;
  if (ec == http::error::end_of_stream) return ReadFailure::Quiet;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return ReadFailure::Malformed;
  return ReadFailure::Quiet;
}

// What makes a request unreadable as HTTP/1.1 even though its header parsed; nothing when
// it is sound. The parser takes any Transfer-Encoding not ending in chunked for a request
// without a body, which would serve the body as a second request on the connection.
std::optional<std::string> header_fault(const Request& req) {
  std::size_t hosts = req.count(http::field::host);
  if (hosts > 1) return "a request gives one Host header";
  if (hosts == 0 && req.version() >= 11) return "an HTTP/1.1 request needs a Host header";
  // A host name or address never holds white space; one that does is a header some
  // proxy would split differently than we do.
  if (hosts == 1 && req[http::field::host].find_first_of(" \t") != std::string_view::npos)
    return "a Host header holds no white space";
  std::size_t codings = req.count(http::field::transfer_encoding);
  if (codings > 0) {
    std::string_view value = req[http::field::transfer_encoding];
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (codings > 1 || !beast::iequals(value, "chunked")) return "the only transfer coding understood is chunked";
  }
  return std::nullopt;
}

// Whether the client waits for a 100 Continue before it sends the body.
bool expects_continue(const Request& req) {
  if (req.version() < 11) return false;
  auto it = req.find(http::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// An answer to a HEAD request is its header alone: the Content-Length still says what a
// GET would have carried, but no body follows it.
Task<void> write_answer(beast::tcp_stream& stream, Response& res, bool head, boost::system::error_code& ec) {
  if (!head) {
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  http::response_serializer<http::string_body> header_only(res);
  co_await http::async_write_header(stream, header_only, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Reply Reply::answer(Response response) {
  Reply r;
  r.response = std::move(response);
  return r;
}

Reply Reply::hold() {
  Reply r;
  r.kind = Kind::Hold;
  return r;
}

Reply Reply::drop() {
  Reply r;
  r.kind = Kind::Drop;
  return r;
}

Reply Reply::upgrade(std::function<Task<void>(beast::tcp_stream, Request)> take_over) {
  Reply r;
  r.kind = Kind::TakeOver;
  r.take_over = std::move(take_over);
  return r;
}

Response text_response(unsigned status, std::string body, std::string_view content_type) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

Response json_response(unsigned status, const nlohmann::json& body) {
  return text_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJsonType);
}

std::optional<std::string> hex_bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Task<void> answer_and_close(beast::tcp_stream& stream, Response res) {
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

struct LoopbackServer::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io_context, ServerOptions o, Handler h)
      : io(io_context), options(std::move(o)), handler(std::move(h)), acceptor(io_context) {
    if (!options.error_answer) options.error_answer = default_error_answer;
  }

  asio::io_context& io;
  ServerOptions options;
  Handler handler;
  tcp::acceptor acceptor;
  std::string bound;
  bool stopped = false;

  void warn(std::string_view text) const {
    if (options.log) options.log(text);
  }

  Response error(http::status status, std::string_view code, std::string_view message) const {
    return options.error_answer(status, code, message);
  }

  static Task<void> accept_loop(std::shared_ptr<State> self) {
    bool backing_off = false;
    while (!self->stopped && self->acceptor.is_open()) {
      boost::system::error_code ec;
      tcp::socket socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped || !self->acceptor.is_open()) co_return;
      if (ec) {
        if (!is_resource_exhaustion(ec)) continue;
        // The pending connection stays in the backlog, so accepting again at once would
        // spin; wait, then try again until a descriptor is free.
        if (!backing_off) {
          self->warn(fmt::format("accept failed: {}; retrying every {} ms until descriptors free up", ec.message(),
                                 self->options.accept_backoff.count()));
          backing_off = true;
        }
        asio::steady_timer wait(self->io, self->options.accept_backoff);
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (backing_off) {
        self->warn("accepting connections again");
        backing_off = false;
      }
      // Children of the stand-in must never inherit a connection.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      // Small writes (a frame, a streamed chunk) go out at once, not after the peer's ACK.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(self->io, serve(self, beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  static Task<void> serve(std::shared_ptr<State> self, beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    tcp::endpoint peer = stream.socket().remote_endpoint(ec);
    ec = {};
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(self->options.header_limit));
      parser.body_limit(self->options.body_limit);
      stream.expires_after(self->options.idle_timeout);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        if (auto fault = header_fault(parser.get())) {
          self->warn(fmt::format("refused a request: {}", *fault));
          Response res = self->error(http::status::bad_request, "bad_request", "malformed request: " + *fault);
          res.keep_alive(false);
          res.prepare_payload();
          co_await write_answer(stream, res, parser.get().method() == http::verb::head, ec);
          ec = {};
          break;
        }
        if (!parser.is_done() && expects_continue(parser.get())) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec && !parser.is_done()) {
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (ReadFailure failure = classify(ec); failure != ReadFailure::None) {
        if (failure == ReadFailure::Quiet) break;
        Response res =
            failure == ReadFailure::HeadersTooLarge
                ? self->error(http::status::request_header_fields_too_large, "headers_too_large",
                              fmt::format("request headers are limited to {} bytes", self->options.header_limit))
            : failure == ReadFailure::BodyTooLarge
                ? self->error(http::status::payload_too_large, "payload_too_large",
                              fmt::format("request bodies are limited to {} MiB", self->options.body_limit >> 20))
                : self->error(http::status::bad_request, "bad_request", "malformed request: " + ec.message());
        self->warn(fmt::format("refused a request: {}", ec.message()));
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(self->options.idle_timeout);
        bool head = parser.is_header_done() && parser.get().method() == http::verb::head;
        co_await write_answer(stream, res, head, ec);
        ec = {};
        break;
      }
      Request req = parser.release();
      stream.expires_never();

      Reply reply;
      std::string failure;
      try {
        reply = co_await self->handler(req, peer);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      if (!failure.empty()) {
        self->warn(fmt::format("handler failed on {} {}: {}", std::string(req.method_string()),
                               std::string(req.target()), failure));
        reply = Reply::answer(self->error(http::status::internal_server_error, "internal_error", "the request failed"));
        reply.close = true;
      }

      if (reply.kind == Reply::Kind::TakeOver) {
        if (!reply.take_over) co_return;
        std::string target(req.target());
        try {
          co_await reply.take_over(std::move(stream), std::move(req));
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        // The connection is the take-over's; all that is left is to keep the process.
        if (!failure.empty()) self->warn(fmt::format("connection taken over for {} failed: {}", target, failure));
        co_return;
      }
      if (reply.kind == Reply::Kind::Drop) break;
      if (reply.kind == Reply::Kind::Hold) {
        while (true) {
          asio::steady_timer t(self->io, std::chrono::hours(1));
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      Response& res = reply.response;
      res.keep_alive(req.keep_alive() && !reply.close);
      res.prepare_payload();
      co_await write_answer(stream, res, req.method() == http::verb::head, ec);
      if (reply.after) reply.after();
      if (ec || !res.keep_alive()) break;
    }
    // Let the client close first (it was told "Connection: close"), so the TIME_WAIT
    // state stays on its side and the port is free the moment the stand-in exits.
    // Reading what it still sends also keeps the kernel from answering it with a reset
    // before it has read the refusal.
    stream.expires_after(std::chrono::milliseconds(500));
    char sink[4096];
    ec = {};
    while (!ec) {
      co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

LoopbackServer::LoopbackServer(asio::io_context& io, ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(io, std::move(options), std::move(handler))) {}

LoopbackServer::~LoopbackServer() { stop(); }

std::expected<void, boost::system::error_code> LoopbackServer::listen() {
  const std::string& host = state_->options.host;
  std::string address;
  if (host == "127.0.0.1" || host == "localhost")
    address = "127.0.0.1";
  else if (host == "::1" || host == "[::1]")
    address = "::1";
  else
    return std::unexpected(make_error_code(boost::system::errc::permission_denied));

  boost::system::error_code ec;
  tcp::acceptor& a = state_->acceptor;
  tcp::endpoint ep(asio::ip::make_address(address), state_->options.port);
  a.open(ep.protocol(), ec);
  if (!ec) ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return std::unexpected(ec);
  }
  state_->bound = address;
  return {};
}

void LoopbackServer::start() {
  if (!state_->acceptor.is_open()) return;
  asio::co_spawn(state_->io, State::accept_loop(state_), asio::detached);
}

void LoopbackServer::stop() {
  state_->stopped = true;
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

bool LoopbackServer::listening() const { return state_->acceptor.is_open(); }

unsigned short LoopbackServer::port() const {
  boost::system::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string LoopbackServer::bound_host() const { return state_->bound; }

void announce_ready(std::string_view line, const std::string& port_file, unsigned short port,
                    std::optional<mode_t> mode) {
  std::cout << line << std::endl;
  if (port_file.empty()) return;
  // A starter only polls for the file, so a failed write shows as a stand-in never ready.
  (void)ostrel::core::write_file_atomic(port_file, std::to_string(port) + "\n",
                                        {.temp_path = port_file + ".tmp",
                                         .mode = mode.value_or(ostrel::core::default_file_mode()),
                                         .fsync = false,
                                         .create_parent = false});
}

}  // namespace standin
