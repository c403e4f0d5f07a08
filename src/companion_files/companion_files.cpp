/*
 * Maps a settings key to one JSON file under the root and reads, replaces or chmods it, refusing a
 * bad key before touching the disk. Reading has two paths: read_pindle_config answers {} on a
 * problem, while read_stored_setting reports a typed fault, which read_bot_identities passes on
 * and last_window_theme turns into Dark. Writes within the process run one at a time under
 * g_write_lock, which also guards g_write_seq.
 */
#include "companion_files/companion_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "core/fs.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "core/text.h"

namespace ostrel::companion_files {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway::companion";

// Serialises a write from the choice of its temporary name to its rename.
std::mutex g_write_lock;
std::uint64_t g_write_seq = 0;

// The key goes into the file name unchecked, so it must pass is_valid_config_key before the path
// is used.
fs::path settings_file(const fs::path& root, std::string_view key) { return root / fmt::format("{}.json", key); }

std::string invalid_key(std::string_view key) { return fmt::format("无效的配置键: {}", key); }

std::string error_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

// The permission bits the new file takes over from the one it replaces; 0600 when there
// is none (or it cannot be looked at).
mode_t kept_mode(const fs::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return 0600;
  // The mask drops the file type and the setuid, setgid and sticky bits: 0100644 becomes 0644.
  return st.st_mode & 0777;
}

}  // namespace

bool is_valid_config_key(std::string_view key) {
  // Other parts of the program keep their own files beside these: reading them would
  // hand the page every video key or the WeCom secrets its own command masks, writing them
  // would change the device id.
  static constexpr std::string_view kOwnedElsewhere[] = {"device",        "video",           "binding",
                                                         "sessions-map",  "model-key-hints", "voice-settings",
                                                         "work-settings", "wecom_accounts"};
  for (std::string_view owned : kOwnedElsewhere) {
    if (key == owned) return false;
  }
  // Neither "." nor "/" passes, so a key like "../x" is refused and the path stays directly in the
  // root.
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Json read_pindle_config(const fs::path& root, std::string_view key) {
  if (!is_valid_config_key(key)) {
    log::warn(kLog, "read_pindle_config: invalid key '{}'", key);
    return Json::object();
  }
  // A failure here needs no answer of its own: the read below then fails too and decides what is
  // returned.
  std::error_code ignored;
  fs::create_directories(root, ignored);
  const fs::path path = settings_file(root, key);
  auto text = core::read_file(path);
  if (!text) {
    // A key that was not written yet is normal, so this case stays out of the log.
    if (text.error() == std::errc::no_such_file_or_directory) return Json::object();
    log::error(kLog, "read_pindle_config: failed to read {}: {}", path.string(), error_text(text.error()));
    return Json::object();
  }
  if (!core::is_valid_utf8(*text)) {
    log::error(kLog, "read_pindle_config: failed to read {}: stream did not contain valid UTF-8", path.string());
    return Json::object();
  }
  auto value = core::parse_strict_json(*text);
  if (!value) {
    log::warn(kLog, "read_pindle_config: failed to parse {}: {}", path.string(), value.error().text());
    return Json::object();
  }
  return std::move(*value);
}

std::expected<void, std::string> write_pindle_config(const fs::path& root, std::string_view key, const Json& value) {
  if (!is_valid_config_key(key)) return std::unexpected(invalid_key(key));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("创建配置目录失败: {}", error_text(ec)));

  // Serialising comes before the lock and the temporary file, so a value that dump throws on
  // leaves the stored file untouched.
  std::string bytes;
  try {
    bytes = value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("序列化配置失败: {}", e.what()));
  }

  // Held until the function returns, so no other write of this process can replace the target
  // between kept_mode and the rename.
  std::lock_guard lock(g_write_lock);
  const std::uint64_t seq = g_write_seq++;
  const fs::path target = settings_file(root, key);
  core::AtomicWriteOptions options;
  // The pid separates processes and seq separates writes: key "window-look", pid 812 and seq 3
  // give ".window-look.json.tmp-812-3". It sits in the root beside the target, as the rename needs
  // both on one file system.
  options.temp_path = root / fmt::format(".{}.json.tmp-{}-{}", key, ::getpid(), seq);
  // The bits are chosen before the temporary file exists, so the content is never
  // readable by others while it waits for the rename (these files may hold tokens).
  options.mode = kept_mode(target);
  // The root was created above, where a failure gets its own message.
  options.create_parent = false;
  // A file or link already at the temporary name is not written through.
  options.exclusive = true;
  ::unlink(options.temp_path.c_str());
  auto written = core::write_file_atomic(target, bytes, options);
  if (!written) return std::unexpected(fmt::format("写入配置失败: {}", error_text(written.error().error)));
  log::info(kLog, "write_pindle_config: wrote {} ({} bytes)", target.string(), bytes.size());
  return {};
}

std::expected<void, std::string> restrict_config_file(const fs::path& root, std::string_view key) {
  if (!is_valid_config_key(key)) return std::unexpected(invalid_key(key));
  std::error_code ec;
  fs::create_directories(root, ec);
  // chmod does not create anything, so a key without a file yields an error here.
  if (::chmod(settings_file(root, key).c_str(), 0600) != 0) {
    return std::unexpected(fmt::format("设置权限失败: {}", core::os_error_text(errno)));
  }
  return {};
}

std::string StoredReadError::text() const {
  // Missing and Unreadable share the second wording; the detail tells them apart.
  if (fault == StoredFault::Malformed) return fmt::format("{} 不是合法 JSON：{}", core::display_path(file), detail);
  return fmt::format("读不到 {}：{}", core::display_path(file), detail);
}

std::expected<Json, StoredReadError> read_stored_setting(const fs::path& data_root, std::string_view key,
                                                         std::size_t limit) {
  const fs::path path = settings_file(data_root, key);
  auto fault = [&path](StoredFault kind, std::string detail) {
    return std::unexpected(StoredReadError{kind, path, std::move(detail)});
  };
  // The path is built already, but only for the error; a bad key returns before anything is
  // opened.
  if (!is_valid_config_key(key)) return fault(StoredFault::Unreadable, invalid_key(key));
  auto text = core::read_file(path, limit);
  if (!text) {
    const bool missing = text.error() == std::errc::no_such_file_or_directory;
    return fault(missing ? StoredFault::Missing : StoredFault::Unreadable, error_text(text.error()));
  }
  // read_file returns at most limit + 1 bytes, so the extra byte reveals an oversized file: with a
  // limit of 4096, a size of 4097 means too large, and the cut-off text is not parsed.
  if (text->size() > limit) return fault(StoredFault::Unreadable, fmt::format("larger than {} bytes", limit));
  if (!core::is_valid_utf8(*text)) return fault(StoredFault::Malformed, "stream did not contain valid UTF-8");
  auto value = core::parse_strict_json(*text);
  // The text without values keeps stored content, such as a token, out of an error that may be
  // shown or logged.
  if (!value) return fault(StoredFault::Malformed, value.error().text_without_values());
  return std::move(*value);
}

std::expected<BotIdentities, StoredReadError> read_bot_identities(const fs::path& data_root) {
  auto doc = read_stored_setting(data_root, kBotIdentityKey);
  if (!doc) return std::unexpected(std::move(doc.error()));
  BotIdentities out;
  if (!doc->is_object()) return out;
  for (const auto& [alias, entry] : doc->items()) {
    // Indexing creates the entry before its type is checked, so an alias whose value is not an
    // object still appears, with no member set.
    BotIdentity& bot = out[alias];
    if (!entry.is_object()) continue;
    bot.bot_id = core::get_string(entry, "bot_id");
    bot.api_url = core::get_string(entry, "api_url");
    bot.token = core::get_string(entry, "token");
    bot.dm_id = core::get_string(entry, "dm_id");
    bot.dm_linked = core::get_bool(entry, "dm_linked").value_or(false);
  }
  return out;
}

WindowTheme last_window_theme(const fs::path& data_root) {
  auto doc = read_stored_setting(data_root, kWindowLookKey, 4096);
  if (!doc || !doc->is_object()) return WindowTheme::Dark;
  // "system" is tested first and wins: {"system": true, "theme": "light"} gives Desktop.
  if (core::get_bool(*doc, "system").value_or(false)) return WindowTheme::Desktop;
  return core::get_string(*doc, "theme").value_or("") == "light" ? WindowTheme::Light : WindowTheme::Dark;
}

}  // namespace ostrel::companion_files
