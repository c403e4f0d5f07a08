// pindle-standin: the companion service on loopback, for tests and `make run`.
#include "server.h"
#include "service.h"

#include "common/loopback_server.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Turns the command line into Options, opens the Service on its state directory and runs it
// through pindle::serve until that returns. A bad command line ends with status 2 before anything
// is opened, and an exception while opening ends with 1. The optional local model is merged into
// the stored provider list between opening and serving. Work that needs the real port waits for
// the callback that serve calls with the bound port: base URL, speech catalogue, then the ready
// announcement.
constexpr const char* kUsage =
    "Usage: pindle-standin --state-dir DIR [--port N] [--seed FILE] [--allow-origin ORIGIN]... [--control]\n"
    "       [--speech-dist DIR] [--local-model URL]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The user's own OpenAI-compatible server, first in the provider catalogue at every start
// with the models its /models lists, so first run offers it first. Its family is
// "custom": the daemon's generic OpenAI-compatible provider.
void add_local_model(pindle::Store& store, std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  ostrel::core::HttpRequest req;
  req.url = base + "/models";
  req.timeout = std::chrono::seconds(10);
  req.connect_timeout = std::chrono::seconds(5);
  req.max_body = 4u << 20;
  ostrel::core::Json models = ostrel::core::Json::array();
  auto answer = ostrel::core::http_send(req);
  // Each layer is checked before use, from transport and status down to the entries. Anything
  // unexpected just leaves models empty, so an unreachable or odd server does not stop the start.
  if (answer && answer->status == 200) {
    auto doc = ostrel::core::parse_json(answer->body);
    if (doc && doc->is_object() && doc->contains("data") && (*doc)["data"].is_array()) {
      for (const auto& m : (*doc)["data"]) {
        if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) continue;
        std::string id = m["id"].get<std::string>();
        models.push_back({{"id", id}, {"name", id}, {"kind", "chat"}, {"contextWindow", 32768}, {"maxTokens", 8192}});
      }
    }
  }
  // Reached on a failed request, a non-200 status, an unusable body or an empty list. The message
  // shows the status line if there was an answer and the transport error if not.
  if (models.empty()) {
    std::fprintf(stderr, "pindle-standin: %s/models listed no model (%s); offering \"default\"\n", base.c_str(),
                 answer ? ostrel::core::http_status_line(answer->status).c_str() : answer.error().text().c_str());
    models.push_back(
        {{"id", "default"}, {"name", "default"}, {"kind", "chat"}, {"contextWindow", 32768}, {"maxTokens", 8192}});
  }
  // Cuts everything through "://", then everything from the next slash, so host and port remain
  // for the display name. Without a slash, find returns npos and substr keeps the whole string.
  std::string host = base;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  ostrel::core::Json entry = {{"id", "custom"},      {"name", "本地模型 (" + host + ")"},
                              {"baseUrl", base},     {"apiType", "openai-completions"},
                              {"authHeader", false}, {"local", true},
                              {"models", models}};
  // The new entry starts the list and the stored ones follow in their old order: A, custom, B
  // becomes custom, A, B. Repeated starts therefore do not pile up local entries.
  ostrel::core::Json list = ostrel::core::Json::array({entry});
  for (const auto& p : store.doc("providers", ostrel::core::Json::array())) {
    // An earlier start's entry is replaced, whatever address it had.
    if (p.is_object() && (p.value("local", false) || p.value("id", "") == "custom")) continue;
    list.push_back(p);
  }
  store.set_doc("providers", list);
  std::fprintf(stderr, "pindle-standin: local model %s offered first (%zu models)\n", base.c_str(), models.size());
}

}  // namespace

int main(int argc, char** argv) {
  pindle::Options opts;
  std::optional<std::filesystem::path> seed;
  // Stays 0 when --port is absent. The announced address uses the bound port from the callback,
  // not this value.
  unsigned port = 0;
  std::optional<std::filesystem::path> speech_dist_dir;
  std::optional<std::string> local_model;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i past the value, so the loop does not read it again as an option. An option that ends
    // the command line yields nullopt, which the callers answer with usage().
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
    } else if (a == "--local-model") {
      auto v = value();
      if (!v || !(v->starts_with("http://") || v->starts_with("https://"))) return usage();
      local_model = *v;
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
    // Opening must come first, because add_local_model reads and rewrites the providers document
    // in the store.
    service.open(seed);
    if (local_model) add_local_model(service.store(), *local_model);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pindle-standin: %s\n", e.what());
    return 1;
  }
  // Declared here so that it outlives the serve call, which receives a plain pointer to it, or
  // nullptr without --speech-dist.
  std::optional<pindle::SpeechDist> dist;
  if (speech_dist_dir) dist.emplace(*speech_dist_dir, opts.control);
  return pindle::serve(
      service, static_cast<unsigned short>(port),
      [&](unsigned short bound) {
        service.set_base_url("http://127.0.0.1:" + std::to_string(bound));
        if (dist) {
          try {
            dist->write_catalogue(opts.state_dir, "http://127.0.0.1:" + std::to_string(bound));
          } catch (const std::exception& e) {
            std::fprintf(stderr, "pindle-standin: %s\n", e.what());
            // Nothing would download through a dist without its catalogue: stop at once.
            std::fflush(stderr);
            // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the
            // explicit flush before it.
            std::_Exit(1);
          }
        }
        // Comes last, so whoever waits for the announcement or the port file finds the base URL
        // set and the catalogue written.
        standin::announce_ready("pindle-standin listening on http://127.0.0.1:" + std::to_string(bound),
                                (opts.state_dir / "port").string(), bound, 0600);
      },
      dist ? &*dist : nullptr);
}
