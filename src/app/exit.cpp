#include "exit.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "brindlex/brindlex.h"
#include "browser_control/browser_control.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "monitors/monitor.h"
#include "single_instance.h"
#include "tickets/runtime.h"
#include "voice/workers.h"

namespace ostrel::app {

namespace {

constexpr const char* kTarget = "ostrelai_lib";
std::atomic<bool> g_exit_started{false};
shell::AppHandle g_exiting_app;  // set once, by the first exit request, before its thread starts

void sleep_monotonic(std::chrono::steady_clock::duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  // sleep_until resumes after a signal with the time that remains.
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace

bool exit_started() { return g_exit_started.load(); }

void request_app_exit(const shell::AppHandle& app, std::string_view reason) {
  log::info(kTarget, "exit_app: 退出进程（{}）", reason);
  app.exit(0);
}

void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (event.label == kMainWindowLabel) {
    log::info(kTarget, "on_window_event: CloseRequested → 退出进程（label={}）", event.label);
    request_app_exit(app, "关闭主窗口");
    return;
  }
  log::info(kTarget, "on_window_event: CloseRequested → 只关这个窗口，不退出进程（label={}）", event.label);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::ExitRequested) {
    if (g_exit_started.exchange(true)) {
      event.prevent_exit();
      log::info(kTarget, "RunEvent::ExitRequested：清理已在后台进行，继续等它退出");
      return;
    }
    auto labels = app.window_labels();
    if (labels.empty()) {
      log::info(kTarget, "RunEvent::ExitRequested（无窗口）：同步清理后退出");
      stop_background_services();
      run_exit_cleanup();
      return;
    }
    event.prevent_exit();
    log::info(kTarget, "RunEvent::ExitRequested：先藏 {} 个窗口，后台清理后退出", labels.size());
    for (const auto& label : labels) {
      if (auto hidden = app.hide(label); !hidden)
        log::warn(kTarget, "退出：隐藏窗口 {} 失败：{}", label, hidden.error());
    }
    g_exiting_app = app;
    std::thread(exit_sequence).detach();
    return;
  }
  if (event.kind == shell::RunEvent::Kind::Exit) {
    log::info(kTarget, "RunEvent::Exit：停止工单循环与本机运行时（兜底）");
    stop_background_services();
    run_exit_cleanup();
  }
}

void exit_sequence() {
  std::thread(exit_watchdog).detach();
  auto start = std::chrono::steady_clock::now();
  stop_background_services();
  run_exit_cleanup();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::info(kTarget, "退出清理完成（{}ms），退出进程", elapsed.count());
  // What the page stored in its last moments is written before the process goes.
  if (g_exiting_app.valid()) g_exiting_app.close_all_and_settle();
  end_process(0);
}

void exit_watchdog() {
  sleep_monotonic(std::chrono::seconds(kExitWatchdogSeconds));
  log::warn(kTarget, "退出清理超过 20s，强制退出进程");
  end_process(0);
}

namespace {

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "?";
  }
}

struct SignalWatch {
  shell::AppHandle app;
  int signo;
};

int g_signals_seen = 0;  // only the watcher thread touches it

gboolean on_exit_signal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  if (++g_signals_seen == 1) {
    request_app_exit(watch->app, fmt::format("收到信号 {}", signal_name(watch->signo)));
    return G_SOURCE_CONTINUE;
  }
  // The user asked twice: end now, as the watchdog would.
  log::warn(kTarget, "退出中再次收到信号 {}，强制退出进程", signal_name(watch->signo));
  end_process(0);
}

}  // namespace

void watch_exit_signals(const shell::AppHandle& app) {
  // Its own loop on its own thread: a second signal must be seen even while the main
  // loop is busy with a clean-up. GLib's handler only wakes that loop; everything else
  // runs here, outside any signal handler.
  GMainContext* context = g_main_context_new();
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    GSource* source = g_unix_signal_source_new(signo);
    g_source_set_callback(source, on_exit_signal, new SignalWatch{app, signo},
                          [](gpointer data) { delete static_cast<SignalWatch*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }
  std::thread([context] {
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
}

void smoke_test_timer(shell::AppHandle app, std::uint64_t seconds) {
  sleep_monotonic(std::chrono::seconds(seconds));
  request_app_exit(app, "smoke-test 定时器到点");
}

// In the exit order: speech idle reclaimer, monitor scheduler, ticket loop. The reclaimer
// is waited for last, so that a worker it is stopping gets its time while the others stop.
void stop_background_services() {
  voice::stop_voice_idle_reaper();
  monitor::stop_monitor_scheduler();
  tickets::stop_ticket_loop();
  voice::wait_for_voice_idle_reaper();
}

// The daemon's part of the exit: stop it and reap what it left, once per process.
void run_exit_cleanup() {
  brindlex::exit_cleanup();
  browser_control::stop_extension_link_at_exit();
}

std::string read_fd_to_string(int fd) {
  std::string bytes = core::read_fd(fd).value_or(std::string());
  ::close(fd);
  if (!core::is_valid_utf8(bytes)) return {};
  return bytes;
}

namespace {
std::mutex g_successor_mutex;
std::vector<std::string> g_successor;

void start_successor() {
  std::vector<std::string> argv;
  {
    std::lock_guard lock(g_successor_mutex);
    argv.swap(g_successor);
  }
  if (argv.empty()) return;
  release_instance_lock();
  core::SpawnSpec spec;
  spec.argv = std::move(argv);
  spec.new_session = true;
  auto child = core::spawn(spec);
  if (!child) {
    log::warn(kTarget, "退出：启动新版本失败：{}", child.error().text());
    return;
  }
  log::info(kTarget, "退出：已启动新版本 {}（pid {}）", spec.argv.front(), child->pid());
  child->detach();
}
}  // namespace

void set_exit_successor(std::vector<std::string> argv) {
  std::lock_guard lock(g_successor_mutex);
  g_successor = std::move(argv);
}

void end_process(int status) {
  // The exit thread, the watchdog and a second signal may all get here: quick_exit twice
  // is undefined, so only the first ends the process; the others give it a bounded
  // moment to start the successor and flush, then end without handlers.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    sleep_monotonic(std::chrono::seconds(2));
    std::_Exit(status);
  }
  start_successor();
  std::fflush(nullptr);
  // quick_exit: no static destructors race the threads still running; at_quick_exit
  // handlers (the log writer's flush) still run.
  std::quick_exit(status);
}

}  // namespace ostrel::app
