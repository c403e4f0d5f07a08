// pindle-standin: the companion service on loopback, for tests and `make run`.
#include "server.h"
#include "service.h"

#include "core/fs.h"
#include "core/text.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

constexpr const char* kUsage =
    "Usage: pindle-standin --state-dir DIR [--port N] [--seed FILE] [--allow-origin ORIGIN]... [--control]\n"
    "       [--speech-dist DIR]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pindle::Options opts;
  std::optional<std::filesystem::path> seed;
  unsigned port = 0;
  std::optional<std::filesystem::path> speech_dist_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--state-dir") {
      auto v = value();
      if (!v || v->empty()) return usage();
      opts.state_dir = *v;
    } else if (a == "--port") {
      auto v = value();
      auto n = v ? ostrel::core::parse_u32(*v) : std::nullopt;
      if (!n || *n > 65535) return usage();
      port = *n;
    } else if (a == "--seed") {
      auto v = value();
      if (!v) return usage();
      seed = *v;
    } else if (a == "--allow-origin") {
      auto v = value();
      if (!v || v->empty()) return usage();
      opts.allowed_origins.push_back(*v);
    } else if (a == "--speech-dist") {
      auto v = value();
      if (!v || v->empty()) return usage();
      speech_dist_dir = *v;
    } else if (a == "--control") {
      opts.control = true;
    } else {
      return usage();
    }
  }
  if (opts.state_dir.empty()) return usage();
  ::signal(SIGPIPE, SIG_IGN);
  // Handled by the server's signal set, so block the default action until it waits.
  pindle::Service service(opts);
  try {
    service.open(seed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pindle-standin: %s\n", e.what());
    return 1;
  }
  std::optional<pindle::SpeechDist> dist;
  if (speech_dist_dir) dist.emplace(*speech_dist_dir, opts.control);
  return pindle::serve(service, static_cast<unsigned short>(port), [&](unsigned short bound) {
    service.set_base_url("http://127.0.0.1:" + std::to_string(bound));
    if (dist) {
      try {
        dist->write_catalogue(opts.state_dir, "http://127.0.0.1:" + std::to_string(bound));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "pindle-standin: %s\n", e.what());
        // Nothing would download through a dist without its catalogue: stop at once.
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    ostrel::core::AtomicWriteOptions o;
    o.mode = 0600;
    (void)ostrel::core::write_file_atomic(opts.state_dir / "port", std::to_string(bound) + "\n", o);
    std::cout << "pindle-standin listening on http://127.0.0.1:" << bound << std::endl;
  }, dist ? &*dist : nullptr);
}
