// The identity commands' bodies: reading the five identity files, replacing one of the
// two editable ones, and the display-name line of IDENTITY.md.
#include "brindlex/agents/identity.h"
#include "brindlex/config/alias.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"

#include <fmt/format.h>

#include <array>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

// Tested in this order; each is written back with one blank after it.
constexpr std::array<std::string_view, 3> kMarkers = {"- **Name:**", "- Name:", "# Name:"};

// core::trim cuts both ends, so the start of its result is used as an offset into `s` to keep the
// trailing blanks: "  a " gives "a ". A blank line returns early, as there is no start to measure
// from.
std::string_view trim_start(std::string_view s) {
  std::string_view t = core::trim(s);
  return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Gate shared by the three commands. It must follow require_agent_exists, which validates the
// alias that identity_format_of puts into a config key.
std::expected<void, ConfigEditError> require_harrowen(const CliTarget& target, std::string_view alias) {
  OSTREL_TRY(format, identity_format_of(target, alias));
  if (*format != kDefaultIdentityFormat) {
    return std::unexpected(
        ConfigEditError::of(ConfigEditError::Kind::IdentityFormatMismatch,
                            fmt::format("agent「{}」的身份格式是「{}」，只支持「{}」。没有改动任何配置。", alias,
                                        *format, kDefaultIdentityFormat)));
  }
  return {};
}

std::expected<void, ConfigEditError> create_folder_of(const fs::path& path) {
  std::error_code ec;
  // A folder that is already there is not an error, so this can run before each write.
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        ConfigEditError::cli(fmt::format("创建 {} 失败：{}", core::display_path(path.parent_path()), ec.message())));
  return {};
}

// An agent's identity files with the display name read from IDENTITY.md.
struct IdentityFilesAnswer {
  std::string_view alias;
  // Name and files are pointers to locals of read_identity_files, so the struct is good only for
  // the one conversion call and must not be kept.
  const std::optional<std::string>* name;
  const core::OrderedJson* files;
};
// The format can be a constant because require_harrowen has turned away other formats before this
// record is filled.
constexpr core::JsonRecord kIdentityFilesJson{
    core::Field{"alias", &IdentityFilesAnswer::alias},
    core::Field{"format", [](const IdentityFilesAnswer&) { return std::string(kDefaultIdentityFormat); }},
    core::Field{"name", [](const IdentityFilesAnswer& a) -> const auto& { return *a.name; }},
    core::Field{"files", [](const IdentityFilesAnswer& a) -> const auto& { return *a.files; }},
};

}  // namespace

// The match is case-sensitive, and 11 and 7 are the lengths of the markers. The result points into
// kMarkers, not into `line`, so it stays valid after the line is gone.
std::optional<std::string_view> identity_name_marker(std::string_view line) {
  std::string_view t = trim_start(line);
  if (t.size() >= 11 && t.starts_with(kMarkers[0])) return kMarkers[0];
  if (t.size() >= 7 && t.starts_with(kMarkers[1])) return kMarkers[1];
  if (t.size() >= 7 && t.starts_with(kMarkers[2])) return kMarkers[2];
  return std::nullopt;
}

// Walks line by line and stops at the first name line. "- **Name:** Ada" followed by CR LF gives
// "Ada"; "- Name:" alone gives an empty string, which differs from no name line at all.
std::optional<std::string> parse_identity_name(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // After a last line without a newline the rest becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto marker = identity_name_marker(line);
    if (!marker) continue;
    // Repeated markers and extra colons are peeled off as well: "- Name:- Name: Bo" gives "Bo",
    // and "- Name:: Bo" does too.
    std::string_view rest = trim_start(line);
    while (rest.starts_with(*marker)) rest.remove_prefix(marker->size());
    rest = core::trim(rest);
    while (rest.starts_with(':')) rest.remove_prefix(1);
    return std::string(core::trim(rest));
  }
  return std::nullopt;
}

// Copies the text piece by piece and changes one line, so the other lines keep their exact bytes.
std::string rewrite_identity_name(std::string_view old, std::string_view name) {
  const std::string_view trimmed = core::trim(name);
  std::string out;
  bool done = false;
  std::string_view rest = old;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // The line keeps its newline, so adding it to `out` unchanged reproduces the original.
    std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(line.size());
    // Later name lines stay as they are, in step with parse_identity_name, which reads the first
    // one.
    if (done) {
      out += line;
      continue;
    }
    // Split off and put back later, so CR LF files stay CR LF and a last line without a newline
    // does not gain one.
    std::string_view ending;
    std::string_view body = line;
    if (body.ends_with("\r\n"))
      ending = "\r\n";
    else if (body.ends_with('\n'))
      ending = "\n";
    body.remove_suffix(ending.size());
    auto marker = identity_name_marker(body);
    if (!marker) {
      out += line;
      continue;
    }
    // The difference in size is the leading white space: "  # Name: Old" has 2, and with "Ada" the
    // line becomes "  # Name: Ada". Whatever followed the marker is dropped.
    const std::string_view indent = body.substr(0, body.size() - trim_start(body).size());
    out += fmt::format("{}{} {}{}", indent, *marker, trimmed, ending);
    done = true;
  }
  // An empty or nameless text gets the line and a blank line in front: "" becomes "- Name: Ada"
  // and two newlines.
  if (!done) return fmt::format("- Name: {}\n\n{}", trimmed, old);
  return out;
}

std::expected<core::OrderedJson, ConfigEditError> read_identity_files(const CliTarget& target, std::string_view alias) {
  // Comes first because it validates the alias that the next check and the paths below rely on.
  OSTREL_CHECK(require_agent_exists(target, alias));
  OSTREL_CHECK(require_harrowen(target, alias));
  core::OrderedJson files = core::OrderedJson::array();
  std::optional<std::string> name;
  for (auto file_name : kIdentityFiles) {
    // A missing file is still listed, with `exists` false, but one that cannot be read or is not
    // UTF-8 fails the whole answer.
    OSTREL_TRY(file, read_workspace_file(target.config_dir, alias, file_name));
    if (file_name == "IDENTITY.md" && file->exists) name = parse_identity_name(file->content);
    files.push_back(identity_file_json(*file));
  }
  return kIdentityFilesJson.of(IdentityFilesAnswer{alias, &name, &files});
}

std::expected<IdentityFile, ConfigEditError> write_identity_file(const CliTarget& target, std::string_view alias,
                                                                 std::string_view file, std::string_view content) {
  // The checks run before any folder is made, so a refused request leaves the disk untouched.
  OSTREL_CHECK(require_agent_exists(target, alias));
  OSTREL_CHECK(require_harrowen(target, alias));
  OSTREL_CHECK(require_editable_identity_file(file));
  OSTREL_CHECK(check_identity_text(file, content));
  OSTREL_TRY(path, agent_workspace_file(target.config_dir, alias, file));
  // An existing file that is not text is never replaced: nothing would bring it back.
  if (auto current = core::read_file(*path); current && !core::is_valid_utf8(*current)) {
    return std::unexpected(
        ConfigEditError::of(ConfigEditError::Kind::InvalidUtf8,
                            fmt::format("{} 现有内容不是合法 UTF-8，拒绝覆盖（不做有损转换）。", file)));
  }
  OSTREL_CHECK(create_folder_of(*path));
  OSTREL_CHECK(write_file_atomic(*path, content));
  // Read back from disk so that the size and modification time describe the stored file.
  return read_workspace_file(target.config_dir, alias, file);
}

std::expected<DisplayNameResult, ConfigEditError> write_display_name(const CliTarget& target, std::string_view alias,
                                                                     std::string_view name) {
  const std::string trimmed(core::trim(name));
  // Refused before the daemon is asked; parse_identity_name would read such a line back as an
  // empty name.
  if (trimmed.empty()) return std::unexpected(ConfigEditError::cli("显示名不能为空"));
  OSTREL_CHECK(require_agent_exists(target, alias));
  OSTREL_CHECK(require_harrowen(target, alias));
  // The file name is fixed and the alias was validated above, so the plain join is enough.
  const fs::path path = agent_workspace_dir(target.config_dir, alias) / "IDENTITY.md";
  std::string old;
  // Without a readable file `old` stays empty, and the new text is then just the name line.
  if (auto current = core::read_file(path)) {
    if (!core::is_valid_utf8(*current)) {
      return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::InvalidUtf8, "IDENTITY.md 不是合法 UTF-8"));
    }
    old = std::move(*current);
  }
  // The previous name has to come from the old text; it stays unset when that had no name line.
  DisplayNameResult result{std::string(alias), trimmed, core::display_path(path), parse_identity_name(old)};
  const std::string text = rewrite_identity_name(old, trimmed);
  // Screens the whole new text, not just the name, so a secret-shaped token elsewhere in the file
  // also blocks a rename.
  OSTREL_CHECK(check_identity_text("IDENTITY.md", text));
  OSTREL_CHECK(create_folder_of(path));
  OSTREL_CHECK(write_file_atomic(path, text));
  return result;
}

}  // namespace ostrel::brindlex
