/*
 * Edits a TOML file as a list of text lines, so an edit rewrites, adds or drops whole lines and
 * leaves the rest alone. The constructor splits the text, the editing methods work on the line
 * list, and text() joins it again. No index of tables is kept: each lookup scans the lines afresh
 * through headers(), so a line number is good only until the next insertion or removal. A table's
 * block runs from its header to the next header of any name.
 */
#include "config_text.h"

#include "common.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace brindlex {

namespace {

// '\r' counts as blank, so lines of a CRLF file match headers and keys just like LF lines.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_header_line(std::string_view line) { return trim_ascii(line).starts_with("["); }

// Blanks around the dots go, so "[ mcp . servers ]" and "[mcp.servers]" yield the same name.
std::string normalise_name(std::string_view inner) {
  std::vector<std::string> parts;
  for (const std::string& p : split(inner, '.')) parts.emplace_back(trim_ascii(p));
  return join(parts, ".");
}

// Parses a header line into its name and array flag, plus the text after the brackets.
std::optional<ConfigText::Header> parse_header(std::string_view line, std::size_t index, std::string* after = nullptr) {
  std::string_view t = trim_ascii(line);
  if (!t.starts_with("[")) return std::nullopt;
  bool array = t.starts_with("[[");
  std::string_view body = t.substr(array ? 2 : 1);
  // An array header must close with "]]", a plain one with "]". For "[[mcp.servers]] # x" the name
  // is "mcp.servers" and `after` receives " # x".
  std::size_t close = body.find(array ? "]]" : "]");
  if (close == std::string_view::npos) return std::nullopt;
  if (after != nullptr) *after = std::string(body.substr(close + (array ? 2 : 1)));
  return ConfigText::Header{index, normalise_name(body.substr(0, close)), array};
}

bool is_key_line(std::string_view line) {
  std::string_view t = trim_ascii(line);
  return !t.empty() && t.front() != '#' && t.find('=') != std::string_view::npos;
}

// The character after the prefix must be a dot: "agents.a.identity" is under "agents.a", but
// "agents.ab" is not.
bool under(std::string_view name, std::string_view table) {
  return name == table || (name.size() > table.size() && name.starts_with(table) && name[table.size()] == '.');
}

}  // namespace

ConfigText::ConfigText(std::string_view text) {
  if (text.empty()) return;
  lines_ = split(text, '\n');
  // A trailing '\n' makes split() yield one empty last element. It is dropped and remembered as a
  // flag, so text() gives back the same ending.
  if (text.back() == '\n') {
    lines_.pop_back();
    final_newline_ = true;
  }
}

std::string ConfigText::text() const {
  std::string out = join(lines_, "\n");
  if (final_newline_ && !lines_.empty()) out += '\n';
  return out;
}

std::vector<ConfigText::Header> ConfigText::headers() const {
  std::vector<Header> out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (auto h = parse_header(lines_[i], i)) out.push_back(*h);
  }
  return out;
}

std::optional<std::size_t> ConfigText::find_table(std::string_view table) const {
  for (const Header& h : headers()) {
    if (!h.array && h.name == table) return h.line;
  }
  return std::nullopt;
}

// A subtable's header also ends the block, so keys of `[a.b]` are never taken for keys of `[a]`.
std::size_t ConfigText::block_end(std::size_t header_line) const {
  std::size_t i = header_line + 1;
  while (i < lines_.size() && !is_header_line(lines_[i])) ++i;
  return i;
}

std::optional<std::size_t> ConfigText::key_line(std::size_t header_line, std::string_view key) const {
  std::size_t end = block_end(header_line);
  for (std::size_t i = header_line + 1; i < end; ++i) {
    if (!is_key_line(lines_[i])) continue;
    std::string_view t = trim_ascii(lines_[i]);
    if (trim_ascii(t.substr(0, t.find('='))) == key) return i;
  }
  return std::nullopt;
}

void ConfigText::insert_line(std::size_t index, std::string line) {
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), std::move(line));
  // The first line put into an empty file gives that file a final newline.
  if (lines_.size() == 1) final_newline_ = true;
}

// `value` is written as it stands, so it must already be TOML on one line, quoted where needed.
void ConfigText::set_key(std::string_view table, std::string_view key, std::string_view value) {
  std::string line = fmt::format("{} = {}", key, value);
  auto header = find_table(table);
  if (!header) {
    append_table(table);
    lines_.push_back(line);
    return;
  }
  if (auto existing = key_line(*header, key)) {
    lines_[*existing] = line;
    return;
  }
  // With no key in the block, the new line goes right below the header. Otherwise it follows the
  // last key, ahead of trailing blanks and comments.
  std::size_t insert_at = *header + 1;
  for (std::size_t i = *header + 1; i < block_end(*header); ++i) {
    if (is_key_line(lines_[i])) insert_at = i + 1;
  }
  insert_line(insert_at, line);
}

bool ConfigText::remove_key(std::string_view table, std::string_view key) {
  auto header = find_table(table);
  if (!header) return false;
  auto line = key_line(*header, key);
  if (!line) return false;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*line));
  return true;
}

void ConfigText::append_table(std::string_view table) {
  final_newline_ = true;
  if (!lines_.empty() && !trim_ascii(lines_.back()).empty()) lines_.emplace_back();
  lines_.push_back(fmt::format("[{}]", table));
}

std::size_t ConfigText::remove_tables(std::string_view table) {
  // Line numbers are collected first and dropped together afterwards, since erasing inside the
  // loop would shift the lines that later headers point to.
  std::set<std::size_t> drop;
  std::size_t count = 0;
  for (const Header& h : headers()) {
    if (!under(h.name, table)) continue;
    ++count;
    for (std::size_t i = h.line; i < block_end(h.line); ++i) drop.insert(i);
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!drop.contains(i)) kept.push_back(std::move(lines_[i]));
  }
  lines_ = std::move(kept);
  return count;
}

std::size_t ConfigText::rename_tables(std::string_view from, std::string_view to) {
  std::size_t count = 0;
  // Renaming keeps the number of lines, so the header positions stay valid throughout. From
  // "agents.a" to "agents.b", `[agents.a.identity]` keeps its ".identity" tail and becomes
  // `[agents.b.identity]`.
  for (const Header& h : headers()) {
    if (!under(h.name, from)) continue;
    std::string after;
    parse_header(lines_[h.line], h.line, &after);
    std::string name = std::string(to) + h.name.substr(from.size());
    lines_[h.line] = h.array ? fmt::format("[[{}]]{}", name, after) : fmt::format("[{}]{}", name, after);
    ++count;
  }
  return count;
}

std::optional<std::size_t> ConfigText::schema_version_line() const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // A key below the first header belongs to that table, so the search ends there.
    if (is_header_line(lines_[i])) return std::nullopt;
    if (!is_key_line(lines_[i])) continue;
    std::string_view t = trim_ascii(lines_[i]);
    if (trim_ascii(t.substr(0, t.find('='))) == "schema_version") return i;
  }
  return std::nullopt;
}

std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned, so those of UTF-8 text (0x80 and above) don't fall under the `c <
  // 0x20` test and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace brindlex
