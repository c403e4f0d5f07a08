#pragma once
// Speech command-line mode.
#include "core/json.h"
#include "core/runtime.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::voice {

// Whether `word` is one of the nine speech sub-commands (exact, case-sensitive).
bool is_speech_word(std::string_view word);

// The usage text, byte for byte.
std::string_view voice_cli_usage();
// Pads to `width` characters (code points) with blanks on the right; never cuts.
std::string pad_chars(std::string_view text, std::size_t width);
// The human layouts of the command line.
std::string model_status_text(const core::OrderedJson& status);
std::string model_status_list_text(const std::vector<core::OrderedJson>& statuses);
std::string runtime_status_text(const core::OrderedJson& status);
std::string tts_info_text(const core::OrderedJson& info);
std::string doctor_text(std::string_view summary, const core::Json& report);
// The message on stderr, and on stdout too when stdout is not a terminal.
void report_error_line(std::string_view message);

// Runs a speech sub-command (`args[0]` is the word) and gives the process exit status.
core::Task<int> run_voice_cli(std::vector<std::string> args);

}  // namespace ostrel::voice
