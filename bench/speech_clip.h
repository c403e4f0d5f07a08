#pragma once
// For the speech benchmarks: the stand-in runtime and paraformer model downloaded from
// the companion stand-in's speech dist into the current HOME, and a 5 s spoken clip.
#include "core/process.h"
#include "voice/store.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace speech_bench {

namespace fs = std::filesystem;

// Starts the stand-in on the speech dist and installs the runtime and the model from it;
// the stand-in is returned so the caller ends it.
inline std::optional<ostrel::core::Child> install_from_dist(const fs::path& base) {
  const fs::path state = base / "dist-state";
  fs::create_directories(state);
  ostrel::core::SpawnSpec spec;
  spec.argv = {PINDLE_STANDIN_PATH, "--state-dir", state.string(), "--speech-dist", SPEECH_DIST_PATH};
  spec.in = spec.out = spec.err = ostrel::core::Stdio::null();
  auto pindle = ostrel::core::spawn(spec);
  if (!pindle) return std::nullopt;
  // A minute at most: a loaded machine starts it late.
  for (int i = 0; i < 1200 && !fs::exists(state / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::setenv("OSTRELAI_SPEECH_CATALOGUE", (state / "speech-catalogue.json").c_str(), 1);
  if (!ostrel::voice::install_voice_runtime() || !ostrel::voice::download_asr_model("paraformer-zh-int8"))
    return std::nullopt;
  return std::move(*pindle);
}

// "turn on the light", padded with silence to 5 s, as 16 kHz mono PCM (or `codec_args`).
inline fs::path five_second_clip(const fs::path& base, const std::string& name = "clip.wav",
                                 std::vector<std::string> codec_args = {"-ar", "16000", "-ac", "1", "-c:a",
                                                                        "pcm_s16le"}) {
  const fs::path raw = base / "clip-raw.wav", out = base / name;
  (void)ostrel::core::run_capture(
      {.argv = {"espeak-ng", "-v", "en-us", "-s", "140", "-w", raw.string(), "turn on the light"}});
  std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y", "-i", raw.string(), "-af", "apad", "-t", "5"};
  argv.insert(argv.end(), codec_args.begin(), codec_args.end());
  argv.push_back(out.string());
  (void)ostrel::core::run_capture({.argv = argv});
  return out;
}

}  // namespace speech_bench
