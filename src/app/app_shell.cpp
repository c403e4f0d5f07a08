#include "app_shell.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_link/commands.h"
#include "brindlex/brindlex.h"
#include "companion_files/companion_files.h"
#include "core/paths.h"
#include "core/text.h"
#include "dispatcher.h"
#include "exit.h"
#include "gateway_rpc/commands.h"
#include "manifest/manifest.h"
#include "setup.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "tickets/commands.h"
#include "voice/commands.h"

namespace ostrel::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<shell::Context> context;
  bool panicked = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = manifest::build_app_context(manifest::embedded_assets());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The context is built alone on its own thread with a fixed 8 MiB stack, whatever the
// main thread's limit is.
shell::Context build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fputs("构建应用上下文（生成的 application context）时发生 panic，进程退出\n", stderr);
    end_process(101);
  }
  return std::move(*job.context);
}

}  // namespace

void paint_windows_as_page(shell::Context& context, companion_files::WindowTheme theme) {
  // Without it the view paints white for the time the page takes to load its style sheet, and
  // a light page would show a dark frame first (or a dark one a light frame).
  using companion_files::WindowTheme;
  for (auto& w : context.windows) {
    if (w.background_color || w.desktop_background) continue;
    if (theme == WindowTheme::Desktop)
      w.desktop_background = shell::WindowOptions::DesktopColors{kLightPageBackground, kPageBackground};
    else
      w.background_color = theme == WindowTheme::Light ? kLightPageBackground : kPageBackground;
  }
}

void run_desktop_shell(int argc, char** argv, const ShellExtension& extend) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(core::utf8_lossy(argv[i]));
  bool automation = false;
  for (const auto& a : args) automation = automation || a == "--automation";

  shell::Builder builder;
  // The daemon's RPC handle lives for the whole run; commands reach it through the
  // application.
  gateway_rpc::manage_rpc_client(builder);
  // The daemon's front door and the client of its HTTP API, one each for the run.
  builder.manage(brindlex::Daemon::shared());
  builder.manage(std::make_shared<brindlex::GatewayApi>(brindlex::Daemon::process()));
  // The page's chat connections, one per agent, empty until the page connects one.
  builder.manage(std::make_shared<agent_link::AgentLinks>());
  builder.facility("opener", shell::opener_facility())
      .facility("http", shell::http_facility())
      .facility("clipboard-manager", shell::clipboard_facility())
      .facility("dialog", shell::dialog_facility())
      .permission_policy([](shell::PermissionKind kind) -> std::optional<bool> {
        if (kind == shell::PermissionKind::Microphone) return true;
        return std::nullopt;
      })
      .invoke_handler(invoke_handler)
      .on_window_event(on_window_event)
      .setup([args](const shell::AppHandle& app) {
        // Before the daemon starts, so a signal from then on stops it too.
        watch_exit_signals(app);
        agent_link::install_link_emitters(app);
        // The agent list's online marks read the links this window's commands use.
        agent_link::install_online_sessions(agent_link::links_of(&app));
        tickets::install_ticket_changed_emitter(app);
        voice::voice_event_slot().install(
            [app](std::string event, core::OrderedJson payload) { app.emit(std::move(event), std::move(payload)); });
        app_setup(app, args);
      })
      .on_run_event(on_run_event)
      .automation(automation);

  shell::Context context = build_context_on_big_stack();
  paint_windows_as_page(context, companion_files::last_window_theme(core::data_root()));
  if (extend) extend(builder, context);
  builder.run(std::move(context));
}

}  // namespace ostrel::app
