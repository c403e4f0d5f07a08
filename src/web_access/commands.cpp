/*
 * Turns the page's untyped JSON into a checked request, runs it through the fetch proxy and turns
 * the result back into a shell answer. parse_pindle_request accepts an object or an array and
 * reads both through the same member readers, so their rules cannot drift apart. cmd_pindle_fetch
 * obtains the shared client and leaves the rest to pindle_fetch_with, which also works with a
 * client of the caller's choice. Running out of memory becomes an ordinary error text at either
 * step.
 */
#include "web_access/commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <new>
#include <vector>

#include "core/json_fields.h"
#include "core/try.h"
#include "web_access/fetch_proxy.h"

namespace ostrel::web_access {

namespace {

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

// the fetch proxy's request

std::expected<std::string, std::string> text_member(const core::Json& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected(fmt::format("{}: {}", what, shell::invalid_type(v, "a string")));
  return v.get<std::string>();
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_pairs(const core::Json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("headers: {}", shell::invalid_type(v, "a sequence")));
  std::vector<std::pair<std::string, std::string>> out;
  for (const core::Json& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(std::string("headers: each header must be a [name, value] pair of strings"));
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

// Null means no body, while an empty array gives a body of zero bytes; pindle_fetch treats the two
// differently for POST and PUT.
std::expected<std::optional<std::string>, std::string> body_bytes(const core::Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_array()) return std::unexpected(fmt::format("body: {}", shell::invalid_type(v, "a sequence")));
  std::string out;
  out.reserve(v.size());
  for (const core::Json& b : v) {
    // The type test comes first, so the get is valid: -1 and 1.0 are not unsigned integers and
    // fail there, and 256 fails the range test.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return std::unexpected(fmt::format("body: {}", shell::invalid_type(b, "u8")));
    }
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::expected<PindleHttpRequest, std::string> parse_pindle_request(const core::Json& value) {
  // These point into `value` and stay null for an absent member; only `body` may still be null
  // after the shape checks.
  const core::Json* method = nullptr;
  const core::Json* url = nullptr;
  const core::Json* headers = nullptr;
  const core::Json* body = nullptr;
  if (value.is_object()) {
    auto member = [&](const char* key) { return core::json_member(value, key); };
    method = member("method");
    url = member("url");
    headers = member("headers");
    body = member("body");
    if (!method) return std::unexpected(shell::missing_field("method"));
    if (!url) return std::unexpected(shell::missing_field("url"));
    if (!headers) return std::unexpected(shell::missing_field("headers"));
  } else if (value.is_array()) {
    // The size is checked before any indexing: three elements leave the body out, a fourth
    // supplies it.
    if (value.size() < 3 || value.size() > 4) {
      return std::unexpected(fmt::format("invalid length {}, expected 3 or 4 elements", value.size()));
    }
    method = &value[0];
    url = &value[1];
    headers = &value[2];
    if (value.size() == 4) body = &value[3];
  } else {
    return std::unexpected(shell::invalid_type(value, "struct PindleHttpRequest"));
  }
  PindleHttpRequest out;
  OSTREL_TRY(m, text_member(*method, "method"));
  OSTREL_TRY(u, text_member(*url, "url"));
  OSTREL_TRY(h, header_pairs(*headers));
  out.method = std::move(*m);
  out.url = std::move(*u);
  out.headers = std::move(*h);
  if (body) {
    OSTREL_TRY(b, body_bytes(*body));
    out.body = std::move(*b);
  }
  return out;
}

shell::Outcome pindle_fetch_with(const FetchClient& client, PindleHttpRequest request) {
  // Building the JSON answer sits inside the try as well, because it needs several times the
  // memory of the body itself.
  try {
    auto response = pindle_fetch(request, client);
    if (!response) return fail(std::move(response.error()));
    return shell::Answer::ordered(pindle_response_json(*response));
  } catch (const std::bad_alloc&) {
    return fail("Failed to read response body: out of memory");
  }
}

shell::Outcome cmd_pindle_fetch(PindleHttpRequest request) {
  // A pointer, so that the try covers only the building of the client and its failure keeps its
  // own text.
  const FetchClient* client = nullptr;
  try {
    client = &shared_fetch_client();
  } catch (const std::bad_alloc&) {
    return fail(std::string(kClientBuildFailure));
  }
  return pindle_fetch_with(*client, std::move(request));
}

}  // namespace ostrel::web_access

namespace ostrel::shell {

std::expected<web_access::PindleHttpRequest, std::string> ArgReader<web_access::PindleHttpRequest>::read(
    const Json& v) {
  return web_access::parse_pindle_request(v);
}

}  // namespace ostrel::shell
