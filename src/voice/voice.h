#pragma once
// Speech command-line mode.
#include "core/runtime.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::voice {

// Whether `word` is one of the nine speech sub-commands (exact, case-sensitive).
bool is_speech_word(std::string_view word);

// Runs a speech sub-command (`args[0]` is the word) and gives the process exit status.
core::Task<int> run_voice_cli(std::vector<std::string> args);

}  // namespace ostrel::voice
