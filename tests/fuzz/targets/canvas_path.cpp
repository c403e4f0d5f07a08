// The page's requests to the daemon's canvas API: the input is "<method>\n<path>\n<body>"
// after one byte that picks the daemon's answer. Whatever path the rules let through,
// what the daemon receives stays under /api/canvas, with no dot segment (also when
// percent-encoded), no backslash and no white space or control byte.
#include "brindlex/brindlex.h"
#include "canvas_frames/canvas_daemon.h"
#include "core/url.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback_server.h"

#include <fmt/format.h>
#include <array>

namespace {

using namespace ostrel;

std::string answer(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

const std::array<std::string, 4> kAnswers = {
    answer("404 Not Found", ""),
    answer("200 OK", R"({"canvas_id":"c1","frame":{"content":"<p>x</p>","content_type":"html"}})"),
    answer("500 Internal Server Error", "oops"),
    answer("200 OK", "{}"),
};

// The one failure that comes after a request went out.
constexpr std::string_view kTransportFailure = "请求本机网关失败";

// Checked on the request line as it reached the daemon, independent of the rules in
// the code under test.
void check_sent(const std::string& head) {
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) fuzz::fail("malformed request line", line);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  constexpr std::string_view prefix = "/api/canvas";
  if (!target.starts_with(prefix) ||
      (target.size() > prefix.size() && target[prefix.size()] != '/' && target[prefix.size()] != '?')) {
    fuzz::fail("request left the canvas API", target);
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') fuzz::fail("unsafe byte in the path", target);
  }
  std::string decoded = core::percent_decode(target.substr(0, target.find('?')));
  if (decoded.find('\\') != std::string::npos) fuzz::fail("encoded backslash in the path", target);
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment = std::string_view(decoded).substr(start, end - start);
    if (segment == "." || segment == "..") fuzz::fail("dot segment in the path", target);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  (void)fuzz::scratch_dir("canvas_path");
  auto& server = fuzz::LoopbackServer::instance();
  server.set_reply(kAnswers[data[0] % kAnswers.size()]);

  std::string_view rest = fuzz::input_text(data + 1, size - 1);
  std::size_t nl = rest.find('\n');
  std::optional<std::string> method;
  if (nl != std::string_view::npos && nl > 0) method = std::string(rest.substr(0, nl));
  rest.remove_prefix(nl == std::string_view::npos ? 0 : nl + 1);
  nl = rest.find('\n');
  std::string_view path = rest.substr(0, nl);
  std::optional<std::string> body;
  if (nl != std::string_view::npos) body = std::string(rest.substr(nl + 1));

  const brindlex::GatewayApi api(brindlex::GatewayEndpoint{server.port(), std::string("fuzz-token")});
  auto result = canvas_frames::canvas_api(api, path, method, body);
  auto sent = server.take_requests();
  if (!result && !result.error().starts_with(kTransportFailure) && !sent.empty()) {
    fuzz::fail("refused, yet a request went out", path);
  }
  for (const auto& head : sent) check_sent(head);
  if (result) (void)canvas_frames::canvas_api_answer_json(*result);
  return 0;
}
