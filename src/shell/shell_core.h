#pragma once
// Private to the shell: the state behind AppHandle. Only the GTK side includes it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "shell/listeners.h"
#include "shell/resources.h"
#include "shell/shell.h"
#include "shell/user_input.h"

namespace ostrel::shell {

struct ShellWindow;

class ShellCore : public std::enable_shared_from_this<ShellCore> {
 public:
  ShellCore(Builder config, Context context);
  ~ShellCore();

  const Context& context() const { return context_; }
  const std::string& key() const { return key_; }
  ListenerTable& listeners() { return listeners_; }
  ResourceTable& resources() { return resources_; }
  const ManagedState& managed() const { return config_.managed_; }
  AppHandle app();

  bool on_main_thread() const;
  void post(std::function<void()> work);
  // Runs `f` on the main loop and waits for it; nullopt when the loop did not answer.
  template <typename F>
  auto on_main(F f) -> std::optional<decltype(f())>;

  ShellWindow* find(std::string_view label);
  std::vector<std::string> labels() const;
  Status create_window(const WindowOptions& options, bool controlled_by_automation);
  Status window_op(std::string_view label, const std::function<Status(ShellWindow&)>& op);
  std::optional<bool> window_query(std::string_view label, const std::function<bool(ShellWindow&)>& query);
  void start_dragging(ShellWindow& w);
  // A followed link goes to the desktop on the press behind it.
  void open_external(SpentPress press, const std::string& uri);

  void dispatch(Invocation& invocation);
  void deliver(std::string event, core::OrderedJson payload, std::optional<std::string> to);
  void window_event(const WindowEvent& event);
  void window_destroyed(const std::string& label);
  std::optional<bool> permission(PermissionKind kind) const;
  bool native_script_dialogs() const;
  // Whether window `label`'s page may ask the program's file dialogs.
  bool may_ask_dialogs(std::string_view label) const;
  void request_exit(int code);
  WebKitWebView* automation_view();
  bool automated() const { return config_.automation_; }

  void close_all_windows();
  void settle_storage();

  void build();
  [[noreturn]] void run();

 private:
  std::string page_script_for(std::string_view label, std::span<const std::string> early_calls) const;

  Builder config_;
  Context context_;
  std::string key_;
  std::thread::id main_thread_;
  std::map<std::string, Facility, std::less<>> facilities_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  ListenerTable listeners_;
  ResourceTable resources_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> exit_requested_{false};
  int exit_code_ = 0;
  bool automation_waiting_ = false;
  std::atomic<bool> settled_{false};
};

struct ShellWindow {
  ShellCore* core = nullptr;
  std::string label;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool drop_inside = false;
  // Our own request for the dropped file list is on its way (WebKit's are not ours).
  bool awaiting_drop = false;

  bool shows_app_scheme() const;
};

template <typename F>
auto ShellCore::on_main(F f) -> std::optional<decltype(f())> {
  if (on_main_thread()) return f();
  if (loop_ended_.load()) return std::nullopt;
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto future = task->get_future();
  post([task] { (*task)(); });
  // A main loop busy in a long synchronous step must not hang a background thread.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The built-in facilities (event, window, webview, app, path, image, resources): true
// when `facility` is one of them (the call is then answered).
bool handle_core_facility(ShellCore& core, std::string_view facility, FacilityCall& call);

}  // namespace ostrel::shell
