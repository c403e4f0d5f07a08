#pragma once
// The webview shell: GTK 3 windows showing WebKitGTK views of the page embedded in the
// program. An area that faces the page needs only these verbs: answer commands
// (an invoke handler or a facility), send events, make window requests through the
// thread-safe AppHandle, and run. Everything WebKit-specific stays in gtk_shell.cpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "shell/access.h"
#include "shell/assets.h"
#include "shell/invoke.h"
#include "shell/resources.h"

namespace ostrel::shell {

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url = "/index.html";  // a path of the app scheme
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool file_drop = true;
  // A CSS colour ("#1E1F22"); the view paints it until the page does.
  std::optional<std::string> background_color;
  // For a page that follows the desktop's look: a colour for a light desktop and one for a
  // dark one; the window wears the one for the look the engine will report to the page
  // (prefers-color-scheme) as it would wear background_color, which wins when both are set.
  struct DesktopColors {
    std::string light;
    std::string dark;
  };
  std::optional<DesktopColors> desktop_background;
  // Commands without arguments whose answers the page needs for its first screen: its
  // page script asks them as each document starts, while the page's own scripts still load.
  std::vector<std::string> early_calls;
};

// What the shell is built from; the manifest assembles it.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowOptions> windows;  // created at start
  EmbeddedAssetSet assets;
  AccessAuthority access;
  std::string content_security_policy;             // sent with every page of the app scheme
  std::string companion_base;                      // the page's built-in companion-service address
  std::string preview_base;                        // where the page finds example pictures
  std::span<const std::uint8_t> window_icon_rgba;  // width*height*4, may be empty
  int window_icon_size = 0;
  // A development build's page server ("http://127.0.0.1:1422/"): the windows load the page
  // from there instead of the embedded assets. Empty in every other build.
  std::string development_url;
  // The package identity: its name, the main program's package name, the maker, the
  // description.
  std::string package_name;
  std::string package_program;
  std::string authors;
  std::string description;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind;
  int code = 0;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

using Status = std::expected<void, std::string>;

class ShellCore;
struct ShellWindow;

// Objects that live for the whole run and that commands reach through the application
// (the daemon client, the chat connection registry), one per type.
using ManagedState = std::unordered_map<std::type_index, std::shared_ptr<void>>;

// A handle to the running application, safe to copy and to use from any thread. Window
// requests are carried to the GTK main loop; those with an answer wait for it (on the
// main loop itself they run at once).
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  bool valid() const { return core_ != nullptr; }

  const Context& context() const;
  std::vector<std::string> window_labels() const;
  bool has_window(std::string_view label) const;
  std::optional<bool> is_minimized(std::string_view label) const;
  std::optional<bool> is_maximized(std::string_view label) const;
  Status show(std::string_view label) const;
  Status hide(std::string_view label) const;
  Status focus(std::string_view label) const;
  Status minimize(std::string_view label) const;
  Status unminimize(std::string_view label) const;
  Status toggle_maximize(std::string_view label) const;
  Status set_title(std::string_view label, std::string title) const;
  // A close request like the user's own: the window-event handler sees CloseRequested.
  Status close(std::string_view label) const;
  Status create_window(WindowOptions options) const;

  // Events never wait for the main loop, so they may be sent with locks held. The page
  // receives the payload's keys in its own order: a record keeps its declared order, a
  // value assembled as `Json` its byte order.
  void emit(std::string event, core::OrderedJson payload) const;
  void emit_to(std::string label, std::string event, core::OrderedJson payload) const;
  // True when a page listens for the event now, so a broadcast of it would reach one.
  bool listens(std::string_view event) const;

  // Asks the application to exit: the run-event handler gets ExitRequested. When the
  // main loop cannot take the request the process ends at once with `code`.
  void exit(int code) const;
  void run_on_main(std::function<void()> work) const;
  // Closes every window and waits while the web engine writes what the pages stored
  // (it commits page storage on a short timer). Call it right before the process ends.
  void close_all_and_settle() const;

  // Objects the page holds by id (HTTP requests, clipboard images).
  ResourceTable& resources() const;

  // The object of type T registered with Builder::manage, or nullptr.
  template <typename T>
  std::shared_ptr<T> state() const {
    const ManagedState& all = managed();
    auto it = all.find(std::type_index(typeid(T)));
    return it == all.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // "$XDG_DATA_HOME/<identifier>" (else "~/.local/share/<identifier>").
  std::filesystem::path app_data_dir() const;

 private:
  const ManagedState& managed() const;
  std::shared_ptr<ShellCore> core_;
};

// A facility ("plugin:<name>|<command>") answers calls that passed the access check.
struct FacilityCall {
  const Invocation& invocation;
  std::string command;
  const AccessGrant& grant;
  AppHandle app;
  // The window whose page made the call (the GTK side's, `shell_core.h`): a dialog's parent.
  ShellWindow* window = nullptr;
};
struct Facility {
  std::function<void(FacilityCall&)> handle;
  // Script added to every page of the app scheme, top frame, before the page's own.
  std::string page_script;
  // The page's alert/confirm/prompt become native dialogs.
  bool native_script_dialogs = false;
};

// Page permission requests: true grants, false denies, nullopt leaves the default.
enum class PermissionKind { Microphone, Camera, Other };
using PermissionPolicy = std::function<std::optional<bool>(PermissionKind)>;

// The program's own commands: false when the name is unknown (the shell then answers
// "Command {} not found").
using InvokeHandler = std::function<bool(Invocation&)>;

class Builder {
 public:
  Builder& facility(std::string name, Facility facility);
  // Registers shared state before the application exists; later registrations of the
  // same type replace earlier ones.
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    managed_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(std::function<void(const AppHandle&, const WindowEvent&)> handler);
  Builder& on_run_event(std::function<void(const AppHandle&, RunEvent&)> handler);
  Builder& setup(std::function<void(const AppHandle&)> hook);
  Builder& permission_policy(PermissionPolicy policy);
  // Lets WebKitWebDriver drive the windows (only when started for it).
  Builder& automation(bool allowed);
  // Builds the application from `context` and runs the GTK main loop; the process ends
  // from the exit path. A failure to build is fatal.
  [[noreturn]] void run(Context context);

 private:
  friend class ShellCore;

  // Objects that live for the whole run and that commands reach through the application
  // (the daemon client, the chat connection registry), one per type.
  using ManagedState = std::unordered_map<std::type_index, std::shared_ptr<void>>;
  std::vector<std::pair<std::string, Facility>> facilities_;
  InvokeHandler invoke_;
  std::function<void(const AppHandle&, const WindowEvent&)> window_event_;
  std::function<void(const AppHandle&, RunEvent&)> run_event_;
  std::function<void(const AppHandle&)> setup_;
  PermissionPolicy permission_;
  ManagedState managed_;
  bool automation_ = false;
};

}  // namespace ostrel::shell
