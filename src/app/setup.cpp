#include "setup.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent_link/agent_link.h"
#include "bots/commands.h"
#include "brindlex/brindlex.h"
#include "brindlex/commands.h"
#include "browser_control/browser_control.h"
#include "canvas_frames/canvas_frames.h"
#include "commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/runtime_dir.h"
#include "core/text.h"
#include "credentials/commands.h"
#include "design/commands.h"
#include "email_accounts/email_accounts.h"
#include "exit.h"
#include "keys/keys.h"
#include "manifest/manifest.h"
#include "monitors/monitor.h"
#include "single_instance.h"
#include "tickets/runtime.h"
#include "update/update.h"
#include "voice/workers.h"
#include "work/commands.h"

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
  // The program's own folders stay closed to the page; the material root and the files
  // the user picks or drops join its file scope at run time.
  set_up_page_file_scope(app.app_data_dir());

  // The credential index's data folder, the requests folder and the prompt watcher.
  credentials::setup_credentials(app);
  // The stored material root into the page's asset scope, on the blocking pool; a page
  // call that comes first syncs it itself.
  work::start_asset_scope_grant();
  // Imports a kill interrupted: copies without their row, hidden partial copies.
  work::start_import_sweep();
  // The design template store for the stored root, then the settlement of design jobs
  // a previous run left unfinished; neither delays the window.
  design::start_design_setup();

  // Page events of the agents area (agents:changed and the creation progress).
  brindlex::install_agent_event_hooks(app);
  // supervisors:changed after every change of the supervisor table.
  bots::install_supervisor_hook(app);

  // Old gateway processes (`pindle`) of this user are ended beside the window's start: finding
  // them reads the status of every process on the machine.
  boost::asio::post(core::runtime().blocking_pool(), [] { ensure_single_instance(); });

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

  // Every start of the daemon gets the API key variables (and their pass-through) and
  // the mail accounts' codes.
  keys::install_key_boot_contribution();
  email_accounts::install_email_boot_contribution();

  // Every start of the daemon, this first one included, gets the stored frames back.
  brindlex::Daemon& daemon = brindlex::daemon_of(&app);
  canvas_frames::replay_canvas_frames_on_start(daemon);
  // The daemon start runs in the background; its failure is logged, never fatal.
  core::runtime().spawn(daemon.boot_start(core::program_resource_dir()));

  // The speech idle reaper: stops resident recognition workers idle for 15 minutes.
  voice::start_voice_idle_reaper();

  // The monitor scheduler and the ticket service open their databases on threads of their
  // own, beside the window's start; the commands that need them wait for that. This hook
  // runs after gtk_init, which has already taken DESKTOP_STARTUP_ID out of the environment,
  // so those threads never read the environment while GTK writes it. The monitor
  // scheduler: only one process per data root runs it; a failure is not fatal.
  monitor::start_monitor_scheduler_in_background(core::data_root(), {.companion_base = manifest::companion_base()});

  // An installed update ends this instance and starts its successor last of all.
  update::set_exit_request([app](std::vector<std::string> successor) {
    set_exit_successor(std::move(successor));
    request_app_exit(app, "install_update");
  });

  // The browser-control bridge, in the background: start-up never waits for it.
  boost::asio::post(core::runtime().blocking_pool(), [] { browser_control::extension_link_startup_task(); });
  // The ticket loop: the dispatcher cycle every 2 s on its own thread; a failure is
  // logged, never fatal.
  if (auto links = app.state<agent_link::AgentLinks>()) {
    tickets::start_ticket_service_in_background(core::data_root(), *links);
  } else {
    tickets::start_ticket_service_in_background(core::data_root(), agent_link::AgentLinks::process());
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
