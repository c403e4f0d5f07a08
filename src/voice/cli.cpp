#include "voice/voice.h"

#include <array>
#include <cstdio>

namespace ostrel::voice {

bool is_speech_word(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "tts-say", "tts-prep", "voice-help", "tts-models", "voice-check",
      "voice-models", "voice-runtime", "voice-transcribe", "voice-transcribe-url"};
  for (std::string_view w : kWords) {
    if (w.size() == word.size() && w == word) return true;
  }
  return false;
}

// The speech runtime is not part of this build yet: say so plainly and fail.
core::Task<int> run_voice_cli(std::vector<std::string> args) {
  std::fprintf(stderr, "%s: speech mode is not built into this version of ostrelai yet\n", args.front().c_str());
  co_return 2;
}

}  // namespace ostrel::voice
