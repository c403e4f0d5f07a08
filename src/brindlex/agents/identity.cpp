/*
 * Screens the names and texts of identity files and reads or writes them inside an agent's
 * workspace, after asking the daemon's CLI whether the agent exists and which format it uses.
 * Failures come back as ConfigEditError values. A file name passes is_identity_file before
 * agent_workspace_file joins it to a path, and read_workspace_file gets its path that way.
 * write_file_atomic looks at neither the name nor the text, so a caller must run
 * check_identity_text first. The one piece of state kept between calls is the counter for
 * temporary names.
 */
#include "brindlex/agents/identity.h"

#include "brindlex/config/alias.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

// Builds the name list shown in error texts: the two editable names give "IDENTITY.md / SOUL.md".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += " / ";
    out += name;
  }
  return out;
}

// Spelled out in ASCII so the locale has no say; a byte of a multi-byte UTF-8 character ends a
// token.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One code point at `at` (an invalid byte counts as one character), and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  // The high bits of the lead byte give the length: 0xE4 >> 4 is 0xE, so 3 bytes. A stray
  // continuation byte such as 0x80 matches no pattern and counts as 1.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is one bad character of one byte, so the loop below
  // cannot read past the end.
  if (at + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {c < 0x80 ? c : 0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E4 B8 AD starts as 4,
  // becomes 0x138, then 0x4E2D.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char next = static_cast<unsigned char>(s[at + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, len};
}

// Check 2: the first "Bearer", blanks or tabs, then 20 characters before white space.
bool bearer_token_follows(std::string_view text) {
  std::size_t at = text.find("Bearer");
  if (at == std::string_view::npos) return false;
  at += 6;
  std::size_t blanks = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
    ++at;
    ++blanks;
  }
  // At least one blank must separate the word from the token, so "Bearers" does not match.
  if (blanks == 0) return false;
  std::size_t chars = 0;
  while (at < text.size()) {
    // Counts code points, not bytes: seven Chinese characters take 21 bytes but count as 7. The
    // length is at least 1, so the loop moves on even over invalid bytes.
    auto [cp, len] = decode_at(text, at);
    if (core::is_unicode_space(cp)) break;
    ++chars;
    at += len;
  }
  return chars >= 20;
}

// Check 3: the first "enc2:" followed by 16 lower-case hex digits.
bool encrypted_value_follows(std::string_view text) {
  std::size_t at = text.find("enc2:");
  if (at == std::string_view::npos) return false;
  std::size_t hex = 0;
  // Starts behind the 5 bytes of the prefix; an upper-case digit ends the run.
  for (at += 5; at < text.size() && ((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f'));
       ++at) {
    ++hex;
  }
  return hex >= 16;
}

// Splits the text into its longest runs of token characters. The results are views into `text`,
// which must outlive them.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // The extra round at i == size acts as a closing separator. For "ab cd", i = 2 pushes "ab" and i
  // = 5 pushes "cd"; without it the last token would be lost.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && token_char(text[i])) continue;
    // Two separators in a row leave i equal to start, so no empty token is stored.
    if (i > start) tokens.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return tokens;
}

std::string modified_text(const struct stat& st) {
  // The cast is needed because the tick of system_clock may be coarser than the nanoseconds of
  // st_mtim.
  auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return core::rfc3339_local(t);
}

}  // namespace

// Exact, case-sensitive match: "soul.md" is not an identity file.
bool is_identity_file(std::string_view name) {
  return std::find(kIdentityFiles.begin(), kIdentityFiles.end(), name) != kIdentityFiles.end();
}

bool is_editable_identity_file(std::string_view name) {
  return std::find(kEditableIdentityFiles.begin(), kEditableIdentityFiles.end(), name) != kEditableIdentityFiles.end();
}

std::expected<void, ConfigEditError> require_editable_identity_file(std::string_view name) {
  // Tested before editability, so that a misspelt name is reported as unknown and not as
  // read-only.
  if (!is_identity_file(name)) {
    return std::unexpected(
        ConfigEditError::cli(fmt::format("未知身份文件「{}」，只支持 {}", name, joined(kIdentityFiles))));
  }
  if (!is_editable_identity_file(name)) {
    return std::unexpected(
        ConfigEditError::of(ConfigEditError::Kind::NotEditable,
                            fmt::format("{} 是只读身份文件（可改的只有 {}）。", name, joined(kEditableIdentityFiles))));
  }
  return {};
}

namespace {

constexpr core::JsonRecord kIdentityFileJson{
    core::Field{"name", &IdentityFile::name},         core::Field{"exists", &IdentityFile::exists},
    core::Field{"content", &IdentityFile::content},   core::Field{"bytes", &IdentityFile::bytes},
    core::Field{"modified", &IdentityFile::modified}, core::Field{"editable", &IdentityFile::editable},
};

}  // namespace

core::OrderedJson identity_file_json(const IdentityFile& file) { return kIdentityFileJson.of(file); }

std::expected<void, ConfigEditError> require_agent_exists(const CliTarget& target, std::string_view alias) {
  // A malformed alias is refused here, before the daemon is called.
  if (auto valid = validate_alias(alias); !valid) return valid;
  auto agents = cli_agents_list(target);
  // A list that cannot be fetched is a `cli` error; NotFound is kept for a list that arrived
  // without the alias.
  if (!agents) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(agents.error())));
  if (std::find(agents->begin(), agents->end(), alias) == agents->end()) {
    return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::NotFound, std::string(alias)));
  }
  return {};
}

std::expected<std::string, ConfigEditError> identity_format_of(const CliTarget& target, std::string_view alias) {
  // The alias goes into a dotted key unchecked, so it has to be validated beforehand;
  // require_harrowen's callers do that through require_agent_exists.
  auto value = cli_config_get(target, fmt::format("agents.{}.identity.format", alias));
  if (!value) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(value.error())));
  if (value->is_value() && value->value.is_string()) return value->value.get<std::string>();
  return std::string(kDefaultIdentityFormat);
}

// The cheap tests for NUL and size come first, so the token scans run on text of bounded length.
std::expected<void, ConfigEditError> check_identity_text(std::string_view file_name, std::string_view text) {
  using K = ConfigEditError::Kind;
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(
        ConfigEditError::of(K::BinaryContent, fmt::format("{} 含 NUL 字节，看起来不是文本，拒绝写入。", file_name)));
  }
  if (text.size() > kIdentityMaxBytes)
    return std::unexpected(ConfigEditError::too_large(std::string(file_name), text.size()));

  // The message names the pattern and the file but leaves out the matched text, so the suspected
  // secret is not repeated in an error.
  auto secret = [&](std::string_view label) {
    return std::unexpected(ConfigEditError::of(
        K::SecretInIdentity,
        fmt::format("{} 里匹配到疑似密钥（{}）。身份文件会进 system instructions，拒绝写入。", file_name, label)));
  };
  const auto tokens = tokens_of(text);
  if (std::any_of(tokens.begin(), tokens.end(), [](auto t) { return t.starts_with("sk-") && t.size() >= 24; })) {
    return secret("sk-[A-Za-z0-9_-]{24,}");
  }
  if (bearer_token_follows(text)) return secret("Bearer\\s+\\S{20,}");
  if (encrypted_value_follows(text)) return secret("enc2:[0-9a-f]{16,}");
  // The broadest rule comes last so that the earlier ones can give a more exact label. Dashes are
  // token characters, so a 36-character UUID or a Markdown rule of 32 dashes is refused as well.
  if (std::any_of(tokens.begin(), tokens.end(), [](auto t) { return t.size() >= 32; }))
    return secret("[A-Za-z0-9_-]{32}");
  return {};
}

// Joins without checking; the alias must already be valid.
fs::path agent_workspace_dir(const fs::path& root, std::string_view alias) {
  return root / "agents" / std::string(alias) / "workspace";
}

std::expected<fs::path, ConfigEditError> agent_workspace_file(const fs::path& root, std::string_view alias,
                                                              std::string_view file_name) {
  // Both parts are checked before the join, since an absolute right-hand operand of path's "/"
  // would replace the root.
  OSTREL_CHECK(validate_alias(alias));
  if (!is_identity_file(file_name)) {
    return std::unexpected(
        ConfigEditError::cli(fmt::format("未知身份文件「{}」，只支持 {}", file_name, joined(kIdentityFiles))));
  }
  return agent_workspace_dir(root, alias) / std::string(file_name);
}

std::expected<void, ConfigEditError> write_file_atomic(const fs::path& path, std::string_view bytes) {
  // Shared by all threads; the atomic increment gives each call in the process its own number.
  static std::atomic<std::uint64_t> seq{0};
  // A path ending in "/" has an empty filename, hence the fallback.
  std::string name = path.filename().empty() ? std::string("identity") : core::utf8_lossy(path.filename().native());
  core::AtomicWriteOptions options;
  // Unique per process and thread, and never an existing file or link.
  options.temp_path = path.parent_path() / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), seq.fetch_add(1));
  options.mode = 0644;
  options.exclusive = true;
  options.sync_parent = true;
  // The folder has to exist by now; the commands call create_folder_of just before.
  options.create_parent = false;
  auto written = core::write_file_atomic(path, bytes, options);
  if (!written) {
    return std::unexpected(ConfigEditError::cli(
        fmt::format("写 {} 失败：{}", display_path(path), core::os_error_text(written.error().error.value()))));
  }
  return {};
}

std::expected<IdentityFile, ConfigEditError> read_workspace_file(const fs::path& root, std::string_view alias,
                                                                 std::string_view file_name) {
  OSTREL_TRY(path, agent_workspace_file(root, alias, file_name));
  IdentityFile file;
  file.name = std::string(file_name);
  file.editable = is_editable_identity_file(file_name);
  struct stat st{};
  // A missing file is a normal answer, not an error: `exists` stays false, the content empty and
  // the size 0, while name and editable are already set.
  if (::stat(path->c_str(), &st) != 0) return file;
  auto bytes = core::read_file(*path);
  if (!bytes) {
    return std::unexpected(ConfigEditError::cli(
        fmt::format("读 {} 失败：{}", display_path(*path), core::os_error_text(bytes.error().value()))));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return std::unexpected(ConfigEditError::of(
        ConfigEditError::Kind::InvalidUtf8, fmt::format("{} 不是合法 UTF-8，读不出来（不会做有损转换）。", file_name)));
  }
  file.exists = true;
  // The size must be taken before the next line moves the buffer away.
  file.bytes = bytes->size();
  file.content = std::move(*bytes);
  file.modified = modified_text(st);
  return file;
}

}  // namespace ostrel::brindlex
