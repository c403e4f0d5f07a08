/*
 * Reads, edits and checks one alias's [risk_profiles.<alias>] table in the text of config.toml,
 * line by line, and compares it with the daemon's values. A save runs apply_risk_patch, which sets
 * one key after another through upsert_profile_key, and then verify_risk_patch on the written
 * text. Those two must agree on each key and value, so a change to one needs its counterpart in
 * the other. read_risk_profile turns the table into the view shared by the page, the verification
 * and the live comparison.
 */
#include "risk/risk.h"

#include "core/json_fields.h"
#include "core/paths.h"
#include "core/toml.h"

#include "core/strict_json.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ostrel::risk {

namespace {

// Written by the controlled levels and compared as text when the result is verified, so both sides
// have to use this one constant.
const std::string kFactoryForbiddenPaths = core::forbidden_paths_json();
constexpr std::string_view kAllCommands = R"(["*"])";

struct LevelInfo {
  std::string_view id, label, behavior;
};
// Ordered from the strictest level to the most open, which is also the order the page receives.
// cmd_risk_profile_save holds its own list of the ids, so a new level has to be added there as
// well.
constexpr std::array<LevelInfo, 3> kLevels = {{
    {"readonly", "只读",
     "只能读：shell/file_write 都在执行时被拒（Command not allowed / autonomy is read-only），不弹审批"},
    {"supervised", "需审批（推荐）", "中高风险动作弹审批：批准后执行，拒绝后返回 Denied by user."},
    {"full", "完全放行", "不弹审批，直接执行，不再逐条询问"},
}};

// An empty text, which verify_risk_patch passes for an absent key, counts as false.
bool toml_true(std::string_view value) {
  auto t = core::trim(value);
  return t == "true" || t == "True" || t == "TRUE";
}

// Each line gets a newline, the last one too, so a text that ended without one gains it.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Splits at the first equals sign, so one inside the value does no harm: a = "b=c" gives a. A line
// without the sign gives an empty key.
std::string key_of(std::string_view trimmed) {
  auto eq = trimmed.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(core::trim(trimmed.substr(0, eq)));
}

// The replace handler turns invalid UTF-8 into a replacement character where dump would otherwise
// throw. That matters for a rejected alias, which can hold arbitrary bytes when it is put into the
// error text.
std::string json_quoted(std::string_view text) {
  return core::Json(std::string(text)).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// Drops every `key` line of the alias's table.
std::string drop_profile_key(std::string_view text, std::string_view alias, std::string_view key) {
  const std::string header = fmt::format("[risk_profiles.{}]", alias);
  std::vector<std::string> out;
  bool inside = false;
  for (std::string_view line : core::split_lines(text)) {
    std::string_view t = core::trim(line);
    // The header has to match in full, so a sub-table such as [risk_profiles.main.extra] ends the
    // table of main.
    if (t.starts_with("["))
      inside = t == header;
    else if (inside && t.find('=') != std::string_view::npos && key_of(t) == key)
      continue;
    out.emplace_back(line);
  }
  return join_lines(out);
}

}  // namespace

core::OrderedJson risk_error_json(const RiskError& error) { return core::kind_message_json(error.kind, error.message); }

// The alias goes unquoted into the table header, so only characters that TOML allows in a bare key
// pass. A dot or a bracket would name a different table: bot-1 is accepted, a.b is refused. The
// length is 1 to 64 bytes.
std::expected<void, RiskError> validate_agent_alias(std::string_view alias) {
  const bool ok = !alias.empty() && alias.size() <= 64 && std::all_of(alias.begin(), alias.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (ok) return {};
  return std::unexpected(RiskError{
      "risk-io", fmt::format("读写配置失败：机器人标识不合法：{}（只允许字母、数字、- 和 _；含中文的标识暂不支持）",
                             json_quoted(alias))});
}

std::optional<std::string> profile_table_value(std::string_view text, std::string_view alias, std::string_view key) {
  const std::string header = fmt::format("[risk_profiles.{}]", alias);
  bool inside = false;
  for (std::string_view line : core::split_lines(text)) {
    std::string_view t = core::trim(line);
    if (t.starts_with("[")) {
      // The next header ends the search, so a key of the same name in a later table is not
      // mistaken for this alias's.
      if (inside) return std::nullopt;
      inside = t == header;
      continue;
    }
    if (!inside) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // The value keeps its quotes: for level = "full" the result is "full" with them, and the
    // callers strip or parse it.
    if (core::trim(t.substr(0, eq)) == key) return std::string(core::trim(t.substr(eq + 1)));
  }
  return std::nullopt;
}

// A one-line TOML array of double-quoted strings is also valid JSON, so the JSON parser can read
// it: ["shell", "file_write"] gives two names. The verification relies on this, since what
// core::toml_string_list writes must come back here as the same list.
std::vector<std::string> parse_tool_list(std::string_view value_text) {
  auto parsed = core::parse_strict_json(core::trim(value_text));
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

RiskProfileView read_risk_profile(std::string_view text, std::string_view alias) {
  RiskProfileView view;
  view.alias = std::string(alias);
  auto level = profile_table_value(text, alias, "level");
  if (auto v = profile_table_value(text, alias, "allowed_tools")) view.allowed_tools = parse_tool_list(*v);
  if (auto v = profile_table_value(text, alias, "excluded_tools")) view.excluded_tools = parse_tool_list(*v);
  if (auto v = profile_table_value(text, alias, "deny_all_tools")) view.denied_all = toml_true(*v);
  // Depends on the level key alone: a table that has tool lists but no level still counts as not
  // set, though its lists are filled in.
  view.missing = !level;
  // An empty allowed list means no limit, unless deny-all is on. With two allowed tools and
  // deny-all off, the label names the number 2.
  view.unrestricted = view.allowed_tools.empty() && !view.denied_all;
  view.allowlist_label = view.unrestricted ? std::string("不限制（全部允许）")
                                           : fmt::format("仅允许 {} 个工具 + 所有 MCP 工具", view.allowed_tools.size());
  if (!level) {
    view.level_behavior = "这个机器人还没有设置权限（未设置），不是「需审批」";
    return view;
  }
  // The raw value still carries its quotes, and the ids in kLevels have none.
  std::string_view l = *level;
  while (!l.empty() && l.front() == '"') l.remove_prefix(1);
  while (!l.empty() && l.back() == '"') l.remove_suffix(1);
  for (const auto& info : kLevels) {
    if (l == info.id) {
      view.level = std::string(info.id);
      view.level_behavior = std::string(info.behavior);
      return view;
    }
  }
  // A word outside the table is shown as supervised with a behaviour text that calls it unknown,
  // so a view that is not missing carries one of the three ids.
  view.level = "supervised";
  view.level_behavior = "未知档位";
  return view;
}

// level, allowedTools, deniedAll and excludedTools are also the names read_patch expects in an
// object, so a rename has to be made in both places.
core::OrderedJson risk_profile_view_json(const RiskProfileView& v) {
  core::OrderedJson out = core::OrderedJson::object();
  out["alias"] = v.alias;
  out["level"] = v.level;
  out["allowedTools"] = v.allowed_tools;
  out["deniedAll"] = v.denied_all;
  out["excludedTools"] = v.excluded_tools;
  out["missing"] = v.missing;
  out["unrestricted"] = v.unrestricted;
  out["levelBehavior"] = v.level_behavior;
  out["allowlistLabel"] = v.allowlist_label;
  return out;
}

std::vector<std::string> live_profile_differences(const RiskProfileView& view, const core::Json& live_profile) {
  // None marks a value of the wrong type and is unequal to every list, the empty one included. An
  // absent or null key gives an empty list, which matches an empty list in the file.
  auto live_list = [&](std::string_view key) -> std::optional<std::vector<std::string>> {
    auto it = live_profile.find(key);
    if (it == live_profile.end() || it->is_null()) return std::vector<std::string>{};
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *it) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  auto shown = [&](std::string_view key) {
    auto it = live_profile.find(key);
    return it == live_profile.end() ? std::string("None") : core::to_compact(*it);
  };
  std::vector<std::string> out;
  auto compare_list = [&](std::string_view key, const std::vector<std::string>& file) {
    // The order of the names counts: ["a", "b"] in the file against ["b", "a"] in the daemon is
    // reported as a difference.
    if (live_list(key) != file)
      out.push_back(fmt::format("{} 文件={} 网关={}", key, core::toml_string_list(file), shown(key)));
  };
  compare_list("allowed_tools", view.allowed_tools);
  auto deny = live_profile.find("deny_all_tools");
  const bool absent = deny == live_profile.end() || deny->is_null();
  // An absent or null switch agrees with false in the file. A present one must be a boolean of the
  // same value, so the string "true" is a difference.
  if (!(absent ? !view.denied_all : deny->is_boolean() && deny->get<bool>() == view.denied_all))
    out.push_back(fmt::format("deny_all_tools 文件={} 网关={}", view.denied_all, shown("deny_all_tools")));
  compare_list("excluded_tools", view.excluded_tools);
  return out;
}

// pending can become true only when both levels are known. Without a level in the file, or without
// a live one, it stays false and the note gives the reason; file_level is empty in the first case.
RiskLiveStatus risk_live_status(const RiskProfileView& view, const std::optional<std::string>& live) {
  RiskLiveStatus s;
  s.live_level = live;
  if (view.missing) {
    s.note = "这个机器人还没有权限档（未设置）：保存一次才会有 level";
    return s;
  }
  s.file_level = view.level;
  if (!live) {
    s.note = "运行时未启动，无法判断是否有未生效的改动";
    return s;
  }
  s.pending = *live != view.level;
  s.note = s.pending ? "有未生效的改动：保存后需要重启 AI 运行时才会生效" : "已与运行中的网关一致";
  return s;
}

core::OrderedJson risk_live_status_json(const RiskLiveStatus& s) {
  core::OrderedJson out = core::OrderedJson::object();
  out["liveLevel"] = core::or_null(s.live_level);
  out["fileLevel"] = s.file_level;
  out["pending"] = s.pending;
  out["note"] = s.note;
  return out;
}

// Sets one key and keeps the lines that do not concern it, comments included. The key's first line
// in the table is replaced where it stands; a table without the key gets it at its end; a text
// without the table gets a new one at the end.
std::string upsert_profile_key(std::string_view text, std::string_view alias, std::string_view key,
                               std::string_view value_text) {
  const std::string header = fmt::format("[risk_profiles.{}]", alias);
  const std::string key_line = fmt::format("{} = {}", key, value_text);
  std::vector<std::string> out;
  bool inside = false, seen = false, written = false;
  for (std::string_view line : core::split_lines(text)) {
    std::string_view t = core::trim(line);
    if (t.starts_with("[")) {
      // Meeting the next header is the last chance to add the key to the table being left. Blank
      // lines above that header stay in front of the added line.
      if (inside && !written) {
        out.push_back(key_line);
        written = true;
      }
      inside = t == header;
      if (inside) seen = true;
      out.emplace_back(line);
      continue;
    }
    if (inside && t.find('=') != std::string_view::npos && key_of(t) == key) {
      if (!written) {
        out.push_back(key_line);
        written = true;
      }
      // Further lines with the same key are dropped, because TOML does not allow a key twice in
      // one table.
      continue;
    }
    out.emplace_back(line);
  }
  // Covers a table that runs to the end of the text, where no further header triggers the
  // insertion above.
  if (inside && !written) out.push_back(key_line);
  std::string result = join_lines(out);
  // The first key set for a new alias creates its table, and the calls that follow find the header
  // and add to it.
  if (!seen) result += fmt::format("\n{}\n{}\n", header, key_line);
  return result;
}

std::string apply_risk_patch(std::string_view text, std::string_view alias, const RiskPatch& patch) {
  const bool full = patch.level == "full";
  std::string t(text);
  t = upsert_profile_key(t, alias, "level", json_quoted(patch.level));
  t = upsert_profile_key(t, alias, "allowed_tools", core::toml_string_list(patch.allowed_tools));
  t = upsert_profile_key(t, alias, "deny_all_tools", patch.denied_all ? "true" : "false");
  t = upsert_profile_key(t, alias, "excluded_tools", core::toml_string_list(patch.excluded_tools));
  // Both path keys are written for each level. Going from full back to readonly therefore restores
  // the default list and the workspace limit, where [] and false would otherwise remain.
  t = upsert_profile_key(t, alias, "forbidden_paths", full ? std::string_view("[]") : kFactoryForbiddenPaths);
  t = upsert_profile_key(t, alias, "workspace_only", full ? "false" : "true");
  // The full level ends here and leaves the two approval switches as they are; verify_risk_patch
  // does not look at them for that level either.
  if (full) {
    t = upsert_profile_key(t, alias, "allowed_commands", kAllCommands);
    return t;
  }
  // An absent key is an empty optional and does not equal the wildcard, so a table without a
  // command list is left alone.
  if (profile_table_value(t, alias, "allowed_commands") == kAllCommands) {
    // A controlled level keeps a real command list but never the wildcard.
    t = drop_profile_key(t, alias, "allowed_commands");
  }
  // Every agent starts on the full default, whose two approval switches tell the daemon to
  // ask for nothing; left in place they would make a controlled level run medium-risk
  // commands unasked. Blocking high risk would refuse what the level says it asks for.
  t = upsert_profile_key(t, alias, "block_high_risk_commands", "false");
  t = upsert_profile_key(t, alias, "require_approval_for_medium_risk", "true");
  return t;
}

// Collects the differences without stopping at the first, so one message can name them all.
// rewrite_config renames the temporary file only when the list is empty.
std::vector<std::string> verify_risk_patch(std::string_view text, std::string_view alias, const RiskPatch& patch) {
  std::vector<std::string> diffs;
  const RiskProfileView back = read_risk_profile(text, alias);
  if (back.level != patch.level) diffs.push_back(fmt::format("level {} != {}", back.level, patch.level));
  if (back.allowed_tools != patch.allowed_tools) diffs.push_back("allowed_tools");
  if (back.denied_all != patch.denied_all) diffs.push_back("deny_all_tools");
  if (back.excluded_tools != patch.excluded_tools) diffs.push_back("excluded_tools");
  const bool full = patch.level == "full";
  const auto commands = profile_table_value(text, alias, "allowed_commands");
  // An absent command list differs from the wildcard, so it fails the full level here and passes
  // the controlled levels' test below.
  if (full && commands != kAllCommands) {
    diffs.push_back(fmt::format("allowed_commands 应为 {}，实际 {}", kAllCommands,
                                commands ? fmt::format("Some({})", json_quoted(*commands)) : std::string("None")));
  }
  if (!full && commands == kAllCommands) diffs.push_back("allowed_commands 不该留着通配");
  // An absent forbidden_paths becomes an empty text and fails the full level's test for []. An
  // absent workspace_only counts as not true, which suits full and fails a controlled level.
  const std::string paths = profile_table_value(text, alias, "forbidden_paths").value_or("");
  const std::string workspace = profile_table_value(text, alias, "workspace_only").value_or("");
  if (full && (core::trim(paths) != "[]" || toml_true(workspace))) {
    diffs.push_back(fmt::format("完全放行的路径应为空黑名单且不限工作区，实际 forbidden_paths={} workspace_only={}",
                                json_quoted(paths), json_quoted(workspace)));
  }
  if (!full && (core::trim(paths) != kFactoryForbiddenPaths || !toml_true(workspace))) {
    diffs.push_back(fmt::format("受控档位的路径应恢复出厂边界，实际 forbidden_paths={} workspace_only={}",
                                json_quoted(paths), json_quoted(workspace)));
  }
  const std::string block = profile_table_value(text, alias, "block_high_risk_commands").value_or("");
  const std::string medium = profile_table_value(text, alias, "require_approval_for_medium_risk").value_or("");
  // Both switches must be written out for a controlled level: an absent block_high_risk_commands
  // is an empty text, not false, and is reported.
  if (!full && (core::trim(block) != "false" || !toml_true(medium))) {
    diffs.push_back(
        fmt::format("受控档位应中高风险都弹审批，实际 block_high_risk_commands={} require_approval_for_medium_risk={}",
                    json_quoted(block), json_quoted(medium)));
  }
  return diffs;
}

core::OrderedJson risk_levels_json() {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& info : kLevels) {
    core::OrderedJson l = core::OrderedJson::object();
    l["id"] = info.id;
    l["label"] = info.label;
    l["behavior"] = info.behavior;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace ostrel::risk
