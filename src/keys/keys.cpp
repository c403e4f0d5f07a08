#include "keys/keys.h"

#include "core/app_folder.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/toml.h"
#include "core/try.h"
#include "credentials/mask.h"
#include "risk/risk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace ostrel::keys {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::keys";

constexpr std::array<KeySlot, 7> kSlots = {{
    {"image", "minimax", "画图（MiniMax）", SlotMode::Key},
    {"audio", "minimax", "语音合成（MiniMax）", SlotMode::Key},
    {"asr", "dashscope", "语音识别（阿里云百炼）", SlotMode::Key},
    {"asr", "minimax", "语音识别（MiniMax，直接传文件）", SlotMode::Key},
    {"search", "tavily", "联网搜索", SlotMode::Key},
    {"search", "deepseek", "联网搜索；5 元/千次", SlotMode::Key},
    {"search", "minimax", "模型联网：走模型自带工具，不是搜索接口", SlotMode::NotAKey},
}};

constexpr std::array<std::string_view, 4> kPassedVariables = {"DASHSCOPE_API_KEY", "DEEPSEEK_API_KEY",
                                                              "MINIMAX_API_KEY", "TAVILY_API_KEY"};

KeysError error(KeysError::Kind kind, std::string text) { return KeysError{kind, std::move(text)}; }
KeysError read_error(int e) {
  return error(KeysError::Kind::Read, fmt::format("读不了 keys.toml：{}", core::os_error_text(e)));
}
KeysError write_error(int e) {
  return error(KeysError::Kind::Write, fmt::format("写不了 keys.toml：{}", core::os_error_text(e)));
}
KeysError content_error(std::string what) {
  return error(KeysError::Kind::Content, fmt::format("keys.toml 内容不对：{}", what));
}

// keys_set and keys_clear hold it from their read to the rename, so two changes never
// lose one another.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::string slot_label(SlotMode mode) {
  switch (mode) {
    case SlotMode::Key: return "key";
    case SlotMode::Elsewhere: return "elsewhere";
    case SlotMode::NotAKey: return "notAKey";
  }
  return "key";
}

}  // namespace

fs::path keys_file_path(const fs::path& data_root) { return data_root / "keys.toml"; }

std::expected<void, KeysError> tighten_keys_file_mode(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(read_error(errno));
  mode_t bits = st.st_mode & 07777;
  if (bits == 0600) return {};
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(
        error(KeysError::Kind::Permission,
              fmt::format("keys.toml 权限无法收紧到 0600：当前 {:o}，{}", bits, core::os_error_text(errno))));
  }
  return {};
}

std::expected<KeysFile, KeysError> read_keys_file(const fs::path& data_root) {
  KeysFile file{keys_file_path(data_root), {}};
  struct stat st{};
  if (::stat(file.path.c_str(), &st) != 0) return file;
  OSTREL_CHECK(tighten_keys_file_mode(file.path));
  auto bytes = core::read_file(file.path, 1 << 20);
  if (!bytes) return std::unexpected(read_error(bytes.error().value()));
  auto doc = core::TomlTable::parse(*bytes);
  if (!doc) {
    std::uint32_t line = doc.error().line == 0 ? 1 : doc.error().line;
    return std::unexpected(
        error(KeysError::Kind::Syntax, fmt::format("keys.toml 第 {} 行格式错误：{}", line, doc.error().message)));
  }
  for (const std::string& capability : doc->keys({})) {
    if (!doc->is_table({capability}))
      return std::unexpected(content_error(fmt::format("[{}] 应是表，例如 [{}.minimax]", capability, capability)));
    for (const std::string& provider : doc->keys({capability})) {
      if (!doc->is_table({capability, provider})) {
        return std::unexpected(content_error(fmt::format("[{}.{}] 应是表", capability, provider)));
      }
      auto key = doc->get_string({capability, provider, "api_key"});
      if (!key) return std::unexpected(content_error(fmt::format("[{}.{}] 缺少字符串 api_key", capability, provider)));
      std::string trimmed(core::trim(*key));
      if (!trimmed.empty()) file.keys[{capability, provider}] = std::move(trimmed);
    }
  }
  return file;
}

std::string encode_keys_file(const KeysFile& file) {
  std::string out;
  for (const auto& [pair, key] : file.keys) {
    // Names outside the bare-key characters are quoted, so a hand-written table reads back.
    auto name = [](const std::string& n) {
      bool bare = !n.empty() && std::all_of(n.begin(), n.end(),
                                            [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
      return bare ? n : core::toml_quote(n);
    };
    out += fmt::format("[{}.{}]\napi_key = {}\n\n", name(pair.first), name(pair.second), core::toml_quote(key));
  }
  return out;
}

std::expected<void, KeysError> write_keys_file(const KeysFile& file) {
  std::error_code ec;
  fs::create_directories(file.path.parent_path(), ec);
  if (ec) return std::unexpected(write_error(ec.value()));
  core::AtomicWriteOptions options;
  options.temp_path = core::unique_temp_sibling(file.path);
  options.mode = 0600;
  options.create_parent = false;
  options.exclusive = true;
  options.sync_parent = true;
  auto written = core::write_file_atomic(file.path, encode_keys_file(file), options);
  if (!written) return std::unexpected(write_error(written.error().error.value()));
  return tighten_keys_file_mode(file.path);
}

std::span<const KeySlot> key_slots() { return kSlots; }

std::expected<KeySlot, std::string> find_key_slot(std::string_view capability, std::string_view provider) {
  for (const KeySlot& slot : kSlots) {
    if (slot.capability != capability || slot.provider != provider) continue;
    if (slot.mode != SlotMode::Key) return std::unexpected(fmt::format("{}.{}：{}", capability, provider, slot.label));
    return slot;
  }
  return std::unexpected(fmt::format("不认识的能力项：{}.{}。请从「用户 → 模型配置」页面里选择", capability, provider));
}

std::optional<std::string_view> key_env_var_for(std::string_view capability, std::string_view provider) {
  if (provider == "minimax" &&
      (capability == "image" || capability == "video" || capability == "audio" || capability == "asr")) {
    return "MINIMAX_API_KEY";
  }
  if (capability == "asr" && provider == "dashscope") return "DASHSCOPE_API_KEY";
  if (capability == "search" && provider == "tavily") return "TAVILY_API_KEY";
  if (capability == "search" && provider == "deepseek") return "DEEPSEEK_API_KEY";
  return std::nullopt;
}

fs::path video_json_path(const fs::path& data_root) { return core::app_folder(data_root) / "video.json"; }

std::optional<std::string> video_json_api_key(const fs::path& video_json) {
  auto bytes = core::read_file(video_json, 1 << 20);
  if (!bytes) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value || !value->is_object() || !value->contains("models") || !(*value)["models"].is_array())
    return std::nullopt;
  for (const core::Json& model : (*value)["models"]) {
    if (!model.is_object() || core::get_string(model, "provider") != "minimax") continue;
    auto key = core::get_string(model, "apiKey");
    if (!key) continue;
    std::string trimmed(core::trim(*key));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

EnvPairs key_env_vars(const fs::path& data_root) {
  EnvPairs vars;
  auto file = read_keys_file(data_root);
  if (!file) {
    log::warn(kLog, "keys: 读取 keys.toml 失败，不传 API Key 环境变量：{}", file.error().text);
    return vars;
  }
  auto taken = [&](std::string_view name) {
    return std::any_of(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
  };
  for (const auto& [pair, key] : file->keys) {
    auto name = key_env_var_for(pair.first, pair.second);
    if (name && !taken(*name)) vars.emplace_back(std::string(*name), key);
  }
  if (!taken("MINIMAX_API_KEY")) {
    if (auto key = video_json_api_key(video_json_path(data_root))) vars.emplace_back("MINIMAX_API_KEY", *key);
  }
  return vars;
}

std::span<const std::string_view> passed_key_variables() { return kPassedVariables; }

std::vector<std::pair<std::string, std::string>> passthrough_updates(std::string_view config_toml) {
  std::vector<std::pair<std::string, std::string>> updates;
  auto doc = core::TomlTable::parse(config_toml);
  if (!doc || !doc->is_table({"risk_profiles"})) return updates;
  for (const std::string& profile : doc->keys({"risk_profiles"})) {
    if (!doc->is_table({"risk_profiles", profile})) continue;
    std::vector<std::string> items =
        doc->string_items({"risk_profiles", profile, "shell_env_passthrough"}).value_or(std::vector<std::string>{});
    bool appended = false;
    for (std::string_view name : kPassedVariables) {
      if (std::find(items.begin(), items.end(), name) != items.end()) continue;
      items.emplace_back(name);
      appended = true;
    }
    if (!appended) continue;
    // Escaped as TOML strings: an item holding a quote or a backslash cannot break the file.
    updates.emplace_back(fmt::format("risk_profiles.{}.shell_env_passthrough", profile), core::toml_string_list(items));
  }
  return updates;
}

void sync_key_env_passthrough(const brindlex::ConfigEditTarget& target) {
  auto text = core::read_file(target.config_dir / "config.toml", 16 << 20);
  if (!text) return;
  for (const auto& [key, value] : passthrough_updates(*text)) {
    if (auto set = brindlex::set_config_values(target, {{key, value}}); !set) {
      log::warn(kLog, "keys: 放行 API Key 环境变量失败（{}）：{}", key, set.error());
    }
  }
}

void install_key_boot_contribution() {
  brindlex::BootContribution c;
  c.name = "keys";
  c.adjust_configuration = [](const brindlex::ConfigEditTarget& target) { sync_key_env_passthrough(target); };
  c.environment = [](const fs::path& data_root, const fs::path&) { return key_env_vars(data_root); };
  brindlex::install_boot_contribution(std::move(c));
}

std::expected<core::OrderedJson, std::string> keys_status(const fs::path& data_root) {
  auto file = read_keys_file(data_root);
  if (!file) return std::unexpected(file.error().text);
  auto inherited = video_json_api_key(video_json_path(data_root));
  core::OrderedJson list = core::OrderedJson::array();
  for (const KeySlot& slot : kSlots) {
    auto own = file->keys.find({std::string(slot.capability), std::string(slot.provider)});
    bool configured = own != file->keys.end();
    bool minimax_key_slot = slot.mode == SlotMode::Key && slot.provider == "minimax";
    core::OrderedJson j = core::OrderedJson::object();
    j["capability"] = slot.capability;
    j["provider"] = slot.provider;
    j["mode"] = slot_label(slot.mode);
    j["note"] = slot.label;
    auto env = key_env_var_for(slot.capability, slot.provider);
    j["env"] = core::or_null(env);
    j["configured"] = configured;
    if (slot.mode == SlotMode::NotAKey) {
      j["inherited"] = false;
      j["masked"] = nullptr;
    } else if (configured) {
      j["inherited"] = false;
      j["masked"] = credentials::mask_key(own->second);
    } else if (minimax_key_slot && inherited) {
      j["inherited"] = true;
      j["masked"] = credentials::mask_key(*inherited);
    } else {
      j["inherited"] = false;
      j["masked"] = nullptr;
    }
    list.push_back(std::move(j));
  }
  return list;
}

std::expected<void, std::string> keys_set(const fs::path& data_root, std::string_view capability,
                                          std::string_view provider, std::string_view api_key) {
  OSTREL_CHECK(find_key_slot(capability, provider));
  std::string_view key = core::trim(api_key);
  if (key.empty()) return std::unexpected("key 不能为空");
  if (core::has_unicode_space(key)) return std::unexpected("key 里不应有空格或换行 —— 多半是复制时带进了别的内容");
  std::lock_guard lock(file_mutex());
  auto file = read_keys_file(data_root);
  if (!file) return std::unexpected(file.error().text);
  file->keys[{std::string(capability), std::string(provider)}] = std::string(key);
  if (auto written = write_keys_file(*file); !written) return std::unexpected(written.error().text);
  return {};
}

std::expected<bool, std::string> keys_clear(const fs::path& data_root, std::string_view capability,
                                            std::string_view provider) {
  OSTREL_CHECK(find_key_slot(capability, provider));
  std::lock_guard lock(file_mutex());
  auto file = read_keys_file(data_root);
  if (!file) return std::unexpected(file.error().text);
  if (file->keys.erase({std::string(capability), std::string(provider)}) == 0) return false;
  if (auto written = write_keys_file(*file); !written) return std::unexpected(written.error().text);
  return true;
}

}  // namespace ostrel::keys
