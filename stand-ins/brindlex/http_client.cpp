#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace brindlex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::expected<HttpAnswer, std::string> loopback_request(std::string_view method, unsigned short port,
                                                        std::string_view target,
                                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                                        std::string_view body, std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::string(body);
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code failure;
  stream.expires_after(limit);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    beast::error_code ignored;
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    http::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
      if (ec2) {
        failure = ec2;
        return;
      }
      http::async_read(stream, buffer, res, [&](beast::error_code ec3, std::size_t) { failure = ec3; });
    });
  });
  io.run();
  if (failure == asio::error::connection_refused) return std::unexpected("connection refused");
  if (failure == beast::error::timeout) return std::unexpected("timed out");
  if (failure) return std::unexpected(failure.message());
  return HttpAnswer{static_cast<int>(res.result_int()), res.body()};
}

}  // namespace brindlex
