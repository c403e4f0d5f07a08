#pragma once
// What the daemon start needs of the key store, until the keys area provides it: the
// model keys of <data root>/keys.toml, the variable each key travels in, and the MiniMax
// key that video.json may carry.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::brindlex {

// (capability, provider) → key, trimmed; empty keys left out.
using KeysTable = std::map<std::pair<std::string, std::string>, std::string>;

// A file whose status cannot be read (normally: it does not exist) is an empty table.
std::expected<KeysTable, std::string> read_keys_file(const std::filesystem::path& data_root);
std::optional<std::string_view> key_env_var_for(std::string_view capability, std::string_view provider);
std::optional<std::string> video_json_api_key(const std::filesystem::path& data_root);

}  // namespace ostrel::brindlex
