#pragma once
// The page's voice commands: recognition models, the local voice, the speech runtime
// and the resident workers. Downloads run on threads of their own and end with one
// event each ("voice-model-finished", "tts-model-finished", "voice-runtime-finished").
#include "core/runtime.h"
#include "events/events.h"
#include "shell/command.h"
#include "voice/speech.h"

#include <optional>
#include <string>

namespace ostrel::shell {

// The patch of voice_settings_set: an object whose three members are each a string or null.
template <>
struct ArgReader<voice::SettingsPatch> {
  static std::expected<voice::SettingsPatch, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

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

shell::Outcome cmd_voice_settings_get();
shell::Outcome cmd_voice_settings_set(SettingsPatch patch);
core::Task<shell::Outcome> cmd_asr_transcribe(std::optional<std::string> path, std::optional<std::string> audio_base64,
                                              std::optional<std::string> engine, std::optional<std::string> mode);
core::Task<shell::Outcome> cmd_asr_transcribe_url(std::string url);
shell::Outcome cmd_tts_preprocess_text(std::string text);
core::Task<shell::Outcome> cmd_tts_synthesize(std::string text, std::optional<std::string> output_path);
core::Task<shell::Outcome> cmd_voice_doctor();

// Recognition by URL from the page: public addresses only, the companion service's
// origin excepted.
UrlPolicy page_url_policy();

}  // namespace ostrel::voice
