// Benchmark, not a test: the speech store's hot paths in a temporary home.
//   bench_speech_store [repetitions]
// The download goes through the companion stand-in's --speech-dist on loopback; the 5 s
// clip is recognised by the stand-in worker of the speech dist's runtime and model.
#include "speech_clip.h"
#include "timing.h"
#include "voice/sherpa.h"
#include "voice/store.h"
#include "voice/workers.h"

#include "core/crypto.h"
#include "core/process.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace voice = ostrel::voice;
using bench::Clock;

using bench::ms;

void report(const char* what, std::vector<double> samples) {
  const bench::Quantiles at(samples);
  std::printf("%-28s median %9.3f ms   p95 %9.3f ms   (%zu runs)\n", what, at(0.5), at(0.95), samples.size());
}

using bench::time_runs;

// Creates the parent directories first. The stream is a temporary that closes at the end of its
// statement, so the bytes are handed to the system before the function returns.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 1);
  const int runtime_files = bench::sized(2000, 20);
  const std::size_t model_bytes = bench::sized<std::size_t>(200'000'000, 2'000'000);
  std::string tmpl = (fs::temp_directory_path() / "bench-speech-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  const fs::path base = tmpl;
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("OSTRELAI_SHERPA_BIN");
  ::unsetenv("OSTRELAI_SHERPA_BIN_DIR");

  // A runtime of 2,000 files.
  const fs::path rt = voice::sherpa_runtime_dir();
  // This script counts as the first of the runtime's files, which is why the loop below starts at
  // 1: one script and 1,999 libraries make 2,000. The libraries are spread over 40 directories by
  // i % 40, so f41.so lands in d1.
  write_file(rt / "bin" / "sherpa-onnx-offline-websocket-server", "#!/bin/sh\n");
  fs::permissions(rt / "bin" / "sherpa-onnx-offline-websocket-server", fs::perms::owner_all);
  for (int i = 1; i < runtime_files; ++i)
    write_file(rt / "lib" / fmt::format("d{}", i % 40) / fmt::format("f{}.so", i), "x");
  report(fmt::format("voice_runtime_status ({})", runtime_files).c_str(),
         time_runs(reps, [] { (void)voice::compute_runtime_status(); }));
  report("list_voice_models", time_runs(reps, [] { (void)voice::list_asr_model_statuses(); }));

  // A 200 MB model file served by the stand-in, downloaded and hashed.
  const fs::path dist = base / "dist";
  const std::string rel = "static/asr/models/paraformer-zh-int8/";
  std::string big(model_bytes, '\0');
  // The fixed seed gives the same bytes, and so the same hash, on every run.
  std::mt19937_64 gen(7);
  // Fills eight bytes per step and would leave a shorter tail as zeros. Both sizes, 200,000,000
  // and 2,000,000, divide by eight, so there is no tail.
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    auto v = gen();
    std::memcpy(big.data() + i, &v, 8);
  }
  write_file(dist / rel / "model.int8.onnx", big);
  write_file(dist / rel / "tokens.txt", "a 0\n");
  // The doubled braces are fmt's escape for literal ones. Size and hash are taken from the very
  // bytes written above; the 4 is the length of "a 0\n", so a change to that text must change the
  // size here as well.
  const std::string template_json = fmt::format(
      R"({{"models":{{"paraformer-zh-int8":[{{"name":"model.int8.onnx","size":{},"sha256":"{}","sources":["/{}model.int8.onnx"]}},)"
      R"({{"name":"tokens.txt","size":4,"sha256":"{}","sources":["/{}tokens.txt"]}}]}}}})",
      big.size(), ostrel::core::sha256_hex(big), rel, ostrel::core::sha256_hex(std::string("a 0\n")), rel);
  // Gives the model's memory back before the downloads are timed; clear() alone would keep the
  // capacity. It has to follow the template, which still reads the size and the hash from the
  // buffer.
  big.clear();
  big.shrink_to_fit();
  write_file(dist / "speech-catalogue.template.json", template_json);
  fs::create_directories(base / "state");
  ostrel::core::SpawnSpec spec;
  spec.argv = {PINDLE_STANDIN_PATH, "--state-dir", (base / "state").string(), "--speech-dist", dist.string()};
  spec.in = spec.out = spec.err = ostrel::core::Stdio::null();
  auto pindle = ostrel::core::spawn(spec);
  if (!pindle) return 1;
  // A minute at most: a loaded machine starts it late.
  for (int i = 0; i < 1200 && !fs::exists(base / "state" / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::setenv("OSTRELAI_SPEECH_CATALOGUE", (base / "state" / "speech-catalogue.json").c_str(), 1);
  std::vector<double> rates;
  bool failed = false;
  // At most five downloads, however many repetitions are asked for. The model is deleted before
  // each one and outside the timed span, so that every run fetches the files again.
  for (int i = 0; i < std::min(reps, 5); ++i) {
    (void)voice::delete_asr_model_files("paraformer-zh-int8");
    auto start = Clock::now();
    auto r = voice::download_asr_model("paraformer-zh-int8");
    // ms() yields milliseconds, hence the division. The rate is in decimal megabytes: 200,000,000
    // bytes in 0.5 s give 400 MB/s.
    const double secs = ms(Clock::now() - start) / 1000.0;
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
      failed = true;
      break;
    }
    rates.push_back(static_cast<double>(model_bytes) / 1e6 / secs);
  }
  // Sorted for the median, which is the element at size / 2: the third of five, or the upper of
  // the middle two when the count is even.
  std::sort(rates.begin(), rates.end());
  if (!rates.empty())
    std::printf("%-28s median %9.1f MB/s   (%zu runs)\n",
                fmt::format("download {} MB + sha256", model_bytes / 1'000'000).c_str(), rates[rates.size() / 2],
                rates.size());
  (void)pindle->kill(SIGTERM);
  (void)pindle->wait();

  // A 5 s clip on a reused worker: the first run starts it, the timed runs reuse it.
  fs::remove_all(base / "home");
  fs::create_directories(base / "home");
  if (auto dist = speech_bench::install_from_dist(base)) {
    auto samples = voice::read_wav_samples(speech_bench::five_second_clip(base));
    const auto entry = voice::find_asr_model("paraformer-zh-int8");
    // The order matters: the clip and the model entry are tested before they are dereferenced, and
    // the untimed transcription comes last, leaving a running worker for the timed runs.
    if (samples && entry && voice::transcribe_with_worker(*entry, *samples)) {
      report("5 s clip, reused worker", time_runs(reps, [&] {
               auto r = voice::transcribe_with_worker(*entry, *samples);
               // A run that had to start a new worker counts as a failure, since its time would
               // not be that of a reused one. The remaining runs still go on, and the failure
               // shows in the exit code.
               if (!r || !r->reused) {
                 std::fprintf(stderr, "recognition failed or not reused\n");
                 failed = true;
               }
             }));
    } else {
      std::fprintf(stderr, "the clip could not be recognised\n");
      failed = true;
    }
    (void)voice::stop_worker("paraformer-zh-int8");
    (void)dist->kill(SIGTERM);
    (void)dist->wait();
  } else {
    std::fprintf(stderr, "could not install the stand-in runtime and model\n");
    failed = true;
  }
  fs::remove_all(base);
  return failed ? 1 : 0;
}
