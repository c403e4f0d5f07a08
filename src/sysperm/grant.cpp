#include "sysperm/internal.h"

#include "core/crypto.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace ostrel::sysperm {

namespace {

// The command groups; `all` carries no command and stands for every one.
const std::map<std::string, std::vector<std::string>, std::less<>>& scope_commands() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"apt", {"/usr/bin/apt", "/usr/bin/apt-get", "/usr/bin/dpkg"}},
      {"systemctl", {"/usr/bin/systemctl", "/bin/systemctl", "/bin/launchctl"}},
      {"nmcli", {"/usr/bin/nmcli", "/usr/sbin/networksetup"}},
      {"fs",
       {"/usr/bin/mkdir", "/bin/mkdir", "/usr/bin/chown", "/bin/chown", "/usr/bin/chmod", "/bin/chmod",
        "/usr/bin/touch"}},
      {"all", {}},
  };
  return table;
}

std::optional<std::int64_t> duration_secs(std::string_view duration) {
  if (duration == "hour1") return 3'600;
  if (duration == "day1") return 86'400;
  if (duration == "week1") return 604'800;
  if (duration == "forever") return std::nullopt;
  return 2'592'000;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string rule_line(const std::string& user, const std::vector<std::string>& scopes) {
  std::vector<std::string> commands;
  for (const auto& s : scopes) {
    const auto& list = scope_commands().find(s)->second;
    commands.insert(commands.end(), list.begin(), list.end());
  }
  std::sort(commands.begin(), commands.end());
  commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
  if (commands.empty()) return fmt::format("{} ALL=(ALL) NOPASSWD: ALL", user);
  return fmt::format("{} ALL=(ALL) NOPASSWD: {}", user, join(commands, ", "));
}

std::string echo_to(std::string_view text, const std::string& path) {
  return fmt::format("echo '{}' | base64 -d > {}", core::base64_encode(text), sh_quote(path));
}

// The units that delete the drop-in at the end: written, loaded and enabled, each step
// required, before the drop-in goes in.
std::string timer_part(std::int64_t expires_at) {
  const std::string service = fmt::format(
      "[Unit]\nDescription=Ostrel 系统权限到期自动撤销\n\n[Service]\nType=oneshot\nExecStart=/bin/sh -c 'rm -f {}'\n",
      dropin_path());
  const std::string timer = fmt::format(
      "[Unit]\nDescription=Ostrel 系统权限到期定时器\n\n[Timer]\nOnCalendar={}\nUnit={}.service\nPersistent=true\n\n"
      "[Install]\nWantedBy=timers.target\n",
      format_local_time(expires_at), kUnit);
  const std::string svc_tmp = service_path() + ".tmp";
  const std::string tmr_tmp = timer_path() + ".tmp";
  return fmt::format(
      "{}\n{}\nchmod 0644 {} {}\nmv -f {} {}\nmv -f {} {}\nsystemctl daemon-reload\nsystemctl enable --now {}.timer",
      echo_to(service, svc_tmp), echo_to(timer, tmr_tmp), sh_quote(svc_tmp), sh_quote(tmr_tmp), sh_quote(svc_tmp),
      sh_quote(service_path()), sh_quote(tmr_tmp), sh_quote(timer_path()), kUnit);
}

// A grant without end: an earlier grant's timer must not delete the new drop-in.
std::string no_timer_part() {
  return fmt::format(
      "systemctl disable --now {}.timer >/dev/null 2>&1 || true\nrm -f {} {}\nsystemctl daemon-reload >/dev/null 2>&1 || true",
      kUnit, sh_quote(service_path()), sh_quote(timer_path()));
}

}  // namespace

std::string dropin_text(const std::string& user, const std::vector<std::string>& scopes,
                        std::optional<std::int64_t> expires_at) {
  const std::string until = expires_at ? fmt::format("# 到期时间：{}（到期自动撤销）", format_local_time(*expires_at))
                                       : std::string("# 到期时间：不过期");
  return fmt::format(
      "# Ostrel（ostrel）系统权限 — 由客户端自动生成，请勿手工编辑\n{}\n"
      "# 撤销方式：Ostrel 客户端 → 设置 → 系统权限 → 撤销全部授权\n\n{}\n",
      until, rule_line(user, scopes));
}

std::string grant_script(const std::string& dropin, std::optional<std::int64_t> expires_at) {
  const std::string target = sh_quote(dropin_path());
  // Checked first, moved in last: success means the drop-in is in place and, for a grant
  // with an end, its timer enabled; any failure leaves no temporary file behind.
  return fmt::format(
      "set -e\numask 077\n\n# ---------- 1) sudoers ----------\ntmp={}.tmp.$$\nsvc_tmp={}\ntmr_tmp={}\n"
      "trap 'rm -f \"$tmp\" \"$svc_tmp\" \"$tmr_tmp\"' EXIT\n"
      "echo '{}' | base64 -d > \"$tmp\"\nchmod 0440 \"$tmp\"\n"
      "_err=$(visudo -c -f \"$tmp\" 2>&1) || {{\n  rm -f \"$tmp\"\n  echo \"SUDOERS_SYNTAX_ERROR\" >&2\n  echo \"$_err\" >&2\n  exit 10\n}}\n\n"
      "# ---------- 2) 到期定时器（可选） ----------\n{}\n\n"
      "# ---------- 3) 生效 ----------\nmv -f \"$tmp\" {}\nexit 0",
      target, sh_quote(service_path() + ".tmp"), sh_quote(timer_path() + ".tmp"), core::base64_encode(dropin),
      expires_at ? timer_part(*expires_at) : no_timer_part(), target);
}

std::expected<SyspermStatus, std::string> grant_sysperm(bool allow_all, const std::string& duration,
                                                        const std::vector<std::string>& requested) {
  std::vector<std::string> scopes;
  for (const auto& name : requested) {
    if (scope_commands().contains(name)) scopes.push_back(name);
  }
  if (scopes.empty() && !allow_all) return std::unexpected(std::string("请至少选择一项授权范围"));
  // No rule is written for a name we could not be sure of.
  auto user = resolve_username();
  if (!user) return std::unexpected(std::string("无法确定当前用户名，拒绝授权"));
  const std::int64_t now = now_seconds();
  const auto length = duration_secs(duration);
  const std::optional<std::int64_t> expires_at = length ? std::optional(now + *length) : std::nullopt;
  const std::string scope_text = allow_all ? "ALL" : join(scopes, ",");
  const std::string expiry_text = expires_at ? format_local_time(*expires_at) : "不过期";
  // A rule for all commands when asked for, unless groups were named too (they win).
  const std::string dropin = dropin_text(*user, scopes, expires_at);

  auto ran = run_privileged(grant_script(dropin, expires_at));
  if (!ran) {
    audit_log("GRANT_FAILED",
              fmt::format("user={} scopes={} expiry={} err={}", *user, scope_text, expiry_text, ran.error()));
    return std::unexpected(ran.error());
  }
  audit_log("GRANT", fmt::format("user={} scopes={} expiry={}", *user, scope_text, expiry_text));
  forget_expiry_attempt();
  auto written = write_state(StateFile{scopes, allow_all, expires_at, now});
  SyspermStatus status = compute_status();
  if (!written) status.message = fmt::format("授权成功，但状态文件写入失败：{}", written.error());
  return status;
}

std::expected<SyspermStatus, std::string> revoke_sysperm() {
  auto revoked = revoke_privileged();
  const std::string user = resolve_username().value_or("");
  if (revoked) {
    remove_state();
    audit_log("REVOKE", fmt::format("user={}", user));
    return compute_status();
  }
  if (sudoers_installed()) {
    // Cancelled or failed with the rule still in force: nothing is recorded as revoked.
    audit_log("REVOKE_FAILED", fmt::format("user={} err={}", user, revoked.error()));
    return std::unexpected(revoked.error());
  }
  remove_state();
  audit_log("REVOKE", fmt::format("user={}（配置已不存在）", user));
  return compute_status();
}

}  // namespace ostrel::sysperm
