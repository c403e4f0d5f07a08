#include "brindlex/config/preflight.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

// Sorted, so the lookup can be a binary search.
constexpr std::array<std::string_view, 88> kKnownTables = {
    "a2a",
    "acp",
    "agents",
    "backup",
    "browser",
    "browser_delegate",
    "channels",
    "claude_code",
    "claude_code_runner",
    "cloud_ops",
    "codex_cli",
    "composio",
    "conversational_ai",
    "cost",
    "cron",
    "data_retention",
    "decision_models",
    "delegate",
    "embedding_routes",
    "enroll",
    "escalation",
    "eval",
    "file_download",
    "file_upload",
    "file_upload_bundle",
    "gateway",
    "gemini_cli",
    "google_workspace",
    "hardware",
    "heartbeat",
    "hooks",
    "http_request",
    "image_gen",
    "jira",
    "knowledge",
    "knowledge_bundles",
    "link_enricher",
    "linkedin",
    "locale",
    "mcp",
    "mcp_bundles",
    "media_pipeline",
    "memory",
    "microsoft365",
    "model_routes",
    "multimodal",
    "nodes",
    "notion",
    "observability",
    "oidc",
    "onboard_state",
    "opencode_cli",
    "pacing",
    "peer_groups",
    "peripherals",
    "permission_profiles",
    "pipeline",
    "plugins",
    "project_intel",
    "providers",
    "proxy",
    "query_classification",
    "relay",
    "reliability",
    "risk_profiles",
    "rpc",
    "runtime",
    "runtime_profiles",
    "scheduler",
    "secrets",
    "security",
    "security_ops",
    "shell_tool",
    "skill_bundles",
    "skills",
    "sop",
    "storage",
    "text_browser",
    "tools",
    "transcription",
    "trust",
    "tts",
    "tunnel",
    "users",
    "verifiable_intent",
    "web_fetch",
    "web_search",
    "wss",
};
static_assert(std::is_sorted(kKnownTables.begin(), kKnownTables.end()));

// Follows the strings of a TOML line a character at a time.
class StringTracker {
 public:
  // Takes the next character: true when it belongs to a string, its quotes included.
  bool in_string(char c) {
    if (quote_ == 0) {
      if (c != '"' && c != '\'') return false;
      quote_ = c;
      return true;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == quote_) {
      quote_ = 0;
    }
    return true;
  }

 private:
  char quote_ = 0;
  bool escaped_ = false;
};

// The line with its comment dropped: a '#' outside a string ends it.
std::string strip_comment(std::string_view line) {
  std::string out;
  StringTracker strings;
  for (char c : line) {
    if (!strings.in_string(c) && c == '#') break;
    out += c;
  }
  return out;
}

bool odd_double_quotes(std::string_view value) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      ++count;
    }
  }
  return count % 2 == 1;
}

// "数组（`[`）" or "内联表（`{`）" when the value leaves one open.
std::optional<std::string_view> unclosed_bracket(std::string_view value) {
  int arrays = 0;
  int tables = 0;
  StringTracker strings;
  for (char c : value) {
    if (strings.in_string(c)) continue;
    switch (c) {
      case '[': ++arrays; break;
      case ']': --arrays; break;
      case '{': ++tables; break;
      case '}': --tables; break;
      default: break;
    }
  }
  if (arrays >= 1) return "数组（`[`）";
  if (tables >= 1) return "内联表（`{`）";
  return std::nullopt;
}

}  // namespace

bool is_known_top_level_table(std::string_view name) {
  return std::binary_search(kKnownTables.begin(), kKnownTables.end(), name);
}

std::vector<PreflightProblem> preflight_lint(std::string_view text) {
  std::vector<PreflightProblem> problems;
  bool in_table = false;
  bool version_seen = false;
  std::uint32_t number = 0;
  auto add = [&](std::string context, std::string message) {
    problems.push_back(PreflightProblem{number, std::move(context), std::move(message)});
  };

  for (std::string_view raw : core::split_lines(text)) {
    ++number;
    std::string stripped = strip_comment(raw);
    std::string line(core::trim(stripped));
    if (line.empty()) continue;

    if (line.front() == '[') {
      in_table = true;
      const bool array_table = line.starts_with("[[");
      const std::size_t open = array_table ? 2 : 1;
      const std::size_t close = line.find(array_table ? "]]" : "]", open);
      if (close == std::string::npos) {
        add(line, array_table ? "section 头没有闭合（缺少 `]]`）" : "section 头没有闭合（缺少 `]`）");
        continue;
      }
      std::string name(core::trim(std::string_view(line).substr(open, close - open)));
      // The closing marker is as long as the opening one.
      std::string rest(core::trim(std::string_view(line).substr(close + open)));
      if (name.empty()) {
        add(line, "section 名为空");
        continue;
      }
      std::string context = fmt::format("[{}]", name);
      if (!rest.empty()) add(context, fmt::format("section 头后面有多余内容：{}", rest));
      std::string_view top = std::string_view(name).substr(0, name.find('.'));
      if (!is_known_top_level_table(top)) {
        add(context, fmt::format("未知 section（`{}` 不在已知的顶层表里）", top));
      }
      continue;
    }

    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      add(line, "既不是 section 也不是 `key = value`");
      continue;
    }
    std::string key(core::trim(std::string_view(line).substr(0, eq)));
    std::string value(core::trim(std::string_view(line).substr(eq + 1)));
    if (odd_double_quotes(value)) add(key, "字符串没有闭合（引号数为奇数）");
    if (auto what = unclosed_bracket(value)) add(key, fmt::format("{}没有闭合", *what));
    if (in_table) continue;

    if (key != "schema_version") {
      add(key, "未知顶层字段（section 之外只允许 schema_version）");
      continue;
    }
    version_seen = true;
    auto version = core::parse_i64(value);
    if (!version) {
      add("schema_version", fmt::format("schema_version 不是整数：{}", value));
    } else if (*version < 1 || *version > kMaxSchemaVersion) {
      add("schema_version", fmt::format("schema_version = {} 超出支持范围（1..={}）", *version, kMaxSchemaVersion));
    }
  }

  if (!version_seen && !core::trim(text).empty()) {
    problems.push_back(PreflightProblem{1, "schema_version", "缺少 schema_version（文件被截断？）"});
  }
  return problems;
}

}  // namespace ostrel::brindlex
