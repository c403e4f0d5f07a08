// Benchmark, not a test: our own time around one four-image generation against the
// provider stand-in answering at once (pictures already made, so its share is the
// loopback exchange), and work_image_commit of four 3 MB candidates. Median and 99th
// percentile in a temporary home and material root.
//   bench_image_generate [repetitions]
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "imagegen/imagegen.h"
#include "shell/file_scope.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;
namespace imagegen = ostrel::imagegen;
namespace work = ostrel::work;
namespace core = ostrel::core;
using bench::Clock;

using bench::ms;

void report(const char* what, std::vector<double> samples) {
  const bench::Quantiles at(samples);
  std::printf("%-34s median %8.3f ms   p99 %8.3f ms   (%zu runs)\n", what, at(0.5), at(0.99), samples.size());
}

void queue(const std::string& root, const core::Json& answer) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = root + "/__control/queue";
  core::set_json_body(request,
                      core::Json{{"path", "/v1/images/generations"}, {"answers", core::Json::array({answer})}});
  bench::must("queueing the stand-in's answer", core::http_send(request));
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 1);
  std::string tmpl = (fs::temp_directory_path() / "bench-imagegen-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path base = tmpl;
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("OSTREL_APP_DIR");
  fs::path root = base / "lib";
  fs::create_directories(root);
  ostrel::shell::note_picked_folder(root);  // as the folder dialog answers it
  if (auto r = work::set_material_root(nullptr, root.string()); !r) {
    std::fprintf(stderr, "material root: %s\n", r.error().c_str());
    return 1;
  }
  write(work::app_dir_or_default() / "video.json",
        R"({"models":[{"provider":"minimax","model":"v","name":"v","apiKey":"sk-bench"}]})");

  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen((base / "standin.log").c_str(), "a", stdout);
    std::freopen((base / "standin.log").c_str(), "a", stderr);
    std::string dir = (base / "standin").string();
    ::execl(PROVIDER_STANDIN_PATH, PROVIDER_STANDIN_PATH, "--state-dir", dir.c_str(), "--port", "0", "--control",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The stand-in ends with the benchmark, on a failure too.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  unsigned port = 0;
  // A minute at most: a loaded machine starts it late.
  for (int i = 0; i < 6000 && port == 0; ++i) {
    std::ifstream in(base / "standin" / "port");
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) {
    std::fprintf(stderr, "provider-standin did not start\n");
    return 1;
  }
  imagegen::ProviderOptions options;
  options.api_root = fmt::format("http://127.0.0.1:{}", port);
  imagegen::ImageGenParams params;
  params.prompt = "一只蓝色的保温杯放在木桌上";
  params.category = "character";

  // Generation: the first run makes the pictures and is not counted.
  const core::Json fixed = {{"elements", {"fixed", "fixed", "fixed", "fixed"}}};
  std::vector<double> generate;
  for (int i = 0; i <= reps; ++i) {
    queue(options.api_root, fixed);
    auto start = Clock::now();
    auto result = imagegen::request_image_generation_now(root, "sk-bench", {}, params, options);
    auto took = ms(Clock::now() - start);
    if (!result || result->images.size() != 4 || result->partial) {
      std::fprintf(stderr, "generation failed: %s\n", result ? "partial" : result.error().message.c_str());
      return 1;
    }
    if (i > 0) generate.push_back(took);
    std::error_code ec;
    fs::remove_all(result->images[0].path.parent_path(), ec);
  }
  report("generate 4 (1536x2048 JPEG)", generate);

  // Commit: four noise pictures of about 3 MB, copied into a fresh job folder per run.
  queue(options.api_root, {{"elements", {"noise", "noise", "noise", "noise"}}});
  params.aspect = "1:1";  // 2048x2048 noise: about 3 MB each
  auto noise = imagegen::request_image_generation_now(root, "sk-bench", {}, params, options);
  if (!noise || noise->partial) {
    std::fprintf(stderr, "noise generation failed\n");
    return 1;
  }
  std::uint64_t total = 0;
  for (const auto& image : noise->images) total += image.bytes;
  std::vector<double> commit;
  for (int i = 0; i < reps; ++i) {
    std::string id = fmt::format("gj-20261219-{:04x}", i);
    fs::path job = root / "素材" / "人物" / ".pending" / id;
    fs::create_directories(job);
    for (const auto& image : noise->images) {
      // Distinct content per run, so every run files four new assets.
      std::ifstream in(image.path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += id + image.path.filename().string();
      write(job / image.path.filename(), bytes);
    }
    fs::copy_file(noise->images[0].path.parent_path() / "job.json", job / "job.json");
    auto start = Clock::now();
    auto answer = imagegen::commit_generation_job(id, {0, 1, 2, 3}, "character", std::nullopt);
    commit.push_back(ms(Clock::now() - start));
    if (!answer || (*answer)["kept"].size() != 4) {
      std::fprintf(stderr, "commit failed: %s\n", answer ? answer->dump().c_str() : answer.error().message.c_str());
      return 1;
    }
  }
  report(fmt::format("commit 4 ({:.1f} MB in all)", total / 1048576.0).c_str(), commit);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
