/*
 * Keeps what the program knows about its running daemon in one process-wide set of slots, and
 * turns start errors into texts and records for the user. Small numbers are atomics; the larger
 * values sit in optionals, each behind its own mutex, and are handed out as copies. No lock spans
 * several slots, so values read one after another may stem from different moments. A failed start
 * goes from BootError through boot_failure_from_error to a BootFailure, which record_boot_failure
 * keeps until it is replaced or cleared.
 */
#include "brindlex/supervision/runtime.h"

#include "brindlex/config/config_error.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"

#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

// Zero in a number and an empty optional both mean that nothing is known yet. Each mutex guards
// the optional declared right after it.
struct Slots {
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint32_t> runtime_pid{0};
  std::atomic<std::uint32_t> reused_pid{0};
  std::atomic<bool> needs_key{false};
  std::atomic<std::uint32_t> init_ms{0};

  std::timed_mutex child_mutex;
  std::optional<SpawnedChild> child;

  std::mutex token_mutex;
  std::optional<std::string> token;
  std::mutex version_mutex;
  std::optional<std::string> version;
  std::mutex failure_mutex;
  std::optional<BootFailure> failure;
  std::mutex app_dir_mutex;
  std::optional<fs::path> app_dir;
  std::mutex executable_mutex;
  std::optional<fs::path> executable;
  std::mutex resource_mutex;
  // Two levels: an empty outer optional means nothing was recorded, an empty inner one that the
  // absence of a directory was recorded.
  std::optional<std::optional<fs::path>> resource_dir;
  std::mutex keys_mutex;
  std::optional<std::map<std::string, std::string>> started_keys;
};

// Built on first use, which the language makes safe against several threads arriving at once.
Slots& slots() {
  static Slots s;
  return s;
}

// The copy is made while the lock is held, so the caller's value does not change when the slot is
// replaced.
template <typename T>
std::optional<T> copy_under(std::mutex& m, const std::optional<T>& value) {
  std::lock_guard lock(m);
  return value;
}

template <typename T>
void replace_under(std::mutex& m, std::optional<T>& slot, std::optional<T> value) {
  std::lock_guard lock(m);
  slot = std::move(value);
}

struct FailureRow {
  const char* code;
  const char* title;
  const char* action;
};

// new_boot_failure uses the numeric value of a FailureCode as the index here, so the rows must
// keep the order of that enum. A new code needs its row at the same place.
constexpr FailureRow kFailureRows[] = {
    {"binary-missing", "找不到 AI 运行时",
     "安装包可能不完整：确认安装目录里有 runtime/brindlex；或用环境变量 OSTRELAI_BRINDLEX 指向已有的可执行文件后重启 App。"},
    {"binary-version", "AI 运行时版本不支持", "升级或降级运行时到 0.8.7（支持范围 >= 0.8.7, < 0.9.0），然后重启 App。"},
    {"config-invalid", "配置不合格", "按原因里列出的字段逐条修正配置，然后重启 App。"},
    {"port", "端口分配失败",
     "检查本机端口是否被占用、是否有权限绑定；重启 App 会重新分配端口。不要手工固定端口 —— 端口每次都由本机重新分配。"},
    {"pairing", "与本机网关配对失败", "重启 App 重试配对；若仍失败，查看日志尾部的 401/连接错误。"},
    {"crash", "AI 运行时启动失败", "查看日志尾部定位崩溃原因；重启 App 会自动再试一次。"},
};

// A file that exists but cannot be started (or hangs, or crashes) is no version matter:
// telling the user to change versions would send them the wrong way.
constexpr const char* kUnrunnableAction =
    "运行时文件无法运行：重新安装 App 修复安装包，或用环境变量 OSTRELAI_BRINDLEX 指向能正常运行的可执行文件后重启 App。";

}  // namespace

// Callers get the shared object itself and may change it. No lock guards it, so changes belong
// before other threads start reading it.
SupervisionTimings& supervision_timings() {
  static SupervisionTimings t;
  return t;
}

std::uint16_t runtime_port() { return slots().port.load(); }
void set_runtime_port(std::uint16_t port) { slots().port.store(port); }
// Stores the new port and answers the old one in a single step, so two callers cannot both take
// the same old value.
std::uint16_t swap_runtime_port(std::uint16_t port) { return slots().port.exchange(port); }
std::uint32_t runtime_pid_slot() { return slots().runtime_pid.load(); }
void set_runtime_pid(std::uint32_t pid) { slots().runtime_pid.store(pid); }
std::uint32_t swap_reused_pid(std::uint32_t pid) { return slots().reused_pid.exchange(pid); }
void set_reused_pid(std::uint32_t pid) { slots().reused_pid.store(pid); }

std::optional<std::string> gateway_token() { return copy_under(slots().token_mutex, slots().token); }
void set_gateway_token(std::optional<std::string> token) {
  replace_under(slots().token_mutex, slots().token, std::move(token));
}
std::optional<std::string> runtime_version() { return copy_under(slots().version_mutex, slots().version); }
void set_runtime_version(std::optional<std::string> version) {
  replace_under(slots().version_mutex, slots().version, std::move(version));
}

std::optional<std::map<std::string, std::string>> started_provider_keys() {
  return copy_under(slots().keys_mutex, slots().started_keys);
}
void set_started_provider_keys(std::optional<std::map<std::string, std::string>> digests) {
  replace_under(slots().keys_mutex, slots().started_keys, std::move(digests));
}

std::optional<fs::path> runtime_app_dir() { return copy_under(slots().app_dir_mutex, slots().app_dir); }
void set_runtime_app_dir(fs::path dir) {
  replace_under(slots().app_dir_mutex, slots().app_dir, std::optional<fs::path>(std::move(dir)));
}
std::optional<fs::path> located_brindlex_binary() { return copy_under(slots().executable_mutex, slots().executable); }
void set_located_binary(fs::path binary) {
  replace_under(slots().executable_mutex, slots().executable, std::optional<fs::path>(std::move(binary)));
}

// The first call wins, even when it records that there is no directory. Later calls change nothing
// and answer false.
bool record_resource_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(slots().resource_mutex);
  if (slots().resource_dir) return false;
  // An empty dir still fills the outer optional, which is what makes the next call answer false.
  slots().resource_dir = std::move(dir);
  return true;
}

std::optional<std::optional<fs::path>> recorded_resource_dir() {
  std::lock_guard lock(slots().resource_mutex);
  return slots().resource_dir;
}

bool runtime_needs_key() { return slots().needs_key.load(); }
void set_needs_key(bool needs_key) { slots().needs_key.store(needs_key); }
std::uint32_t runtime_init_ms() { return slots().init_ms.load(); }
void set_init_ms(std::uint32_t ms) { slots().init_ms.store(ms); }

// Puts the given child in and hands the previous one to the caller; passing nullopt takes the
// child out. The old child is moved out to the caller, so it is not destroyed while the lock is
// held.
std::optional<SpawnedChild> swap_child(std::optional<SpawnedChild> child) {
  std::lock_guard lock(slots().child_mutex);
  std::swap(slots().child, child);
  return child;
}

std::optional<std::pair<std::string, std::uint16_t>> child_endpoint() {
  std::lock_guard lock(slots().child_mutex);
  if (!slots().child) return std::nullopt;
  return std::pair{slots().child->host, slots().child->port};
}

// Does not wait for the child slot: if another thread holds the lock, or the child has no id, the
// pid recorded by set_runtime_pid is used. Zero there means none.
std::optional<std::uint32_t> current_runtime_pid() {
  Slots& s = slots();
  if (std::unique_lock lock(s.child_mutex, std::try_to_lock); lock.owns_lock() && s.child) {
    if (auto id = s.child->child.id()) return static_cast<std::uint32_t>(*id);
  }
  std::uint32_t pid = s.runtime_pid.load();
  if (pid == 0) return std::nullopt;
  return pid;
}

// Port 0 means there is no gateway. The token may be absent even when a port is set, and it is
// read separately from the port.
std::optional<GatewayEndpoint> current_gateway_endpoint() {
  std::uint16_t port = runtime_port();
  if (port == 0) return std::nullopt;
  return GatewayEndpoint{port, gateway_token()};
}

// Empties the slots one by one, not as a single step, so a reader on another thread can see some
// cleared and others not yet.
void reset_runtime_slots() {
  Slots& s = slots();
  s.port = 0;
  s.runtime_pid = 0;
  s.reused_pid = 0;
  s.needs_key = false;
  s.init_ms = 0;
  // The child taken out is not kept, so it is destroyed here.
  swap_child(std::nullopt);
  set_gateway_token(std::nullopt);
  set_runtime_version(std::nullopt);
  set_started_provider_keys(std::nullopt);
  clear_boot_failure();
  replace_under(s.app_dir_mutex, s.app_dir, std::optional<fs::path>());
  replace_under(s.executable_mutex, s.executable, std::optional<fs::path>());
  // Emptying the outer optional lets record_resource_dir accept a directory again.
  std::lock_guard lock(s.resource_mutex);
  s.resource_dir.reset();
}

std::string debug_pid_list(const std::vector<std::uint32_t>& pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

// Limits the value instead of wrapping: a negative duration gives 0, and 4294967296 ms, one more
// than fits, gives 4294967295.
std::uint32_t saturating_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (static_cast<unsigned long long>(ms) > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

std::string fmt_runtime_error(const RuntimeError& e) {
  switch (e.kind) {
    case RuntimeError::Kind::Spawn: return fmt::format("spawn failed: {}", e.message);
    case RuntimeError::Kind::ExitedEarly:
      return fmt::format("runtime exited early (code={}):\n{}", core::debug_option(e.exit_code), e.log_tail);
    case RuntimeError::Kind::HealthTimeout:
      return fmt::format("运行时在 {} 秒内没有就绪（/health 未返回 200）。日志尾部：\n{}", e.health_seconds,
                         e.log_tail);
    case RuntimeError::Kind::Http: return fmt::format("http error: {}", e.message);
    case RuntimeError::Kind::PortInUse: return fmt::format("port {} already in use", e.port);
  }
  return {};
}

std::string fmt_boot_error(const BootError& e) {
  switch (e.kind) {
    case BootError::Kind::Locate: return fmt::format("无法启动 AI 运行时：{}", e.text);
    case BootError::Kind::Config: return fmt::format("读取/写入 AI 运行时配置失败：{}", e.text);
    case BootError::Kind::ConfigInvalid: {
      std::string out = fmt::format("AI 运行时配置有 {} 处问题：\n", e.problems.size());
      // Numbered from 1 for the reader: the first problem becomes a line like "  1.
      // field：message".
      for (std::size_t i = 0; i < e.problems.size(); ++i) {
        out += fmt::format("  {}. {}：{}\n", i + 1, e.problems[i].field, e.problems[i].message);
      }
      return out;
    }
    case BootError::Kind::ApiKeyMissing:
      return fmt::format("首次使用需要填写 API Key。请到 {} 获取后填入设置页。", e.text);
    case BootError::Kind::Port: return fmt::format("无法分配网关端口：{}", e.text);
    case BootError::Kind::Start: return fmt::format("AI 运行时启动失败：{}", fmt_runtime_error(e.runtime));
  }
  return {};
}

BootFailure new_boot_failure(FailureCode code, std::string_view reason, std::string log_path) {
  // The index is not checked, so code must be one of the values that have a row. The reason is
  // redacted before it is stored, because error texts and log tails can carry keys.
  const FailureRow& row = kFailureRows[static_cast<int>(code)];
  return BootFailure{
      row.code,
      row.title,
      core::redact_secrets(reason),
      row.action,
      std::move(log_path),
      core::rfc3339_local(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()))};
}

// Maps each kind of error to a row of the failure table. Both configuration errors share one row,
// and a missing API key answers nothing, as the user only has to enter one.
std::optional<BootFailure> boot_failure_from_error(const BootError& error, const fs::path& app_dir) {
  FailureCode code = FailureCode::Crash;
  switch (error.kind) {
    case BootError::Kind::Locate:
      code = error.code == "version-unsupported" ? FailureCode::BinaryVersion : FailureCode::BinaryMissing;
      break;
    case BootError::Kind::Config:
    case BootError::Kind::ConfigInvalid: code = FailureCode::ConfigInvalid; break;
    case BootError::Kind::ApiKeyMissing: return std::nullopt;
    case BootError::Kind::Port: code = FailureCode::Port; break;
    case BootError::Kind::Start: code = FailureCode::Crash; break;
  }
  BootFailure failure = new_boot_failure(code, fmt_boot_error(error), daemon_log_path(app_dir));
  // Only the advice is exchanged; the code and the title stay those of the row chosen above.
  if (error.kind == BootError::Kind::Locate && error.binary_unrunnable) failure.action = kUnrunnableAction;
  return failure;
}

// Tries three answers in turn: brindlex.log if it exists, else the most recently changed regular
// file in the log directory, else the directory itself. When a rotation left only brindlex.log.1,
// that file is named.
std::string daemon_log_path(const fs::path& app_dir) {
  fs::path logs = app_dir / "config" / "logs";
  std::error_code ec;
  if (fs::exists(logs / "brindlex.log", ec)) return display_path(logs / "brindlex.log");

  std::optional<fs::path> newest;
  struct timespec newest_time{};
  // A directory that cannot be opened sets ec, so the loop is not entered and the directory path
  // is answered.
  fs::directory_iterator it(logs, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st{};
    // Symlinks and subdirectories are passed over, as lstat describes the entry itself.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Equal times: the entry listed later wins.
    bool newer = !newest || st.st_mtim.tv_sec > newest_time.tv_sec ||
                 (st.st_mtim.tv_sec == newest_time.tv_sec && st.st_mtim.tv_nsec >= newest_time.tv_nsec);
    if (newer) {
      newest = it->path();
      newest_time = st.st_mtim;
    }
  }
  return display_path(newest ? *newest : logs);
}

// Keeps one failure only: a new one replaces the one before it.
void record_boot_failure(BootFailure failure) {
  replace_under(slots().failure_mutex, slots().failure, std::optional<BootFailure>(std::move(failure)));
}
void clear_boot_failure() { replace_under(slots().failure_mutex, slots().failure, std::optional<BootFailure>()); }
std::optional<BootFailure> last_boot_failure() { return copy_under(slots().failure_mutex, slots().failure); }

}  // namespace ostrel::brindlex
