#include "sysperm/internal.h"

#include "core/fs.h"
#include "core/json_record.h"
#include "core/process.h"
#include "core/strict_json.h"
#include "core/text.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ostrel::sysperm {

namespace {

constexpr std::string_view kOpenAgain = "请退出后从桌面图标重新打开Ostrel。";

std::filesystem::path state_path() { return sysperm_data_dir() / "sysperm-state.json"; }

std::optional<std::int64_t> optional_int(const core::Json& doc, const char* key, bool& bad) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) {
    bad = true;
    return std::nullopt;
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

// The expiry a failed revoke was tried for, and why it failed: the status raises the
// password dialog for one expired grant only once per run.
struct ExpiryAttempt {
  std::mutex mutex;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> error;
};
ExpiryAttempt& expiry_attempt() {
  static ExpiryAttempt a;
  return a;
}

std::string still_in_force(std::string_view error) {
  return fmt::format("授权已到期，但自动撤销没有完成：{}（免密 root 仍然有效，请撤销全部授权）", error);
}

// The expired grant is revoked; the status's message says how that went.
std::string expire(const StateFile& state, const std::string& user) {
  ExpiryAttempt& attempt = expiry_attempt();
  std::lock_guard lock(attempt.mutex);
  if (attempt.expires_at == state.expires_at && attempt.error) return still_in_force(*attempt.error);
  attempt.expires_at = state.expires_at;
  attempt.error.reset();
  auto revoked = revoke_privileged();
  if (revoked || !sudoers_installed()) {
    remove_state();
    audit_log("REVOKE_EXPIRED",
              fmt::format("user={} 到期自动撤销（到期时间 {}）", user, format_local_time(*state.expires_at)));
    return "授权已到期，已自动撤销";
  }
  // The drop-in is still in force: the state stays, so the page keeps offering the revoke.
  attempt.error = revoked.error();
  audit_log("REVOKE_FAILED", fmt::format("user={} 到期自动撤销失败 err={}", user, revoked.error()));
  return still_in_force(revoked.error());
}

}  // namespace

namespace {

constexpr core::JsonRecord kStateFileJson{
    core::Field{"scopes", &StateFile::scopes},
    core::Field{"allow_all", &StateFile::allow_all},
    core::Field{"expires_at", &StateFile::expires_at},
    core::Field{"granted_at", &StateFile::granted_at},
};

constexpr core::JsonRecord kStatusJson{
    core::Field{"granted", &SyspermStatus::granted},
    core::Field{"installed", &SyspermStatus::installed},
    core::Field{"scopes", &SyspermStatus::scopes},
    core::Field{"allow_all", &SyspermStatus::allow_all},
    core::Field{"expires_at", &SyspermStatus::expires_at},
    core::Field{"granted_at", &SyspermStatus::granted_at},
    core::Field{"platform", [](const SyspermStatus&) { return "linux"; }},
    core::Field{"username", &SyspermStatus::username},
    core::Field{"needs_grant", [](const SyspermStatus& s) { return !s.granted; }},
    core::Field{"message", &SyspermStatus::message},
    core::Field{"can_prompt", &SyspermStatus::can_prompt},
    core::Field{"prompt_blocked_reason", &SyspermStatus::prompt_blocked_reason},
};

}  // namespace

std::string serialize_state(const StateFile& state) { return core::to_pretty(kStateFileJson.of(state)); }

std::optional<StateFile> parse_state(std::string_view text) {
  auto parsed = core::parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& doc = *parsed;
  auto scopes = doc.find("scopes");
  auto allow_all = doc.find("allow_all");
  if (scopes == doc.end() || !scopes->is_array() || allow_all == doc.end() || !allow_all->is_boolean())
    return std::nullopt;
  StateFile state;
  for (const core::Json& s : *scopes) {
    if (!s.is_string()) return std::nullopt;
    state.scopes.push_back(s.get<std::string>());
  }
  state.allow_all = allow_all->get<bool>();
  bool bad = false;
  state.expires_at = optional_int(doc, "expires_at", bad);
  state.granted_at = optional_int(doc, "granted_at", bad);
  if (bad) return std::nullopt;
  return state;
}

std::optional<StateFile> read_state() {
  auto text = core::read_file(state_path());
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return parse_state(*text);
}

void remove_state() {
  std::error_code ec;
  std::filesystem::remove(state_path(), ec);
}

std::expected<void, std::string> write_state(const StateFile& state) {
  const std::filesystem::path dir = sysperm_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败 {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  core::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = core::write_file_atomic(state_path(), serialize_state(state), options);
  if (!written) {
    if (written.error().step == core::AtomicWriteError::Step::Rename) {
      return std::unexpected(fmt::format("落盘失败: {}", written.error().error.message()));
    }
    return std::unexpected(fmt::format("写临时文件失败: {}", written.error().error.message()));
  }
  return {};
}

bool sudoers_installed() {
  struct stat st{};
  return ::stat(dropin_path().c_str(), &st) == 0;
}

void forget_expiry_attempt() {
  ExpiryAttempt& attempt = expiry_attempt();
  std::lock_guard lock(attempt.mutex);
  attempt.expires_at.reset();
  attempt.error.reset();
}

bool valid_username(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> resolve_username() {
  // The account this process really runs as; USER is the caller's to set and may name
  // anyone (or "ALL").
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16'384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_name == nullptr) {
    return std::nullopt;
  }
  std::string name = pw.pw_name;
  if (!valid_username(name)) return std::nullopt;
  return name;
}

std::string format_local_time(std::int64_t seconds) {
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[64];
  if (::localtime_r(&t, &tm) == nullptr) return fmt::format("@{}", seconds);
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  if (n == 0) return fmt::format("@{}", seconds);
  return std::string(buf, n);
}

std::optional<std::string> session_id_from_cgroup(std::string_view cgroup) {
  for (std::string_view line : core::split_lines(cgroup)) {
    auto at = line.find("session-");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 8);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits != 0) return std::string(rest.substr(0, digits));
  }
  return std::nullopt;
}

PromptCheck decide_prompt(std::string_view session_id, std::string_view loginctl_output) {
  std::string type, remote, klass;
  const std::string text = core::utf8_lossy(loginctl_output);
  for (std::string_view line : core::split_lines(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::trim(line.substr(0, eq));
    std::string value(core::trim(line.substr(eq + 1)));
    if (key == "Type")
      type = value;
    else if (key == "Remote")
      remote = value;
    else if (key == "Class")
      klass = value;
  }
  if (remote == "yes") {
    return {false, fmt::format("Ostrel当前是从 SSH / 终端启动的，没有图形会话，无法弹出系统密码框。\n{}", kOpenAgain)};
  }
  if (type != "x11" && type != "wayland") {
    return {false, fmt::format("Ostrel当前运行在非图形会话（会话 {} 类型为「{}」），无法弹出系统密码框。\n{}",
                               session_id, type.empty() ? "未知" : type, kOpenAgain)};
  }
  if (!klass.empty() && klass != "user") {
    return {false, fmt::format("当前会话（{}）不支持弹出系统密码框，请从桌面图标重新打开Ostrel。", session_id)};
  }
  return {};
}

PromptCheck session_check() {
  auto cgroup = core::read_file("/proc/self/cgroup");
  if (!cgroup) return {};
  auto id = session_id_from_cgroup(*cgroup);
  if (!id) return {};
  core::SpawnSpec spec;
  spec.argv = {"loginctl", "show-session", *id, "-p", "Type", "-p", "Remote", "-p", "Class"};
  core::CaptureOptions options;
  options.timeout = std::chrono::seconds(10);
  auto run = core::run_capture(std::move(spec), options);
  if (!run) return {};
  return decide_prompt(*id, run->out);
}

SyspermStatus compute_status() {
  SyspermStatus status;
  status.username = resolve_username().value_or("");
  status.installed = sudoers_installed();
  const auto state = read_state();
  const std::int64_t now = now_seconds();
  if (state) {
    status.expires_at = state->expires_at;
    status.granted_at = state->granted_at;
  }
  const bool holds_grant = state && (!state->scopes.empty() || state->allow_all);
  if (status.installed) {
    if (holds_grant) {
      if (state->expires_at && now >= *state->expires_at) {
        status.message = expire(*state, status.username);
      } else {
        status.granted = true;
        status.scopes = state->scopes;
        status.allow_all = state->allow_all;
      }
    } else {
      status.message = "检测到残留授权配置，建议撤销";
    }
  } else if (holds_grant) {
    // The timer removed the drop-in: the grant has ended.
    remove_state();
  }
  const PromptCheck prompt = session_check();
  status.can_prompt = prompt.can_prompt;
  status.prompt_blocked_reason = prompt.reason;
  return status;
}

core::OrderedJson sysperm_status_json(const SyspermStatus& s) { return kStatusJson.of(s); }

}  // namespace ostrel::sysperm
