/*
 * Reads and edits the config as lines of text instead of through a TOML parser, so comments and
 * unknown sections are carried along. The editing functions take text and return new text without
 * touching a file, which lets a caller chain several edits and write once. A section runs from a
 * line starting with "[" to the next such line, and the functions walk the lines while tracking
 * which section is open. Values are written in one quoted form and read back by the matching
 * parsers, on which the check of a new server entry relies. The last functions are separate: they
 * take tool names from a JSON reply and sum them up.
 */
#include "core/text.h"
#include "brindlex/mcp/mcp.h"
#include "core/json_record.h"
#include "core/try.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace ostrel::mcp {

namespace {

// Makes owned copies, so a line can be replaced in place without touching the source text.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : core::split_lines(text)) out.emplace_back(line);
  return out;
}

// Joined with line feeds, with a final one when not empty.
std::string joined(const std::vector<std::string>& lines) {
  // The lines {"a", "b"} give "a\nb\n". The edits built on this therefore add a missing final line
  // feed even when they change nothing else.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (!out.empty()) out += '\n';
  return out;
}

// Matches both [x] and [[x]], with or without indentation.
bool is_section_line(std::string_view line) { return core::trim(line).starts_with("["); }

// The text after the first "=", or "[]" when there is none.
std::string_view list_value(std::string_view line) {
  // Only the first "=" separates, so one inside a quoted item stays in the value. The "[]"
  // fallback makes a bare key read as an empty list.
  auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view("[]") : line.substr(eq + 1);
}

std::string agent_header(std::string_view alias) { return fmt::format("[agents.{}]", alias); }

// The key of a trimmed `key = value` line; a line without "=" is its own key.
std::string_view key_of(std::string_view trimmed) {
  auto eq = trimmed.find('=');
  return eq == std::string_view::npos ? trimmed : core::trim(trimmed.substr(0, eq));
}

// Calls `visit` on each line of the section headed `header` whose key is `key`. The whole key
// is compared, so `servers_old` is never taken for `servers`.
template <typename Lines, typename Visit>
void for_each_key_line(Lines& lines, std::string_view header, std::string_view key, Visit visit) {
  // Lines before the first header belong to no section and are never visited.
  bool inside = false;
  for (auto& line : lines) {
    std::string_view t = core::trim(line);
    if (is_section_line(t)) {
      // Each header decides anew, so another section ends the visit, and a header that occurs
      // twice has both of its sections visited.
      inside = t == header;
      continue;
    }
    // `t` is a view into `line`, and `visit` may replace the line, so nothing may use `t` after
    // this call.
    if (inside && key_of(t) == key) visit(line);
  }
}

// Marks that combine with the character before them; written escaped so a name never
// hides a character inside another.
bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C || c == 0x200D || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Covers control characters, line separators, and invisible or direction-changing marks. Tab, line
// feed, carriage return and NUL fall in the first range too, but quote_toml_string gives them
// short escapes before it asks here.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// One UTF-8 sequence at `i`: its code point and length; a byte that starts none is
// taken alone as U+FFFD.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Checks the bounds before the byte, so a sequence cut off by the end of the text is not read
  // past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  // Lead bytes C0 and C1 could only encode plain ASCII in two bytes, so they are refused. For C3
  // A9 the parts are 3 << 6 = 0xC0 and 0x29, together U+00E9 with length 2.
  if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(1)) return {(static_cast<char32_t>(b & 0x1F) << 6) | at(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {(static_cast<char32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {(static_cast<char32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  }
  // The length is never 0, which is what keeps the caller's loop moving.
  return {0xFFFD, 1};
}

}  // namespace

// Goes by code point rather than by byte, so a character of several bytes is kept or escaped as a
// whole. The text a"b becomes "a\"b" with the outer quotes included.
std::string quote_toml_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode(text, i);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c) || is_combining(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // Copies the source bytes instead of encoding `c` again.
          out += text.substr(i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string parse_toml_string(std::string_view text) {
  std::string_view t = core::trim(text);
  // Text without quotes around it comes back trimmed but otherwise as it is, so true stays true.
  // The length check keeps a single quote mark from serving as both the opening and the closing
  // one.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string inner(t.substr(1, t.size() - 2));
  // `from` must not be empty: it would match everywhere and `i` would never advance.
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    return out;
  };
  return replace_all(replace_all(std::move(inner), "\\\"", "\""), "\\\\", "\\");
}

std::vector<std::string> parse_toml_string_array(std::string_view text) {
  std::string_view t = core::trim(text);
  std::vector<std::string> out;
  // Anything not enclosed in brackets on this one line gives an empty list, not an error.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return out;
  std::string piece;
  bool in_string = false;
  // Blank pieces are dropped, so "[]" gives no items and a trailing comma adds none.
  auto flush = [&] {
    if (!core::trim(piece).empty()) out.push_back(parse_toml_string(piece));
    piece.clear();
  };
  for (char c : t.substr(1, t.size() - 2)) {
    if (c == '"') in_string = !in_string;
    // A comma separates only outside quotes: ["a,b", "c"] gives two items, a,b and c.
    if (c == ',' && !in_string) {
      flush();
      continue;
    }
    piece += c;
  }
  // The last item has no comma after it and would be lost without this call.
  flush();
  return out;
}

std::string toml_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + quote_toml_string(items[i]);
  return out + "]";
}

// Order and number count as well: the same args in another order are not equal.
bool string_slices_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Line numbers in the result refer to lines_of(text), and an entry covers header_line up to but
// not including end_line. Code that drops lines by these numbers must split the same text in the
// same way.
std::vector<McpServerEntry> parse_mcp_server_entries(std::string_view text) {
  const auto lines = lines_of(text);
  std::vector<McpServerEntry> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (core::trim(lines[i]) != "[[mcp.servers]]") continue;
    McpServerEntry entry;
    entry.header_line = i;
    std::size_t j = i + 1;
    // The entry reaches to the next header or the end of the text, so blank lines and comments
    // below its keys are part of it and go with it when it is removed.
    for (; j < lines.size() && !is_section_line(lines[j]); ++j) {
      std::string_view line = lines[j];
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = core::trim(line.substr(0, eq));
      std::string_view value = core::trim(line.substr(eq + 1));
      // Unknown keys are ignored and a repeated key takes its last value. A commented-out line
      // does not match, since its key still begins with "#".
      if (key == "name") entry.name = parse_toml_string(value);
      if (key == "transport") entry.transport = parse_toml_string(value);
      if (key == "command") entry.command = parse_toml_string(value);
      if (key == "args") entry.args = parse_toml_string_array(value);
    }
    entry.end_line = j;
    out.push_back(std::move(entry));
  }
  return out;
}

// Writes the four keys that parse_mcp_server_entries reads; a key added to one side is needed on
// the other, or the comparison after writing cannot see it.
std::string render_mcp_server_entry(const McpServerSpec& spec) {
  return fmt::format("{}\nname = {}\ntransport = {}\ncommand = {}\nargs = {}\n", "[[mcp.servers]]",
                     quote_toml_string(spec.name), quote_toml_string(spec.transport), quote_toml_string(spec.command),
                     toml_string_list(spec.args));
}

// Adds the section only when there is no [mcp] line. An existing one is left alone whatever it
// holds, so a user's enabled = false stays. The leading line feed puts the header on its own line
// even if the text does not end with one.
std::string ensure_mcp_switch(std::string_view text) {
  for (std::string_view line : core::split_lines(text)) {
    if (core::trim(line) == "[mcp]") return std::string(text);
  }
  return std::string(text) + "\n[mcp]\nenabled = true\n";
}

// A missing block is appended at the end; in an existing one the server is merged into the list,
// and servers already there are kept.
std::string render_mcp_bundle_block(std::string_view text, std::string_view bundle, std::string_view server) {
  const std::string header = fmt::format("[mcp_bundles.{}]", bundle);
  auto lines = lines_of(text);
  if (std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return core::trim(l) == header; })) {
    std::string out(text);
    // Ends an unfinished last line before the blank line: "a = 1" becomes "a = 1", an empty line,
    // then the header.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += '\n';
    return out + fmt::format("{}\nservers = [{}]\n", header, quote_toml_string(server));
  }
  for_each_key_line(lines, header, "servers", [&](std::string& line) {
    auto servers = parse_toml_string_array(list_value(line));
    // Added only when absent, so repeated runs do not make the list grow.
    if (std::find(servers.begin(), servers.end(), server) == servers.end()) servers.emplace_back(server);
    line = "servers = " + toml_string_list(servers);
  });
  return joined(lines);
}

std::vector<std::string> read_agent_mcp_bundles(std::string_view text, std::string_view alias) {
  auto lines = core::split_lines(text);
  std::optional<std::string_view> first;
  // Only the first matching line counts, even if the section or the key is repeated. The views
  // point into `text`, while the returned names are copies.
  for_each_key_line(lines, agent_header(alias), "mcp_bundles", [&](std::string_view line) {
    if (!first) first = line;
  });
  return first ? parse_toml_string_array(list_value(*first)) : std::vector<std::string>{};
}

// Removes each entry with this name, duplicates included, and appends a single new one. The entry
// may therefore move to the end of the text; entries with other names keep their order.
std::string replace_mcp_server_entry(std::string_view text, const McpServerSpec& spec) {
  const auto lines = lines_of(text);
  std::vector<bool> dropped(lines.size(), false);
  for (const auto& entry : parse_mcp_server_entries(text)) {
    if (entry.name != spec.name) continue;
    for (std::size_t i = entry.header_line; i < entry.end_line; ++i) dropped[i] = true;
  }
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    // The separator depends on whether a line was already kept, not on the index, so dropping the
    // first lines leaves no empty line at the top.
    if (!first) out += '\n';
    out += lines[i];
    first = false;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  return out + render_mcp_server_entry(spec);
}

// Expects exactly one entry with the name. None, several, or different fields give an error, and
// the differing fields are gathered into one message instead of stopping at the first.
std::expected<void, McpError> verify_mcp_server_entry(std::string_view text, const McpServerSpec& spec) {
  std::vector<McpServerEntry> named;
  for (auto& entry : parse_mcp_server_entries(text)) {
    if (entry.name == spec.name) named.push_back(std::move(entry));
  }
  if (named.empty()) return std::unexpected(McpError::incomplete(fmt::format("回读不到 name={} 的条目", spec.name)));
  if (named.size() > 1) {
    return std::unexpected(McpError::incomplete(fmt::format("name={} 有 {} 个重复条目", spec.name, named.size())));
  }
  const McpServerEntry& got = named.front();
  // Quotes for the error message only; the config form comes from toml_string_list.
  auto quoted_list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + core::quote_debug(items[i]);
    return out + "]";
  };
  std::vector<std::string> diffs;
  if (got.name != spec.name)
    diffs.push_back(fmt::format("name {} != {}", core::quote_debug(got.name), core::quote_debug(spec.name)));
  if (got.transport != spec.transport) {
    diffs.push_back(
        fmt::format("transport {} != {}", core::quote_debug(got.transport), core::quote_debug(spec.transport)));
  }
  if (got.command != spec.command) {
    diffs.push_back(fmt::format("command {} != {}（服务端可能吞掉了这个字段）", core::quote_debug(got.command),
                                core::quote_debug(spec.command)));
  }
  if (!string_slices_equal(got.args, spec.args)) {
    diffs.push_back(fmt::format("args {} != {}", quoted_list(got.args), quoted_list(spec.args)));
  }
  if (diffs.empty()) return {};
  std::string detail;
  for (const auto& d : diffs) detail += (detail.empty() ? "" : "；") + d;
  return std::unexpected(McpError::incomplete(std::move(detail)));
}

// Merges the bundle into the agent's existing list, or adds the line when the section has none.
// Without a section for this agent, no line is added and no section is created.
std::string ensure_agents_mcp_bundle(std::string_view text, std::string_view alias, std::string_view bundle) {
  const std::string header = agent_header(alias);
  const auto lines = lines_of(text);
  const std::string added = fmt::format("mcp_bundles = [{}]", quote_toml_string(bundle));
  std::vector<std::string> out;
  bool inside = false;
  bool has_line = false;
  for (const auto& line : lines) {
    std::string_view t = core::trim(line);
    if (is_section_line(t)) {
      // Only the next header shows that the section had no such line, so the new line goes in just
      // before that header, after any blank lines of the section.
      if (inside && !has_line) out.push_back(added);
      inside = t == header;
      has_line = false;
      out.push_back(line);
      continue;
    }
    if (inside && key_of(t) == "mcp_bundles") {
      has_line = true;
      auto bundles = parse_toml_string_array(list_value(line));
      if (std::find(bundles.begin(), bundles.end(), bundle) == bundles.end()) bundles.emplace_back(bundle);
      out.push_back("mcp_bundles = " + toml_string_list(bundles));
      continue;
    }
    out.push_back(line);
  }
  // The last section is closed by no header, so the same check is needed once more after the loop.
  if (inside && !has_line) out.push_back(added);
  return joined(out);
}

std::vector<std::string> list_enabled_agents(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> agent;  // the open section's alias when it is an agent's
  bool enabled = true;
  // Decides when the section ends, because its `enabled` line may stand anywhere in it. It then
  // resets the state, so one agent's false does not carry over to the next; an alias seen before
  // is not added again.
  auto close = [&] {
    if (agent && enabled && std::find(out.begin(), out.end(), *agent) == out.end()) out.push_back(*agent);
    agent.reset();
    enabled = true;
  };
  for (std::string_view raw : core::split_lines(text)) {
    std::string_view t = core::trim(raw);
    if (t.starts_with("[")) {
      close();
      constexpr std::string_view kOpen = "[agents.";
      // Asks for at least one character of alias: "[agents.]" has 9 characters and fails,
      // "[agents.a]" has 10 and gives "a".
      if (t.starts_with(kOpen) && t.size() > kOpen.size() + 1 && t.back() == ']') {
        std::string_view alias = t.substr(kOpen.size(), t.size() - kOpen.size() - 1);
        // A dot means a subsection such as [agents.a.tools], which is not an agent. It has already
        // closed the section above it, so an `enabled` key inside it does not affect agent a.
        if (alias.find('.') == std::string_view::npos && alias.find('"') == std::string_view::npos)
          agent = std::string(alias);
      }
      continue;
    }
    if (agent && key_of(t) == "enabled") {
      auto eq = t.find('=');
      // An agent is enabled unless the value is exactly false, so a missing line or any other
      // value leaves it enabled.
      enabled = !(eq != std::string_view::npos && core::trim(t.substr(eq + 1)) == "false");
    }
  }
  // The last section has no header after it to close it.
  close();
  return out;
}

// Drops the same line ranges as replace_mcp_server_entry but appends nothing. A name that does not
// occur removes no line.
std::string remove_mcp_server_entries(std::string_view text, std::string_view name) {
  const auto lines = lines_of(text);
  std::vector<bool> dropped(lines.size(), false);
  for (const auto& entry : parse_mcp_server_entries(text)) {
    if (entry.name != name) continue;
    for (std::size_t i = entry.header_line; i < entry.end_line; ++i) dropped[i] = true;
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!dropped[i]) kept.push_back(lines[i]);
  }
  return joined(kept);
}

std::string remove_agent_mcp_bundle(std::string_view text, std::string_view alias, std::string_view bundle) {
  auto lines = lines_of(text);
  for_each_key_line(lines, agent_header(alias), "mcp_bundles", [&](std::string& line) {
    auto bundles = parse_toml_string_array(list_value(line));
    // Erases repeated occurrences too. When the last bundle goes, the line stays as mcp_bundles =
    // [], and an agent without the line gets none.
    std::erase(bundles, std::string(bundle));
    line = "mcp_bundles = " + toml_string_list(bundles);
  });
  return joined(lines);
}

std::string strip_agent_prefix(std::string_view alias) {
  // Both prefixes are 9 characters long, which is why one substr serves for either. Only one
  // prefix is removed, and an alias that is just the prefix becomes empty.
  if (alias.size() >= 9 && (alias.starts_with("ostrelai/") || alias.starts_with("harrowen/"))) {
    return std::string(alias.substr(9));
  }
  return std::string(alias);
}

// The groups pick out names and need not add up to the total: a name that fits neither is only
// counted.
ToolVisibility tool_visibility(const std::vector<std::string>& names, std::size_t baseline) {
  ToolVisibility v;
  v.baseline = baseline;
  v.total = names.size();
  for (const auto& n : names) {
    if (n.size() >= 8 && n.starts_with("chrome__")) v.chrome.push_back(n);
    if (n == "mcp_resources" || n == "mcp_prompts") v.meta.push_back(n);
  }
  // Sorted so the result does not depend on the order in which the names came.
  std::sort(v.chrome.begin(), v.chrome.end());
  std::sort(v.meta.begin(), v.meta.end());
  // The sizes are unsigned, so a plain subtraction would wrap to a huge number. With a baseline of
  // 10, 12 names give 2 added and 8 names give 0.
  v.added = v.total > baseline ? v.total - baseline : 0;
  return v;
}

namespace {

// Pairs each JSON key with its member; a new member of ToolVisibility appears in the JSON only
// once it has a row here.
constexpr core::JsonRecord kToolVisibilityJson{
    core::Field{"baseline", &ToolVisibility::baseline}, core::Field{"total", &ToolVisibility::total},
    core::Field{"chrome", &ToolVisibility::chrome},     core::Field{"meta", &ToolVisibility::meta},
    core::Field{"added", &ToolVisibility::added},
};

}  // namespace

core::OrderedJson tool_visibility_json(const ToolVisibility& v) { return kToolVisibilityJson.of(v); }

// Only a body that does not parse is an error. Valid JSON of another shape, such as a bare array
// or an object without a `tools` array, gives an empty list.
std::expected<std::vector<std::string>, std::string> tool_names_of(std::string_view body) {
  OSTREL_TRY(parsed, core::parse_json_described(body));
  std::vector<std::string> names;
  if (parsed->is_object()) {
    auto tools = parsed->find("tools");
    if (tools != parsed->end() && tools->is_array()) {
      for (const auto& t : *tools) {
        // Items that are not objects, or whose name is missing or not a string, are skipped
        // without affecting the rest.
        if (!t.is_object()) continue;
        auto n = t.find("name");
        if (n != t.end() && n->is_string()) names.push_back(n->get<std::string>());
      }
    }
  }
  // Duplicates are kept, so they still count in a total taken from this list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrel::mcp
