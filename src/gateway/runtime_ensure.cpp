#include "gateway/runtime_ensure.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "brindlex/boot.h"
#include "brindlex/pair.h"
#include "brindlex/runtime.h"
#include "brindlex/stop.h"
#include "canvas_frames/canvas_daemon.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/recent_log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "gateway/gateway.h"

namespace ostrel::gateway {

namespace fs = std::filesystem;
namespace bx = brindlex;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway";
constexpr auto kStartHealthWait = std::chrono::seconds(30);

struct StartKind {
  std::string_view kind;
  std::string_view code;
};

StartKind start_kind(const bx::BootError& e) {
  switch (e.kind) {
    case bx::BootError::Kind::Locate: return {"runtime-start", "binary"};
    case bx::BootError::Kind::Config: return {"config-io", "config-io"};
    case bx::BootError::Kind::ConfigInvalid: return {"runtime-start", "config-invalid"};
    case bx::BootError::Kind::ApiKeyMissing: return {"needs-key", "needs-key"};
    case bx::BootError::Kind::Port: return {"runtime-start", "port"};
    case bx::BootError::Kind::Start: return {"runtime-start", "runtime"};
  }
  return {"runtime-start", "runtime"};
}

bool regular_file_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Detached: a fresh daemon gets the stored frames back, and nobody waits for it.
void replay_canvas_frames_after_start(std::uint16_t port) { core::runtime().spawn(canvas_frames::replay_canvas_frames(port)); }

}  // namespace

std::optional<fs::path> program_resource_dir() {
  auto runtime = find_runtime_dir();
  if (!runtime || !runtime->has_parent_path()) return std::nullopt;
  return runtime->parent_path();
}

std::expected<std::uint16_t, std::string> ensure_gateway_running() {
  fs::path root = core::data_root();
  std::optional<fs::path> resource = program_resource_dir();
  if (!bx::record_resource_dir(resource)) log::debug(kLog, "record_resource_dir: 已经记过，忽略这次");
  auto started = bx::start_gateway(root, resource);
  if (started) {
    log::info(kLog, "ensure_gateway_running: 运行时已就绪 port={} pid={}", started->port,
              core::debug_option(started->pid));
    return started->port;
  }
  std::string message = bx::fmt_boot_error(started.error());
  StartKind kind = start_kind(started.error());
  if (kind.kind == "needs-key") {
    log::info(kLog, "ensure_gateway_running: {}", message);
  } else {
    core::push_recent_log("runtime-start", message);
    log::error(kLog, "ensure_gateway_running: {}（{}）", message, kind.code);
  }
  return std::unexpected(message);
}

core::OrderedJson runtime_run_info_json(const RuntimeRunInfo& info) {
  core::OrderedJson j;
  j["port"] = info.port;
  j["pid"] = info.pid ? core::OrderedJson(*info.pid) : core::OrderedJson(nullptr);
  j["started"] = info.started;
  return j;
}

void clear_port() {
  std::uint16_t old = bx::swap_runtime_port(0);
  bx::set_runtime_pid(0);
  if (old != 0) {
    log::warn(kLog, "clear_port: 清掉端口句柄 {}（/health 已确认不通，接下来会真的重启运行时）", old);
  } else {
    log::warn(kLog, "clear_port: 端口句柄本来就是空的（PORT=0），无需清理");
  }
}

bool probe_runtime_health(std::uint16_t port) { return bx::probe_health("127.0.0.1", port, std::chrono::seconds(2)); }

std::expected<void, std::string> refresh_pair_token(std::uint16_t port) {
  auto exe = bx::located_brindlex_binary();
  if (!exe) return std::unexpected("不知道运行时二进制路径，无法校验 token（请重启应用）");
  fs::path root = core::data_root();
  auto paired = bx::pair_gateway(bx::new_pair_target(*exe, root / "config", root, port));
  if (!paired) return std::unexpected(bx::fmt_pair_error(paired.error()));
  bx::set_gateway_token(paired->token);
  return {};
}

std::expected<RuntimeRunInfo, std::string> ensure_runtime_running_core() {
  if (std::uint16_t port = bx::runtime_port(); port != 0) {
    if (probe_runtime_health(port)) {
      if (auto refreshed = refresh_pair_token(port); !refreshed) {
        return std::unexpected(fmt::format("运行时在跑，但配对 token 不可用：{}", refreshed.error()));
      }
      return RuntimeRunInfo{port, bx::current_runtime_pid(), false};
    }
    log::warn(kLog, "ensure_runtime_running: 运行时有句柄但 /health {} 不通，清掉句柄后真重启", port);
    clear_port();
  }
  auto started = bx::start_gateway(core::data_root(), program_resource_dir());
  if (!started) return std::unexpected(fmt::format("运行时启动失败：{}", bx::fmt_boot_error(started.error())));
  if (started->port == 0) return std::unexpected("运行时已启动但未拿到端口，请重启应用");
  auto deadline = std::chrono::steady_clock::now() + kStartHealthWait;
  while (!probe_runtime_health(started->port)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("运行时启动超时（30秒），请查看日志");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (auto refreshed = refresh_pair_token(started->port); !refreshed) {
    return std::unexpected(fmt::format("运行时已启动，但配对 token 不可用：{}", refreshed.error()));
  }
  replay_canvas_frames_after_start(started->port);
  auto pid = bx::current_runtime_pid();
  return RuntimeRunInfo{started->port, pid ? pid : started->pid, true};
}

std::expected<RuntimeRunInfo, std::string> restart_runtime_now() {
  if (auto stopped = bx::stop_runtime(bx::supervision_timings().stop_timeout); !stopped) {
    return std::unexpected(stopped.error());
  }
  clear_port();
  return ensure_runtime_running_core();
}

std::optional<fs::path> find_node_binary() {
  auto runtime = find_runtime_dir();
  if (!runtime) return std::nullopt;
  for (const fs::path& candidate : {*runtime / "node" / "linux" / "node", *runtime / "node" / "bin" / "node"}) {
    if (regular_file_followed(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> installed_extension_version(const fs::path& skill_dir) {
  auto bytes = core::read_file(skill_dir / "extension" / "manifest.json", 1 << 20);
  if (!bytes) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return core::get_string(*value, "version");
}

}  // namespace ostrel::gateway
