#pragma once
// The companion settings files: one JSON file "<key>.json" per settings key, directly in
// the data root. The page picks the keys and the content; this side checks the key,
// replaces files atomically and keeps their permission bits. The native side reads a
// setting the page keeps here only through the typed reads at the end of this header.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ostrel::companion_files {

// ASCII letters, digits, "-" and "_" only (the empty key passes and names ".json"),
// and none of the names other parts of the program keep in the data root.
bool is_valid_config_key(std::string_view key);

// The file's JSON value; {} for a bad key, a missing, unreadable or malformed file
// (everything but a missing file is logged).
core::Json read_pindle_config(const std::filesystem::path& root, std::string_view key);

// Replaces the file with `value` pretty-printed; a new file gets 0600, an existing one
// keeps its permission bits. Errors are the page's Chinese texts.
std::expected<void, std::string> write_pindle_config(const std::filesystem::path& root, std::string_view key,
                                                     const core::Json& value);

// Makes the file 0600.
std::expected<void, std::string> restrict_config_file(const std::filesystem::path& root, std::string_view key);

// --- The native side's reads of a stored page setting ---

enum class StoredFault { Missing, Unreadable, Malformed };

// Why a stored setting could not be read. Never quotes the file's content: these files
// hold the bots' tokens.
struct StoredReadError {
  StoredFault fault = StoredFault::Missing;
  std::filesystem::path file;
  std::string detail;  // the system's error, or what is wrong with the JSON and where
  // "读不到 <file>：<detail>", or "<file> 不是合法 JSON：<detail>" for a malformed one.
  std::string text() const;
};

// The JSON value of "<data root>/<key>.json", read as it is now (no cache, nothing
// created): strict JSON in UTF-8, at most `limit` bytes (a larger file is Unreadable).
std::expected<core::Json, StoredReadError> read_stored_setting(const std::filesystem::path& data_root,
                                                               std::string_view key,
                                                               std::size_t limit = std::size_t{4} << 20);

// `bot-identity`: each agent's bot as the companion service bound it, written by the
// page at sign-in and bot creation.
inline constexpr std::string_view kBotIdentityKey = "bot-identity";

// One agent's entry. A member is set only when the file gives it as a string (as written:
// no trimming); an entry that is not an object has none.
struct BotIdentity {
  std::optional<std::string> bot_id;
  std::optional<std::string> api_url;  // the companion service the bot posts to
  std::optional<std::string> token;    // the bot's secret token
  std::optional<std::string> dm_id;    // the bot's direct-message channel with the user
  bool dm_linked = false;              // true only as a JSON boolean
};

// By alias, exactly as the file spells it. A file whose value is not an object reads as no
// entries.
using BotIdentities = std::map<std::string, BotIdentity, std::less<>>;
std::expected<BotIdentities, StoredReadError> read_bot_identities(const std::filesystem::path& data_root);

// `window-look`: the theme the page last drew in the main window ("light" or "dark") and
// whether its choice follows the desktop (`"system": true`), so the next start's windows wear
// that look's background before the page has drawn.
inline constexpr std::string_view kWindowLookKey = "window-look";

enum class WindowTheme { Dark, Light, Desktop };

// What the page last drew: Desktop when its choice follows the desktop (the window then asks
// the desktop itself, which may have changed since), else Light only for `"theme": "light"`;
// Dark, the page's own default, when the file is missing, unreadable, malformed or names
// anything else.
WindowTheme last_window_theme(const std::filesystem::path& data_root);

}  // namespace ostrel::companion_files
