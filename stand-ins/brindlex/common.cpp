#include "common.h"

#include "common/json_depth.h"
#include "core/json.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>

namespace brindlex {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Warn)};

struct Parts {
  std::tm tm{};
  long long micros = 0;
};

Parts utc_parts(SystemTime t, long long shift_secs = 0) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1'000'000;
  long long rem = us % 1'000'000;
  if (rem < 0) {
    rem += 1'000'000;
    --secs;
  }
  std::time_t s = static_cast<std::time_t>(secs + shift_secs);
  Parts p;
  ::gmtime_r(&s, &p.tm);
  p.micros = rem;
  return p;
}

std::string ymd_hms(const std::tm& tm, const char* date_sep, const char* mid, const char* time_sep) {
  return fmt::format("{:04}{}{:02}{}{:02}{}{:02}{}{:02}{}{:02}", tm.tm_year + 1900, date_sep, tm.tm_mon + 1, date_sep,
                     tm.tm_mday, mid, tm.tm_hour, time_sep, tm.tm_min, time_sep, tm.tm_sec);
}

constexpr std::array<std::string_view, 88> kTopLevel = {"a2a",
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
                                                        "wss"};

}  // namespace

std::string utc_millis(SystemTime t) {
  Parts p = utc_parts(t);
  return fmt::format("{}.{:03}Z", ymd_hms(p.tm, "-", "T", ":"), p.micros / 1000);
}

std::string utc_micros(SystemTime t) {
  Parts p = utc_parts(t);
  return fmt::format("{}.{:06}Z", ymd_hms(p.tm, "-", "T", ":"), p.micros);
}

std::string compact_utc_stamp(SystemTime t) {
  Parts p = utc_parts(t);
  return fmt::format("{}{:03}Z", ymd_hms(p.tm, "", "T", ""), p.micros / 1000);
}

// In the machine's own time zone (TZ, else /etc/localtime), as its owner reads a clock.
std::string preamble_datetime(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return ymd_hms(local, "-", " ", ":") + fmt::format(" {}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

bool parse_log_level(std::string_view text, LogLevel& out) {
  static constexpr std::array<std::string_view, 5> names = {"error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (text == names[i]) {
      out = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

void set_log_level(LogLevel level) { g_level = static_cast<int>(level); }

void log_line(LogLevel level, std::string_view text, bool always) {
  if (!always && static_cast<int>(level) > g_level.load()) return;
  static constexpr std::array<std::string_view, 5> names = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line = fmt::format("{} {} brindlex: {}\n", now_utc(), names[static_cast<int>(level)], text);
  // One write per line so lines of parallel writers (MCP children share the fd) never mix.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string fingerprint(std::string_view token) {
  std::string_view rest = token;
  if (rest.starts_with("bq_")) rest.remove_prefix(3);
  return fmt::format("{}…({})", rest.substr(0, 4), token.size());
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_known_top_level(std::string_view name) {
  return std::find(kTopLevel.begin(), kTopLevel.end(), name) != kTopLevel.end();
}

std::vector<std::string> default_families() {
  return {"minimax", "openai", "anthropic", "dashscope", "deepseek", "moonshot", "zhipu", "qwen", "ollama", "custom"};
}

std::optional<nlohmann::json> parse_outside_json(std::string_view text) {
  if (standin::json_depth(text) > standin::kMaxJsonDepth) return std::nullopt;
  return ostrel::core::parse_json(text);
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool is_gateway_token_shape(std::string_view token) {
  if (!token.starts_with("bq_") || token.size() != 67) return false;
  return std::all_of(token.begin() + 3, token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace brindlex
