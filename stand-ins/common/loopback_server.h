#pragma once
// A small HTTP/1.1 server on a loopback address for the stand-in programs, on Boost.Beast
// and one io_context. It owns the parts every stand-in needs to get right once:
//
//  - binding 127.0.0.1 or ::1 only (anything else is refused);
//  - accepting, with a back-off when the process runs out of descriptors (EMFILE,
//    ENFILE, ENOBUFS, ENOMEM) instead of a busy loop, and accepting again as soon as
//    descriptors free up;
//  - reading each request within limits, and answering every request it cannot hand
//    to the handler: 400 for a malformed request (among them a Transfer-Encoding other
//    than chunked, no Host header or two, or one with white space in it), 431 for
//    oversized headers, 413 for an
//    oversized body, 500 when the handler throws;
//  - "100 Continue" before reading the body of a request that expects it, and answers
//    to HEAD without their body;
//  - keep-alive, an idle time-out, and a closing order that leaves TIME_WAIT with the
//    client so the stand-in's port is free the moment it exits.
//
// The handler sees one parsed request at a time per connection and says what to do
// with it (a `Reply`): answer it, hold it without an answer, drop the connection, or
// take the connection over (a WebSocket upgrade). Nothing here knows any stand-in's
// own types.
//
//   standin::ServerOptions o;
//   o.port = 8080;
//   standin::LoopbackServer server(io, o, [](standin::Request& req, const standin::tcp::endpoint&)
//                                            -> standin::Task<standin::Reply> {
//     co_return standin::Reply::answer(standin::json_response(200, {{"status", "ok"}}));
//   });
//   if (auto bound = server.listen(); !bound) { /* bound.error() */ }
//   server.start();
//   io.run();
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
template <typename T>
using Task = asio::awaitable<T>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What the handler wants done with one request.
struct Reply {
  enum class Kind {
    Answer,    // write `response` (Content-Length is set by the server)
    Hold,      // never answer; the connection stays open as long as the process lives
    Drop,      // close the connection without an answer
    TakeOver,  // hand the connection and the request to `take_over`
  };
  Kind kind = Kind::Answer;
  Response response;
  // Answer: close the connection after this answer, whatever the request asked.
  bool close = false;
  // Answer: runs once the answer has been written (or has failed to be).
  std::function<void()> after;
  // TakeOver: owns the connection from now on; the server forgets it (an exception it
  // throws is logged, and the process goes on).
  std::function<Task<void>(beast::tcp_stream, Request)> take_over;

  static Reply answer(Response response);
  static Reply hold();
  static Reply drop();
  static Reply upgrade(std::function<Task<void>(beast::tcp_stream, Request)> take_over);
};

// Called for every request read within the limits. It runs on the io_context's thread;
// an exception it throws is answered 500 and logged, never taken down the process.
using Handler = std::function<Task<Reply>(Request& request, const tcp::endpoint& peer)>;

// The body of the answers the server gives on its own (malformed request, limits,
// handler failure). `code` is a short snake_case word such as "bad_request".
using ErrorAnswer = std::function<Response(http::status status, std::string_view code, std::string_view message)>;

struct ServerOptions {
  std::string host = "127.0.0.1";  // 127.0.0.1, localhost, ::1 or [::1]
  unsigned short port = 0;         // 0: a free port chosen by the kernel
  std::size_t header_limit = 16u << 10;
  std::size_t body_limit = 16u << 20;
  // A connection with no complete request in this time is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // The wait before accepting again after the process ran out of descriptors.
  std::chrono::milliseconds accept_backoff{100};
  // Default: {"error": code, "message": message} as JSON.
  ErrorAnswer error_answer;
  // Warning lines (accept back-off, unreadable requests, handler failures); default: none.
  std::function<void(std::string_view)> log;
};

class LoopbackServer {
 public:
  LoopbackServer(asio::io_context& io, ServerOptions options, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds and listens (close-on-exec, SO_REUSEADDR). A host that is not loopback is
  // refused with `errc::permission_denied` before anything is bound.
  std::expected<void, boost::system::error_code> listen();
  // Starts the accept loop on the io_context; call after a successful listen().
  void start();
  // Stops accepting new connections; open ones run until they end.
  void stop();
  bool listening() const;
  // The bound port (after listen()).
  unsigned short port() const;
  // The address actually bound ("127.0.0.1" or "::1").
  std::string bound_host() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An answer with `body` and the given content type.
Response text_response(unsigned status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
// An answer with `body` as compact JSON ("application/json; charset=utf-8").
Response json_response(unsigned status, const nlohmann::json& body);
// "e794bb" as its bytes, for a scenario that spells a body in any encoding; none for
// anything but pairs of hex digits.
std::optional<std::string> hex_bytes(std::string_view hex);

// For take-over handlers that refuse: writes `res` with "Connection: close" and shuts
// the connection down.
Task<void> answer_and_close(beast::tcp_stream& stream, Response res);

// Whether a raw socket error of accept() means the process is out of descriptors or
// memory (back off), as opposed to one failed connection (go on at once).
bool is_resource_exhaustion(const boost::system::error_code& ec);

// Raises the soft descriptor limit to the hard one, so a stand-in holds as many
// connections as its caller allows. The new soft limit.
std::size_t raise_descriptor_limit();

// Tells whoever started the stand-in that it is ready: `line` on standard output, then the
// port in `port_file` (written whole, by a rename) when one is named, with `mode` (what a
// plain creat() gives when none). A starter that waits for the file may read the line and
// stop the stand-in at once, so install the stop before calling this.
void announce_ready(std::string_view line, const std::string& port_file, unsigned short port,
                    std::optional<mode_t> mode = std::nullopt);

}  // namespace standin
