#pragma once
// The speech command line's usage text, line for line as the program must print it (the
// product's name as it is written, not the executable's), for the checks of the program's
// own text and of what `ostrelai` prints.
#include <string_view>

namespace ostrel::test {

inline constexpr std::string_view kVoiceUsage =
    "用法：\n"
    "  ostrelAI voice-check [--json]（本机识别 + 本机合成状态）\n"
    "  ostrelAI voice-models list [--json]\n"
    "  ostrelAI voice-models status <model-id> [--json]\n"
    "  ostrelAI voice-models download <model-id> [--json]\n"
    "  ostrelAI voice-models delete <model-id>\n"
    "  ostrelAI voice-models stop-worker [model-id|all]\n"
    "  ostrelAI voice-runtime status [--json]\n"
    "  ostrelAI voice-runtime download [--json]\n"
    "  ostrelAI voice-runtime delete\n"
    "  ostrelAI voice-transcribe <音频文件> [engine] [--mode auto|local|cloud] [--no-cloud] [--json]\n"
    "  ostrelAI voice-transcribe-url <音频 URL> [--json]\n"
    "  ostrelAI tts-models list [--json]\n"
    "  ostrelAI tts-models status [id] [--json]\n"
    "  ostrelAI tts-models download [id] [--json]\n"
    "  ostrelAI tts-models info [--json]\n"
    "  ostrelAI tts-models delete [id]\n"
    "  ostrelAI tts-say <文本> [输出.wav] [--json]\n"
    "  ostrelAI tts-prep <文本> [--json]\n"
    "\n"
    "engine 可写 sensevoice / paraformer / whisper-large-v3（也可写模型 id）。\n"
    "--mode 默认 auto：先本机，本机不可用 / 失败时自动回落云端（需已配 asr key）。\n"
    "        local = 只走本机；cloud = 只走云端；--no-cloud = 禁止回落。\n";

// What `tts-say` without a text writes, alone.
inline constexpr std::string_view kTtsSayUsage = "用法：ostrelAI tts-say <文本> [输出.wav] [--json]\n";

}  // namespace ostrel::test
