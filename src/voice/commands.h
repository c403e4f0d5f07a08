#pragma once
// The page's voice commands: recognition models, the local voice, the speech runtime
// and the resident workers. Downloads run on threads of their own and end with one
// event each ("voice-model-finished", "tts-model-finished", "voice-runtime-finished").
#include "events.h"
#include "shell/command.h"

#include <optional>
#include <string>

namespace ostrel::voice {

// Where the download tasks send their finished events; filled by the set-up hook.
app::HookSlot<app::Emit>& voice_event_slot();

shell::Outcome cmd_list_voice_models();
shell::Outcome cmd_voice_model_status(std::string id);
shell::Outcome cmd_download_voice_model(std::string id);
shell::Outcome cmd_delete_voice_model(std::string id);
shell::Outcome cmd_voice_runtime_status();
shell::Outcome cmd_download_voice_runtime();
shell::Outcome cmd_delete_voice_runtime();
shell::Outcome cmd_voice_worker_status(std::string model_id);
shell::Outcome cmd_voice_stop_worker(std::optional<std::string> model_id);
shell::Outcome cmd_tts_list_models();
shell::Outcome cmd_tts_model_status(std::optional<std::string> id);
shell::Outcome cmd_tts_model_info();
shell::Outcome cmd_download_tts_model(std::optional<std::string> id);
shell::Outcome cmd_delete_tts_model(std::optional<std::string> id);

}  // namespace ostrel::voice
