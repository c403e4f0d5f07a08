#pragma once
// Keys, value typing and reading of config.toml (parsed with toml++ into JSON, so the rest
// of the stand-in never sees the TOML library).
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Splits a dotted key into segments of [A-Za-z0-9_-]+; the error is the message after "Error: ".
std::expected<std::vector<std::string>, std::string> split_key(std::string_view key);

// Known top-level name, and for providers the shape providers.models.<known family>.…
// `min_provider_parts` is 4 for tables and 5 for keys.
std::expected<void, std::string> check_key(const std::vector<std::string>& segs, std::string_view key,
                                           std::size_t min_provider_parts);

// Provider families known to this run (`cli.families` may replace the default list).
std::vector<std::string> known_families();

bool is_secret_key(const std::vector<std::string>& segs);

struct TypedValue {
  std::string toml;  // one line, as written into the file
  Json json;         // what `config get` reads back
};
// Types a command-line text by the key's schema first, else by a JSON fallback.
std::expected<TypedValue, std::string> type_value(const std::vector<std::string>& segs, std::string_view key,
                                                  std::string_view text);
std::optional<std::string> toml_from_json(const Json& value);

// config.toml parsed into JSON; `exists` false for a missing file (read as empty).
struct LoadedConfig {
  bool exists = false;
  std::string text;
  Json doc = Json::object();
};
// The error is the parser's message.
std::expected<LoadedConfig, std::string> load_config(const fs::path& config_dir);
std::expected<Json, std::string> parse_toml(std::string_view text);

// Walks `segs` through tables; nullptr when absent.
const Json* find_path(const Json& doc, const std::vector<std::string>& segs);
// The value when it is an integer above zero (TOML integers arrive signed).
std::optional<std::uint64_t> positive_integer(const Json* value);

// Agents: the keys of the `agents` table that are tables, sorted by bytes.
std::vector<std::string> agent_aliases(const Json& doc);

}  // namespace brindlex
