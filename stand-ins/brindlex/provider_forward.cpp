#include "provider_forward.h"

#include "core/json.h"
#include "core/text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace brindlex {

std::optional<ForwardTarget> forward_target(const Json& provider) {
  auto uri = provider.find("uri");
  if (uri == provider.end() || !uri->is_string()) return std::nullopt;
  std::string_view rest = uri->get_ref<const std::string&>();
  if (!rest.starts_with("http://")) return std::nullopt;
  rest.remove_prefix(7);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos || path.find_first_of("?#") != std::string::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }

  ForwardTarget t;
  t.host = std::string(authority);
  boost::system::error_code ec;
  t.address = host == "localhost" ? asio::ip::make_address("127.0.0.1") : asio::ip::make_address(std::string(host), ec);
  if (ec || !t.address.is_loopback()) return std::nullopt;
  if (!port_text.empty()) {
    auto port = ostrel::core::parse_u32(port_text);
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    t.port = static_cast<unsigned short>(*port);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  t.path = path + "/chat/completions";
  if (auto m = provider.find("model"); m != provider.end() && m->is_string()) t.model = m->get<std::string>();
  if (auto k = provider.find("api_key"); k != provider.end() && k->is_string()) t.api_key = k->get<std::string>();
  return t;
}

Task<std::expected<std::string, std::string>> forward_chat(ForwardTarget target, Json messages, std::chrono::seconds limit) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  stream.expires_after(limit);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  Request req{http::verb::post, target.path, 11};
  req.set(http::field::host, target.host);
  req.set(http::field::content_type, "application/json");
  if (!target.api_key.empty()) req.set(http::field::authorization, "Bearer " + target.api_key);
  req.body() = Json({{"model", target.model}, {"messages", std::move(messages)}, {"stream", false}}).dump();
  req.prepare_payload();

  co_await stream.async_connect(tcp::endpoint(target.address, target.port), token);
  if (!ec) co_await http::async_write(stream, req, token);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(8 * 1024 * 1024);
  if (!ec) co_await http::async_read(stream, buffer, parser, token);
  if (ec == beast::error::timeout) co_return std::unexpected(fmt::format("LLM request failed: timed out after {} s", limit.count()));
  if (ec) co_return std::unexpected(fmt::format("LLM request failed: {}", ec.message()));

  const Response& res = parser.get();
  if (res.result_int() < 200 || res.result_int() > 299) {
    std::string body = ostrel::core::utf8_lossy(std::string_view(res.body()).substr(0, 300));
    co_return std::unexpected(fmt::format("LLM request failed: {} {}", res.result_int(), body));
  }
  static const Json::json_pointer kContent("/choices/0/message/content");
  auto doc = parse_outside_json(res.body());
  if (doc && doc->contains(kContent) && doc->at(kContent).is_string()) co_return doc->at(kContent).get<std::string>();
  co_return std::unexpected("LLM request failed: the provider's answer has no choices[0].message.content");
}

}  // namespace brindlex
