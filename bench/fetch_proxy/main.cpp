// Benchmark, not a test: our own time around one page fetch through the proxy
// (`pindle_fetch`) to a loopback server that keeps its connections open, cold (a client
// that keeps no idle connection, so each request connects anew) and warm (the pooled
// connection), alternated request by request; median and 99th percentile, and the
// connections each opened. Any failed request fails the run.
//   bench_fetch_proxy [requests] [body bytes]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/keepalive_server.h"
#include "timing.h"
#include "web_access/fetch_proxy.h"

namespace {

namespace core = ostrel::core;
namespace web_access = ostrel::web_access;
using bench::Clock;

void report(const char* what, const std::vector<double>& samples, std::size_t connections) {
  const bench::Quantiles at(samples);
  std::printf("%-30s median %8.3f ms   p99 %8.3f ms   (%zu requests, %zu connections)\n", what, at(0.5), at(0.99),
              samples.size(), connections);
}

// A client of the proxy's settings that may reach `origin`, with a pool of its own.
web_access::FetchClient client_for(const std::string& origin, core::HttpPoolSettings pool) {
  web_access::FetchClient client;
  client.url_allowed = [origin](std::string_view url) { return url.starts_with(origin + "/"); };
  client.pool = std::make_shared<core::HttpPool>(pool);
  return client;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : bench::sized(2000, 5);
  const std::size_t body = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  ostrel::test::KeepAliveServer cold_server(
      [body](const std::string&) { return ostrel::test::KeepAliveAnswer{200, {}, std::string(body, 'x')}; });
  ostrel::test::KeepAliveServer warm_server(
      [body](const std::string&) { return ostrel::test::KeepAliveAnswer{200, {}, std::string(body, 'x')}; });
  core::HttpPoolSettings none = web_access::fetch_pool_settings();
  none.max_idle_per_host = 0;
  const web_access::FetchClient cold = client_for(cold_server.origin(), none);
  const web_access::FetchClient warm = client_for(warm_server.origin(), web_access::fetch_pool_settings());

  int failed = 0;
  auto fetch = [&](const web_access::FetchClient& client, const std::string& url) {
    auto answer = web_access::pindle_fetch({.method = "GET", .url = url, .headers = {}, .body = std::nullopt}, client);
    if (!answer || answer->status != 200 || answer->body.size() != body) {
      ++failed;
      std::fprintf(stderr, "request to %s failed: %s\n", url.c_str(),
                   answer ? std::to_string(answer->status).c_str() : answer.error().c_str());
    }
  };
  fetch(warm, warm_server.url("/warm-up"));  // opens the connection the warm requests share

  std::vector<double> cold_ms, warm_ms;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    fetch(cold, cold_server.url("/cold"));
    cold_ms.push_back(bench::ms(Clock::now() - start));
    start = Clock::now();
    fetch(warm, warm_server.url("/warm"));
    warm_ms.push_back(bench::ms(Clock::now() - start));
  }
  std::printf("pindle_fetch on loopback, %zu-byte bodies\n", body);
  report("cold (a new connection each)", cold_ms, cold_server.accepted());
  report("warm (the pooled connection)", warm_ms, warm_server.accepted());
  const bench::Quantiles c(cold_ms), w(warm_ms);
  if (w(0.5) > 0) std::printf("cold / warm medians: %.2f\n", c(0.5) / w(0.5));
  if (failed > 0) {
    std::fprintf(stderr, "%d requests failed\n", failed);
    return 1;
  }
  return 0;
}
