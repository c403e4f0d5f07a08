// The voice settings: voice-settings.json in the data root, read anew by every user.
#include "voice/speech.h"

#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace ostrel::voice {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::voice::settings";
// Must also stand in kModelIds: load_voice_settings falls back to this id, and
// apply_settings_patch refuses ids that are not in that list.
constexpr std::string_view kDefaultModel = "sensevoice-small-int8";
constexpr std::array<std::string_view, 3> kModelIds = {"sensevoice-small-int8", "paraformer-zh-int8",
                                                       "whisper-large-v3"};

std::string settings_text(const VoiceSettings& s) { return core::to_pretty(voice_settings_json(s)); }

}  // namespace

fs::path voice_settings_path() { return core::data_root() / "voice-settings.json"; }

// Used for writing only. load_voice_settings spells the same three keys by hand, so a renamed or
// added key has to change in both places.
constexpr core::JsonRecord kVoiceSettingsJson{
    core::Field{"asrMode", &VoiceSettings::asr_mode},
    core::Field{"localModel", &VoiceSettings::local_model},
    core::Field{"micDeviceId", &VoiceSettings::mic_device_id},
};

core::OrderedJson voice_settings_json(const VoiceSettings& s) { return kVoiceSettingsJson.of(s); }

// Has no error result: a file that can't be read or isn't UTF-8 gives the defaults silently, and a
// file that doesn't parse gives them with a warning.
VoiceSettings load_voice_settings() {
  VoiceSettings out;
  auto text = core::read_file(voice_settings_path(), 1 << 20);
  if (!text || !core::is_valid_utf8(*text)) return out;
  // Returns a fresh object, not out, because out may already hold earlier fields when a later one
  // turns out bad.
  auto fail = [&](std::string_view why) {
    log::warn(kLog, "voice-settings.json 解析失败，按默认值处理: {}", why);
    return VoiceSettings{};
  };
  auto root = parse_unique_json(*text);
  if (!root) return fail("不是合法 JSON（或有重复的键）");
  if (!root->is_object()) return fail("顶层不是对象");
  std::array<std::pair<const char*, std::string*>, 3> fields{
      {{"asrMode", &out.asr_mode}, {"localModel", &out.local_model}, {"micDeviceId", &out.mic_device_id}}};
  // Emptied so that a missing key and an empty string end the same way, with kDefaultModel below.
  // The other two fields keep their initial values when absent.
  out.local_model.clear();
  for (auto& [key, target] : fields) {
    auto it = root->find(key);
    if (it == root->end()) continue;
    // A JSON null is not a string either, so {"micDeviceId": null} drops the whole file to
    // defaults.
    if (!it->is_string()) return fail(fmt::format("{} 必须是字符串", key));
    *target = it->get<std::string>();
  }
  if (out.local_model.empty()) out.local_model = kDefaultModel;
  // An unknown word costs only this field: "asrMode": "fast" loads as auto while the other two
  // values stay.
  if (!parse_asr_mode(out.asr_mode)) out.asr_mode = "auto";
  return out;
}

// Works on its own copy, so a patch refused at the second field leaves nothing half applied for
// the caller.
std::expected<VoiceSettings, std::string> apply_settings_patch(VoiceSettings s, const SettingsPatch& patch) {
  if (patch.asr_mode) {
    auto mode = parse_asr_mode(*patch.asr_mode);
    if (!mode) return std::unexpected(fmt::format("asrMode 只能是 auto / local / cloud，收到「{}」", *patch.asr_mode));
    s.asr_mode = std::string(asr_mode_word(*mode));
  }
  if (patch.local_model) {
    if (std::find(kModelIds.begin(), kModelIds.end(), *patch.local_model) == kModelIds.end()) {
      return std::unexpected(fmt::format("未知模型 id「{}」", *patch.local_model));
    }
    s.local_model = *patch.local_model;
  }
  // An empty string counts as a value and replaces the stored id; only an unset field leaves it
  // alone.
  if (patch.mic_device_id) s.mic_device_id = *patch.mic_device_id;
  return s;
}

std::expected<VoiceSettings, std::string> save_voice_settings_patch(const SettingsPatch& patch) {
  auto next = apply_settings_patch(load_voice_settings(), patch);
  if (!next) return next;
  const fs::path target = voice_settings_path();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("建目录失败: {}", core::os_error_text(ec.value())));
  // Kept in the target's directory because rename can't cross file systems.
  const fs::path tmp = target.parent_path() / "voice-settings.json.tmp";
  // Ordinary permissions: the file holds no secret. O_NOFOLLOW: a link planted at the
  // temporary name is not written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("写设置失败: {}", core::os_error_text(errno)));
  const std::string bytes = settings_text(*next);
  // The first error is kept in werr, since close and unlink may overwrite errno before the message
  // is built.
  int werr = core::write_all_fd(fd, bytes);
  // Flushed before the rename: a file system that allocates late reports a full disk
  // here, not after the old settings were replaced.
  if (werr == 0 && ::fsync(fd) != 0) werr = errno;
  ::close(fd);
  if (werr != 0) {
    // Half a settings file is of no use and holds space the disk does not have.
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("写设置失败: {}", core::os_error_text(werr)));
  }
  // The rename swaps the name in one step, so a concurrent load reads either the old file or the
  // new one, whole.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("替换设置失败: {}", core::os_error_text(errno)));
  }
  return next;
}

}  // namespace ostrel::voice
