#include "setup.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brindlex/brindlex.h"
#include "brindlex/commands.h"
#include "canvas_frames/canvas_frames.h"
#include "manifest/manifest.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "superagent/monitor/monitor.h"
#include "exit.h"
#include "gateway/gateway.h"
#include "shell/file_scope.h"
#include "single_instance.h"
#include "voice/workers.h"

namespace ostrel::app {

namespace {

constexpr const char* kTarget = "ostrelai_lib";

}  // namespace

SmokeTest parse_smoke_test(const std::vector<std::string>& args) {
  constexpr std::string_view kOption = "--smoke-test=";
  for (const auto& arg : args) {
    if (!arg.starts_with(kOption)) continue;
    std::string raw = arg.substr(kOption.size());
    auto seconds = core::parse_u64(core::trim(raw));
    if (!seconds || *seconds == 0) return SmokeTestInvalid{raw};
    return *seconds;
  }
  return SmokeTestNone{};
}

void reveal_main_window(const shell::AppHandle& app) {
  if (!app.has_window(kMainWindowLabel)) {
    log::warn(kTarget, "reveal_main_window: 找不到 main 窗口");
    return;
  }
  if (app.is_minimized(kMainWindowLabel).value_or(false)) (void)app.unminimize(kMainWindowLabel);
  (void)app.show(kMainWindowLabel);
  (void)app.focus(kMainWindowLabel);
  log::info(kTarget, "reveal_main_window: 主窗口已亮出");
}

void app_setup(const shell::AppHandle& app, const std::vector<std::string>& args) {
  // The page's file scope starts with the program's own folders; the material root and
  // the user's dialog picks and drops join it at run time.
  shell::page_file_scope().allow_dir(core::data_root(), true);
  shell::page_file_scope().allow_dir(app.app_data_dir(), true);

  // Page events of the agents area (agents:changed and the creation progress).
  brindlex::install_agent_event_hooks(app);

  // Wake-up listener: a second start writes the file, this brings the window forward.
  std::error_code ec;
  std::filesystem::create_directories(core::data_root(), ec);
  std::filesystem::path wake = core::data_root() / kWakeFileName;
  std::thread(show_window_listener, wake, [app] { reveal_main_window(app); }).detach();

  // The supervisor persona, when the main agent's workspace exists, before the daemon
  // reads it.
  brindlex::seed_supervisor_persona_on_start(core::data_root());

  // The stored canvas frames fill the cache, and the daemon's frames are pulled once a
  // minute; neither is waited for.
  boost::asio::post(core::runtime().blocking_pool(), [] {
    try {
      canvas_frames::load_canvas_frames_at_startup();
    } catch (const std::exception& e) {
      log::warn(kTarget, "canvas-frames: 启动加载失败：{}", e.what());
    }
  });
  core::runtime().spawn(canvas_frames::backfill_canvas_frames(brindlex::gateway_api_of(&app)));

  // Every start of the daemon, this first one included, gets the stored frames back.
  brindlex::Daemon& daemon = brindlex::daemon_of(&app);
  canvas_frames::replay_canvas_frames_on_start(daemon);
  // The daemon start runs in the background; its failure is logged, never fatal.
  core::runtime().spawn(daemon.boot_start(gateway::program_resource_dir()));

  // The speech idle reaper: stops resident recognition workers idle for 15 minutes.
  voice::start_voice_idle_reaper();

  // The monitor scheduler: only one process per data root runs it; a failure is not fatal.
  if (auto failed = monitor::start_monitor_scheduler(
          core::data_root(), {.companion_base = "https://" + manifest::deployment_hosts().companion})) {
    log::warn(kTarget, "监控精灵调度启动失败（不致命）: {}", *failed);
  }

  // The smoke-test timer, last.
  SmokeTest smoke = parse_smoke_test(args);
  if (auto* invalid = std::get_if<SmokeTestInvalid>(&smoke)) {
    std::fprintf(stderr, "smoke_test: 忽略非法值 --smoke-test=%s（需正整数秒）\n", invalid->raw.c_str());
    std::fflush(stderr);
  } else if (auto* seconds = std::get_if<std::uint64_t>(&smoke)) {
    log::info(kTarget, "smoke_test: {}s 后自动退出（测试钩子，非用户功能）", *seconds);
    std::thread(smoke_test_timer, app, *seconds).detach();
  }
}

}  // namespace ostrel::app
