#pragma once
// Model files made at test time, served by a DistServer in the URL layout of the real
// hosts, and the override catalogue that points the program at them.
#include "voice/store.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/process.h"
#include "core/time.h"
#include "support/eventually.h"
#include "voice/workers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "support/temp_home.h"
#include "voice/dist_server.h"

#include <cstdlib>
#include <optional>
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
      files.push_back({{"name", f.name},
                       {"size", f.content.size()},
                       {"sha256", f.sha256},
                       {"sources", paraformer_sources(f.name)}});
    }
    core::Json voice_files = core::Json::array();
    for (const auto& f : voice) {
      voice_files.push_back({{"name", f.name},
                             {"size", f.content.size()},
                             {"sha256", f.sha256},
                             {"sources", {server.url(voice_path(f.name))}}});
    }
    core::Json root{{"models", {{"paraformer-zh-int8", files}, {"ostrel-child-v2", voice_files}}}};
    if (runtime) root["runtime"] = *runtime;
    const auto path = test_root() / "speech-catalogue.json";
    write_text(path, root.dump());
    ::setenv("OSTRELAI_SPEECH_CATALOGUE", path.c_str(), 1);
  }
};

// Packs `tree` (relative path → content; a trailing "/" makes a folder) with the system tar.
inline std::string make_archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& tree,
                                mode_t mode = 0644) {
  const std::filesystem::path src = test_root() / ("tree-" + name);
  std::filesystem::remove_all(src);
  std::filesystem::create_directories(src);
  for (const auto& [rel, content] : tree) {
    if (rel.ends_with('/')) {
      std::filesystem::create_directories(src / rel);
      continue;
    }
    write_text(src / rel, content, mode);
  }
  const std::filesystem::path out = test_root() / (name + ".tar.bz2");
  core::SpawnSpec spec;
  spec.argv = {"tar", "-cjf", out.string(), "-C", src.string(), "."};
  auto r = core::run_capture(spec, {.timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().text());
  return read_text(out);
}

// A runtime package: the two programs (shell scripts that print `server_text`) and a filler.
inline std::vector<std::pair<std::string, std::string>> package(
    const std::string& top, std::size_t filler = 1000, const std::string& server_text = "#!/bin/sh\necho v1\n") {
  std::string p = top.empty() ? "" : top + "/";
  return {{p + "bin/sherpa-onnx-offline-websocket-server", server_text},
          {p + "bin/sherpa-onnx-offline-tts", "#!/bin/sh\n"},
          {p + "lib/filler.bin", random_content(filler, 9)}};
}

inline std::filesystem::path standin_worker_program() {
  return build_dir() / "stand-ins" / "sherpa" / "bin" / std::string(voice::kWorkerProgram);
}

// Starts the stand-in worker for the paraformer model with the command line our program
// uses, waits until it listens and registers it. Its pid goes into `started`.
// The workers a test started, each named by a pidfd from its start on.
using StartedWorkers = std::vector<core::ProcessFd>;

inline voice::WorkerRegistration start_standin_worker(StartedWorkers& started, const std::string& mode = "") {
  const std::uint16_t port = *voice::pick_free_port();
  // A model file of the stand-in's own kind, apart from whatever the model folder holds.
  const std::filesystem::path model = test_root() / "standin-model" / "model.int8.onnx";
  write_text(model, R"({"engine":"fixed","text":"open the door"})");
  core::SpawnSpec spec;
  spec.argv = {standin_worker_program().string(),
               fmt::format("--port={}", port),
               "--num-threads=1",
               "--num-work-threads=1",
               "--max-batch-size=1",
               "--max-utterance-length=600",
               "--log-file=" + (voice::logs_dir() / "sherpa-asr.log").string(),
               "--paraformer=" + model.string()};
  if (!mode.empty()) spec.env.emplace_back("SHERPA_STANDIN_MODE", mode);
  spec.in = spec.out = spec.err = core::Stdio::null();
  spec.new_session = true;
  std::filesystem::create_directories(voice::logs_dir());
  auto child = core::spawn(spec);
  EXPECT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  // Opened before the reaping thread can take it, while the number is surely the worker's.
  if (auto named = core::ProcessFd::open(pid)) started.push_back(std::move(*named));
  child->detach_reaped();
  EXPECT_TRUE(eventually([&] { return voice::probe_worker_port(port); }, std::chrono::seconds(10)));
  voice::WorkerRegistration r{"paraformer-zh-int8",
                              "paraformer",
                              port,
                              static_cast<std::uint32_t>(pid),
                              core::wall_clock_ms() / 1000,
                              model.parent_path().string(),
                              standin_worker_program().string(),
                              core::wall_clock_ms(),
                              0};
  EXPECT_TRUE(voice::write_worker_registration(r).has_value());
  return r;
}

// Teardown: every worker a test started is stopped, through its pidfd as a last resort.
inline void kill_started(const StartedWorkers& started) {
  for (const core::ProcessFd& worker : started) {
    if (worker.running()) (void)worker.send(SIGKILL);
  }
}

// A registered worker by a pidfd, when the number still runs the worker program.
inline std::optional<core::ProcessFd> name_registered(const voice::WorkerRegistration& r) {
  return core::ProcessFd::identify(static_cast<pid_t>(r.pid), [](pid_t pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
    return !ec && exe.starts_with(voice::kWorkerProgram);
  });
}

// Teardown: every registered worker is named, stopped, and ended through its pidfd when
// the stop left it running.
inline void stop_registered_workers(StartedWorkers& started) {
  for (const auto& r : voice::list_worker_registrations()) {
    if (auto named = name_registered(r)) started.push_back(std::move(*named));
    (void)voice::stop_worker(r.model_id);
  }
  kill_started(started);
}

}  // namespace ostrel::test
