#pragma once
// The user's API keys for cloud services, one per (capability, provider), in
// <data root>/keys.toml (0600): the slots the page shows, setting and clearing a key,
// the variables that carry the keys to the daemon, and the risk profiles' pass-through
// of those variables. Blocking (files and the daemon's command line).
#include "brindlex/brindlex.h"
#include "core/json.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::keys {

namespace fs = std::filesystem;

struct KeysError {
  enum class Kind { Read, Syntax, Content, Permission, Write };
  Kind kind = Kind::Read;
  std::string text;  // the display text the commands answer
};

struct KeysFile {
  fs::path path;
  // (capability, provider) → key, trimmed and not empty; pairs outside the slot table kept.
  std::map<std::pair<std::string, std::string>, std::string> keys;
};

fs::path keys_file_path(const fs::path& data_root);
// A file that cannot be examined (normally: missing) is empty. A readable one gets mode
// 0600 first.
std::expected<KeysFile, KeysError> read_keys_file(const fs::path& data_root);
// Through a unique temporary sibling (0600 before any byte, fsync), then rename.
std::expected<void, KeysError> write_keys_file(const KeysFile& file);
std::expected<void, KeysError> tighten_keys_file_mode(const fs::path& path);
// The file's text: one table per key in map order, "api_key = <TOML string>", an empty line.
std::string encode_keys_file(const KeysFile& file);

enum class SlotMode { Key, Elsewhere, NotAKey };
struct KeySlot {
  std::string_view capability;
  std::string_view provider;
  std::string_view label;
  SlotMode mode = SlotMode::Key;
};
std::span<const KeySlot> key_slots();
// The slot that takes a key, or the text of why this pair does not.
std::expected<KeySlot, std::string> find_key_slot(std::string_view capability, std::string_view provider);
std::optional<std::string_view> key_env_var_for(std::string_view capability, std::string_view provider);

// The App folder's video.json (core::app_folder), the file the video settings write.
fs::path video_json_path(const fs::path& data_root);
// The trimmed apiKey of the first "minimax" model that has one.
std::optional<std::string> video_json_api_key(const fs::path& video_json);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// The first key per variable in (capability, provider) order, then video.json's MiniMax
// key when no MINIMAX_API_KEY was found. Nothing at all when keys.toml cannot be read.
EnvPairs key_env_vars(const fs::path& data_root);

// DASHSCOPE_API_KEY, DEEPSEEK_API_KEY, MINIMAX_API_KEY, TAVILY_API_KEY
std::span<const std::string_view> passed_key_variables();
// From config.toml's text: each risk profile whose shell_env_passthrough lacks one of
// the key variables, with the key to set and its new value (a TOML string array).
std::vector<std::pair<std::string, std::string>> passthrough_updates(std::string_view config_toml);
// Applies passthrough_updates through the daemon's command line, one profile at a time;
// a failure is ignored (the next profile is handled all the same).
void sync_key_env_passthrough(const brindlex::ConfigEditTarget& target);
// The boot's part of the keys: the sync before every start, the variables on the daemon.
void install_key_boot_contribution();

// The bodies of the page's commands, over the given data root.
std::expected<core::OrderedJson, std::string> keys_status(const fs::path& data_root);
std::expected<void, std::string> keys_set(const fs::path& data_root, std::string_view capability,
                                          std::string_view provider, std::string_view api_key);
std::expected<bool, std::string> keys_clear(const fs::path& data_root, std::string_view capability,
                                            std::string_view provider);

}  // namespace ostrel::keys
