#pragma once
// The page's fetch proxy command and the reader of its request record, which the page
// sends as an object or as the array [method, url, headers, body?].
#include <expected>
#include <string>

#include "core/json.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"
#include "web_access/fetch_proxy.h"

namespace ostrel::shell {

template <>
struct ArgReader<web_access::PindleHttpRequest> {
  static std::expected<web_access::PindleHttpRequest, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

namespace ostrel::web_access {

shell::Outcome cmd_pindle_fetch(PindleHttpRequest request);

// The body with the client given (tests point it at loopback servers).
shell::Outcome pindle_fetch_with(const FetchClient& client, PindleHttpRequest request);
// The error is the reason part of the argument error.
std::expected<PindleHttpRequest, std::string> parse_pindle_request(const core::Json& value);

}  // namespace ostrel::web_access
