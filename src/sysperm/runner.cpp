#include "sysperm/internal.h"
#include "sysperm/test_hooks.h"

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace ostrel::sysperm {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::sysperm";

std::mutex& paths_mutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path absolute_setting(std::string_view name, const char* value, std::filesystem::path fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  if (*value != '/' || !core::is_valid_utf8(value)) {
    log::warn(kLog, "{} 不是绝对路径，已忽略", name);
    return fallback;
  }
  return std::filesystem::path(value);
}

SystemPaths& paths_slot() {
  static SystemPaths p = system_paths_from(std::getenv("OSTRELAI_PKEXEC"), std::getenv("OSTRELAI_SYSTEM_ROOT"));
  return p;
}

// The password dialog may stay open as long as the user likes.
constexpr std::chrono::hours kNoLimit{24 * 365};

std::string outcome_text(int code) {
  switch (code) {
    case 127:
      return "SYSPERM_NO_AGENT: 无法弹出系统密码框（当前会话没有图形认证代理）。\n请退出后从桌面图标重新打开Ostrel。";
    case 126: return "SYSPERM_CANCELLED: 用户取消了授权";
    default: return "SYSPERM_FAILED: 提权失败";
  }
}

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

SystemPaths system_paths_from(const char* pkexec, const char* root) {
  SystemPaths paths;
  paths.pkexec = absolute_setting("OSTRELAI_PKEXEC", pkexec, paths.pkexec);
  paths.root = absolute_setting("OSTRELAI_SYSTEM_ROOT", root, paths.root);
  return paths;
}

const SystemPaths& system_paths() {
  std::lock_guard lock(paths_mutex());
  return paths_slot();
}

void set_system_paths_for_tests(SystemPaths paths) {
  std::lock_guard lock(paths_mutex());
  paths_slot() = std::move(paths);
}

std::string system_path(std::string_view absolute) {
  const std::string root = system_paths().root.string();
  if (root == "/" || root.empty()) return std::string(absolute);
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + std::string(absolute);
}
std::string dropin_path() { return system_path("/etc/sudoers.d/ostrel"); }
std::string service_path() { return system_path("/etc/systemd/system/ostrel-sysperm-expire.service"); }
std::string timer_path() { return system_path("/etc/systemd/system/ostrel-sysperm-expire.timer"); }

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::filesystem::path sysperm_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && core::is_valid_utf8(xdg) && !core::trim(xdg).empty())
    return std::filesystem::path(xdg) / "ostrel";
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    return std::filesystem::path(home) / ".local" / "share" / "ostrel";
  }
  return std::filesystem::path(".") / "ostrel-data";
}

std::int64_t now_seconds() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::expected<void, std::string> run_privileged(const std::string& script) {
  // One dialog at a time: two scripts must never change the drop-in together.
  static std::mutex one_run;
  std::lock_guard lock(one_run);
  core::SpawnSpec spec;
  spec.argv = {system_paths().pkexec.string(), "/bin/sh", "-c", script};
  core::CaptureOptions options;
  options.timeout = kNoLimit;
  auto run = core::run_capture(std::move(spec), options);
  if (!run) {
    if (run.error().kind == core::CaptureError::Kind::Spawn && run.error().spawn) {
      return std::unexpected(fmt::format("调用 pkexec 失败（可能未安装 pkexec）: {}", run.error().spawn->os_text()));
    }
    return std::unexpected(fmt::format("调用 pkexec 失败（可能未安装 pkexec）: {}", run.error().text()));
  }
  const int code = run->status.code().value_or(-1);
  if (code == 0) return {};
  std::string text = fmt::format("{}（exit={}）\n", outcome_text(code), code);
  const std::string err(core::trim(core::utf8_lossy(run->err)));
  const std::string out(core::trim(core::utf8_lossy(run->out)));
  if (!err.empty()) text += fmt::format("stderr: {}\n", err);
  if (!out.empty()) text += fmt::format("stdout: {}", out);
  return std::unexpected(text);
}

std::string revoke_script() {
  return fmt::format(
      "systemctl disable --now {}.timer >/dev/null 2>&1 || true\n"
      "rm -f {} {} {}\n"
      "systemctl daemon-reload >/dev/null 2>&1 || true\n"
      "exit 0",
      kUnit, sh_quote(dropin_path()), sh_quote(service_path()), sh_quote(timer_path()));
}

std::expected<void, std::string> revoke_privileged() { return run_privileged(revoke_script()); }

void audit_log(std::string_view code, std::string_view detail) {
  const std::filesystem::path dir = sysperm_data_dir();
  make_private_dir(dir);
  const std::string line = fmt::format("{}\t{}\t{}\n", format_local_time(now_seconds()), code, detail);
  const std::filesystem::path log = dir / "sysperm-grant.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  // The system log is the record an agent running as this user cannot edit.
  core::SpawnSpec spec;
  spec.argv = {"logger", "-t", "ostrel-sysperm", "-p", "auth.notice", fmt::format("{} {}", code, detail)};
  core::CaptureOptions options;
  options.timeout = std::chrono::seconds(10);
  (void)core::run_capture(std::move(spec), options);
}

}  // namespace ostrel::sysperm
