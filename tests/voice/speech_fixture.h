#pragma once
// Model files made at test time, served by a DistServer in the URL layout of the real
// hosts, and the override catalogue that points the program at them.
#include "voice/store.h"

#include "core/crypto.h"
#include "core/json.h"
#include "support/temp_home.h"
#include "voice/dist_server.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace ostrel::test {

inline std::string random_content(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct FixtureFile {
  std::string name, content;
  std::string sha256;  // the digest the catalogue names (the true one unless a test lies)
};

// The paraformer model with two small files, on three sources each.
struct SpeechDist {
  DistServer server;
  std::vector<FixtureFile> paraformer{{"model.int8.onnx", random_content(300'000, 1), ""},
                                      {"tokens.txt", random_content(2'000, 2), ""}};
  std::vector<FixtureFile> voice{{"model.onnx", random_content(50'000, 3), ""},
                                 {"lexicon_runtime.txt", random_content(3'000, 4), ""},
                                 {"tokens.txt", random_content(100, 5), ""},
                                 {"polyphone_words.tsv", random_content(600, 6), ""}};
  std::optional<core::Json> runtime;

  SpeechDist() {
    for (auto& f : paraformer) {
      f.sha256 = core::sha256_hex(f.content);
      for (const auto& s : paraformer_sources(f.name)) server.put(path_of(s), f.content);
    }
    for (auto& f : voice) {
      f.sha256 = core::sha256_hex(f.content);
      server.put(voice_path(f.name), f.content);
    }
  }

  static std::string path_of(const std::string& url) { return url.substr(url.find('/', 7)); }
  std::vector<std::string> paraformer_sources(const std::string& name) const {
    return {server.url("/static/asr/models/paraformer-zh-int8/" + name),
            server.url("/hub-mirror/csukuangfj/sherpa-onnx-paraformer-zh-2023-09-14/resolve/main/" + name),
            server.url("/hub/csukuangfj/sherpa-onnx-paraformer-zh-2023-09-14/resolve/main/" + name)};
  }
  std::string voice_path(const std::string& name) const { return "/static/tts/models/ostrel-child-v2/" + name; }

  // Writes the override catalogue and points the program at it.
  void install_catalogue() const {
    core::Json files = core::Json::array();
    for (const auto& f : paraformer) {
      files.push_back({{"name", f.name}, {"size", f.content.size()}, {"sha256", f.sha256},
                       {"sources", paraformer_sources(f.name)}});
    }
    core::Json voice_files = core::Json::array();
    for (const auto& f : voice) {
      voice_files.push_back({{"name", f.name}, {"size", f.content.size()}, {"sha256", f.sha256},
                             {"sources", {server.url(voice_path(f.name))}}});
    }
    core::Json root{{"models", {{"paraformer-zh-int8", files}, {"ostrel-child-v2", voice_files}}}};
    if (runtime) root["runtime"] = *runtime;
    const auto path = test_root() / "speech-catalogue.json";
    write_text(path, root.dump());
    ::setenv("OSTRELAI_SPEECH_CATALOGUE", path.c_str(), 1);
  }
};

}  // namespace ostrel::test
