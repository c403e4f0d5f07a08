// Benchmark, not a test: the recognition pipeline, text preprocessing and the report.
//   bench_speech_pipeline [repetitions]
// A 5 s webm clip through asr_transcribe's pipeline on a reused worker and from a cold
// start (the worker stopped before each run), tts_preprocess_text on 10 KB of text, and
// one voice_doctor. The stand-in runtime and model come from the companion stand-in.
#include "speech_clip.h"
#include "timing.h"
#include "voice/speech.h"
#include "voice/workers.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace voice = ostrel::voice;
using bench::Clock;

using bench::ms;

void report(const char* what, std::vector<double> samples) {
  if (samples.empty()) return;
  const bench::Quantiles at(samples);
  std::printf("%-34s median %9.3f ms   p95 %9.3f ms   (%zu runs)\n", what, at(0.5), at(0.95), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 1);
  std::string tmpl = (fs::temp_directory_path() / "bench-speech-pipeline-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  const fs::path base = tmpl;
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  auto pindle = speech_bench::install_from_dist(base);
  if (!pindle) {
    std::fprintf(stderr, "could not install the stand-in runtime and model\n");
    return 1;
  }
  const fs::path clip = speech_bench::five_second_clip(base, "clip.webm", {"-c:a", "libopus"});
  bool failed = false;
  auto once = [&] {
    auto r =
        voice::transcribe_audio(voice::AudioInput{clip, {}}, std::string("paraformer"), std::string("local"), false);
    if (!r) {
      std::fprintf(stderr, "recognition failed: %s\n", r.error().c_str());
      failed = true;
    }
  };
  std::vector<double> reused, cold;
  once();  // starts the worker
  for (int i = 0; i < reps; ++i) {
    const auto t = Clock::now();
    once();
    reused.push_back(ms(Clock::now() - t));
  }
  for (int i = 0, n = bench::sized(std::max(3, reps / 4), 1); i < n; ++i) {
    (void)voice::stop_worker("paraformer-zh-int8");
    const auto t = Clock::now();
    once();
    cold.push_back(ms(Clock::now() - t));
  }
  report("asr 5 s webm, reused worker", reused);
  report("asr 5 s webm, cold start", cold);

  std::string text;
  while (text.size() < 10'000) text += "2024年银行行长说，重要的事情重新做3.5遍，长大以后快乐地旅行。";
  std::vector<double> prep;
  for (int i = 0; i < reps * 5; ++i) {
    const auto t = Clock::now();
    (void)voice::preprocess_tts_text(text);
    prep.push_back(ms(Clock::now() - t));
  }
  report("tts_preprocess_text 10 KB", prep);
  const auto t = Clock::now();
  (void)voice::build_voice_doctor_report();
  report("voice_doctor (one)", {ms(Clock::now() - t)});

  (void)voice::stop_worker("paraformer-zh-int8");
  (void)pindle->kill(SIGTERM);
  (void)pindle->wait();
  fs::remove_all(base);
  return failed ? 1 : 0;
}
