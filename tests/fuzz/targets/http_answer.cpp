// An HTTP answer as the core client takes it: the input's first byte picks the request
// (method, redirects, body cap, download mode), the rest is written as the raw answer by
// a peer on the loopback address. Redirects to any host reach the same peer through a
// proxy, so nothing leaves the machine. libcurl parses; the client's header and body
// callbacks, redirect rules and download sink run on what it hands them.
#include "core/http.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback_server.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>

namespace {

using namespace ostrel;

void prepare(std::uint16_t port) {
  const std::string proxy = fmt::format("http://127.0.0.1:{}", port);
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  auto& server = fuzz::LoopbackServer::instance();
  static pid_t prepared_for = 0;
  if (prepared_for != ::getpid()) {
    prepare(server.port());
    prepared_for = ::getpid();
  }
  server.set_reply(std::string(fuzz::input_text(data + 1, size - 1)));

  core::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/api/x", server.port());
  request.method = (options & 0x01) != 0 ? "POST" : ((options & 0x02) != 0 ? "HEAD" : "GET");
  if (request.method == "POST") core::set_json_body(request, std::string(R"({"a":1})"));
  request.bearer_token = "fuzz-token";
  request.follow_redirects = (options & 0x04) != 0;
  request.max_redirects = 3;
  if ((options & 0x08) != 0) request.max_body = 64;
  request.connect_timeout = std::chrono::milliseconds(2000);
  request.timeout = std::chrono::milliseconds(4000);

  if ((options & 0x30) == 0) {
    auto response = core::http_send(request);
    if (response) {
      if (request.max_body && response->body.size() > *request.max_body)
        fuzz::fail("body beyond its cap", std::to_string(response->body.size()));
      (void)response->header("Content-Type");
      (void)core::http_status_line(response->status);
    }
    (void)core::answer_of(std::move(response));
  } else {
    const auto target = fuzz::scratch_dir("http_answer") / "download.bin";
    const auto mode = (options & 0x30) == 0x10   ? core::DownloadMode::Truncate
                      : (options & 0x30) == 0x20 ? core::DownloadMode::Append
                                                 : core::DownloadMode::Resume;
    if ((options & 0x40) != 0) request.range = core::ByteRange{3, std::nullopt};
    (void)core::http_download(request, target, mode);
  }
  // Whatever came back, every connection the client opened was answered by the peer.
  (void)server.take_requests();
  return 0;
}
