// The shell's own facilities: events, windows, webviews, application facts, paths,
// images and resources. Menus and trays are granted by the access table but this shell
// has none; their calls are refused plainly.
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "core/crypto.h"
#include "core/log.h"
#include "core/paths.h"
#include "shell/image.h"
#include "shell/program_dialogs.h"
#include "shell/shell_contract.h"
#include "shell/shell_core.h"
#include "shell/user_input.h"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

// Answers page calls on the main program's side: handle_core_facility takes a facility name and a
// call, picks one handler by that name, and the handler compares the command text until one branch
// matches. Arguments are read from the call's Invocation, and a failed read is turned into a
// rejection at once. State lives in the ShellCore passed in, which holds the windows, the
// listeners and the resources, so the handlers keep nothing between calls. The test for an open
// program dialog runs before the dispatch, since no handler repeats it.
constexpr const char* kTarget = "ostrelai_lib::shell";

// Turns a Status into the page's answer: success carries no value, so the page gets null, and a
// failure passes its error text on as the rejection.
void answer_status(const Invocation& inv, const Status& status) {
  if (status)
    inv.resolve(nullptr);
  else
    inv.reject(status.error());
}

// An optional argument has two layers: the outer one fails when the argument can't be read, the
// inner one is empty when it is absent. Both cases fall back to the window that made the call, so
// a page that names no label acts on itself.
std::string target_label(const Invocation& inv) {
  auto label = inv.optional<std::string>("label");
  if (label && *label) return **label;
  return inv.window_label();
}

// The event name is read and checked before the command is looked at, so each command here needs a
// valid one, unlisten included. Each branch returns with its answer; falling through to the end
// means an unknown command.
void event_facility(ShellCore& core, FacilityCall& call) {
  const Invocation& inv = call.invocation;
  auto event = inv.required<std::string>("event");
  if (!event) return inv.reject(event.error());
  if (!valid_event_name(*event)) {
    return inv.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (call.command == "listen") {
    auto handler = inv.required<std::uint64_t>("handler");
    if (!handler) return inv.reject(handler.error());
    auto target_arg = inv.optional<core::Json>("target");
    if (!target_arg) return inv.reject(target_arg.error());
    // An absent target is handed to the parser as JSON null, so the parser alone decides what no
    // target means.
    auto target = parse_event_target(target_arg->value_or(nullptr));
    if (!target) return inv.reject(target.error());
    // The listener is filed under the calling window's label, taken from the invocation and not
    // from the page's arguments. The value listen returns goes back to the page; unlisten later
    // takes its id as eventId, with the same label and event.
    return inv.resolve(core.listeners().listen(inv.window_label(), *event, *target, *handler));
  }
  if (call.command == "unlisten") {
    auto id = inv.required<std::uint64_t>("eventId");
    if (!id) return inv.reject(id.error());
    core.listeners().unlisten(inv.window_label(), *event, *id);
    return inv.resolve(nullptr);
  }
  // Read here once for both emit and emit_to. A missing payload is sent on as null, while one that
  // can't be read rejects the call.
  auto payload = inv.optional<core::Json>("payload");
  if (!payload) return inv.reject(payload.error());
  if (call.command == "emit") {
    call.app.emit(*event, payload->value_or(nullptr));
    return inv.resolve(nullptr);
  }
  if (call.command == "emit_to") {
    auto target_arg = inv.required<core::Json>("target");
    if (!target_arg) return inv.reject(target_arg.error());
    auto target = parse_event_target(*target_arg);
    if (!target) return inv.reject(target.error());
    // A target of kind Any has no single label to deliver to, so it becomes a plain emit. For
    // other kinds only the label is passed on.
    if (target->kind == EventTarget::Kind::Any)
      call.app.emit(*event, payload->value_or(nullptr));
    else
      call.app.emit_to(target->label, *event, payload->value_or(nullptr));
    return inv.resolve(nullptr);
  }
  inv.reject(fmt::format("Command {} not found", inv.name()));
}

// Finds the window by label first, then matches the command. Actions go through AppHandle by label
// and report a Status; most questions are put straight to GTK through the window found here.
void window_facility(ShellCore& core, FacilityCall& call) {
  const Invocation& inv = call.invocation;
  const std::string& cmd = call.command;
  std::string label = target_label(inv);
  AppHandle app = call.app;

  // Answered before the lookup, so a label that names no window doesn't make the list fail.
  if (cmd == "get_all_windows") return inv.resolve(core.labels());
  ShellWindow* w = core.find(label);
  if (!w) return inv.reject(fmt::format("window not found: {}", label));

  if (cmd == "minimize") return answer_status(inv, app.minimize(label));
  if (cmd == "unminimize") return answer_status(inv, app.unminimize(label));
  if (cmd == "set_focus") return answer_status(inv, app.focus(label));
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize")
    return answer_status(inv, app.toggle_maximize(label));
  if (cmd == "close") return answer_status(inv, app.close(label));
  if (cmd == "start_dragging") {
    core.start_dragging(*w);
    return inv.resolve(nullptr);
  }
  if (cmd == "set_title") {
    auto value = inv.required<std::string>("value");
    if (!value) return inv.reject(value.error());
    return answer_status(inv, app.set_title(label, *value));
  }
  // GTK returns null for a window that never had a title; the page gets an empty string instead.
  if (cmd == "title") return inv.resolve(gtk_window_get_title(w->gtk) ? gtk_window_get_title(w->gtk) : "");
  // GTK 3 has no getter for the minimized state, so the answer is the flag kept on the
  // ShellWindow.
  if (cmd == "is_minimized") return inv.resolve(w->minimized);
  // gboolean is an int, so the comparison with TRUE is what makes the page receive true or false
  // and not a number.
  if (cmd == "is_maximized") return inv.resolve(gtk_window_is_maximized(w->gtk) == TRUE);
  if (cmd == "is_focused") return inv.resolve(gtk_window_is_active(w->gtk) == TRUE);
  if (cmd == "is_visible") return inv.resolve(gtk_widget_is_visible(GTK_WIDGET(w->gtk)) == TRUE);
  // Decided by whether a custom titlebar widget is set, not by GTK's decorated property: a window
  // with such a widget answers false.
  if (cmd == "is_decorated") return inv.resolve(gtk_window_get_titlebar(w->gtk) == nullptr);
  if (cmd == "is_resizable") return inv.resolve(gtk_window_get_resizable(w->gtk) == TRUE);
  if (cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled")
    return inv.resolve(true);
  if (cmd == "is_fullscreen" || cmd == "is_always_on_top") return inv.resolve(false);
  if (cmd == "scale_factor") return inv.resolve(gtk_widget_get_scale_factor(GTK_WIDGET(w->gtk)));
  if (cmd == "inner_size" || cmd == "outer_size") {
    // Inner and outer size get the same answer. GTK counts in logical pixels: at scale factor 2, a
    // window 1600 device pixels wide answers 800.
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk, &width, &height);
    return inv.resolve(core::Json{{"width", width}, {"height", height}});
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w->gtk, &x, &y);
    return inv.resolve(core::Json{{"x", x}, {"y", y}});
  }
  if (cmd == "theme") return inv.resolve(nullptr);
  // Reached only for a window that exists; with an unknown label the page is told about the
  // window, not the command.
  inv.reject(fmt::format("{} is not available in this shell", inv.name()));
}

// Each absent key takes the default written here, so {"label":"a","width":1000} gives a centred,
// visible window of 1000 by 600 on /index.html. The argument must be a JSON object, which the
// caller checks beforehand.
WindowOptions window_options_from(const core::Json& o) {
  WindowOptions options;
  options.label = o.value("label", "");
  options.url = o.value("url", "/index.html");
  options.title = o.value("title", "");
  options.width = o.value("width", 800);
  options.height = o.value("height", 600);
  // A minimum that is absent or not a number leaves the WindowOptions default in place. The
  // contains test has to come first, because indexing a const object doesn't create a missing key.
  if (o.contains("minWidth") && o["minWidth"].is_number()) options.min_width = o["minWidth"].get<int>();
  if (o.contains("minHeight") && o["minHeight"].is_number()) options.min_height = o["minHeight"].get<int>();
  options.center = o.value("center", true);
  options.resizable = o.value("resizable", true);
  options.decorations = o.value("decorations", true);
  options.focus = o.value("focus", true);
  options.visible = o.value("visible", true);
  // Only a plain colour text: it ends up in a style rule.
  if (auto it = o.find("backgroundColor"); it != o.end() && it->is_string()) {
    std::string c = it->get<std::string>();
    // At most 32 characters from a short list: "rgba(0, 0, 0, 0.5)" passes, while "red;" fails on
    // the semicolon and "hsl(0, 50%, 50%)" on the percent sign. The lambda takes unsigned char
    // because isalnum is undefined for negative values.
    bool plain = !c.empty() && c.size() <= 32 && std::all_of(c.begin(), c.end(), [](unsigned char ch) {
      return std::isalnum(ch) || ch == '#' || ch == '(' || ch == ')' || ch == ',' || ch == '.' || ch == ' ';
    });
    // A colour that fails the test is dropped without an error and the window is still made.
    if (plain) options.background_color = c;
  }
  return options;
}

void webview_facility(ShellCore& core, FacilityCall& call) {
  const Invocation& inv = call.invocation;
  if (call.command == "create_webview_window") {
    auto options = inv.required<core::Json>("options");
    if (!options) return inv.reject(options.error());
    // window_options_from looks up keys by name, which only an object supports, so an array or a
    // string must be turned away before it.
    if (!options->is_object()) return inv.reject(inv.invalid_arg("options", invalid_type(*options, "a map")));
    WindowOptions o = window_options_from(*options);
    // Only pages of the app scheme: a window never opens on someone else's site.
    if (o.url.find("://") != std::string::npos &&
        !o.url.starts_with(fmt::format("{}://{}/", contract::kAppScheme, contract::kAppHost))) {
      return inv.reject(fmt::format("window url must be a page of the application: {}", o.url));
    }
    // Under a driver every window is one it can switch to.
    auto made = core.create_window(o, core.automated());
    if (!made) {
      // A failure is told twice: as an event through the app, and as the rejection to the page
      // that asked.
      call.app.emit(contract::kEventWindowError, {{"label", o.label}, {"message", made.error()}});
      return inv.reject(made.error());
    }
    call.app.emit(contract::kEventWindowCreated, {{"label", o.label}});
    return inv.resolve(nullptr);
  }
  if (call.command == "get_all_webviews") return inv.resolve(core.labels());
  ShellWindow* w = core.find(target_label(inv));
  if (!w) return inv.reject(fmt::format("webview not found: {}", target_label(inv)));
  if (call.command == "webview_size") {
    // The size of the web view widget, not of the window around it.
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    return inv.resolve(core::Json{{"width", a.width}, {"height", a.height}});
  }
  if (call.command == "webview_position") return inv.resolve(core::Json{{"x", 0}, {"y", 0}});
  inv.reject(fmt::format("{} is not available in this shell", inv.name()));
}

void app_facility(ShellCore& core, FacilityCall& call) {
  const Invocation& inv = call.invocation;
  const Context& c = core.context();
  if (call.command == "name") return inv.resolve(c.product_name);
  if (call.command == "version" || call.command == "shell_version") return inv.resolve(c.version);
  if (call.command == "identifier") return inv.resolve(c.identifier);
  if (call.command == "supports_multiple_windows") return inv.resolve(true);
  if (call.command == "bundle_type") {
    // The package kind is inferred from the tools installed, with dpkg tried first, so a machine
    // that has both answers "deb". The error_code overload keeps a failed lookup from throwing; it
    // counts as not found.
    std::error_code ec;
    if (fs::exists("/usr/bin/dpkg", ec)) return inv.resolve("deb");
    if (fs::exists("/usr/bin/rpm", ec)) return inv.resolve("rpm");
    return inv.resolve("appimage");
  }
  inv.reject(fmt::format("{} is not available in this shell", inv.name()));
}

// Empty means either an unknown name or a folder the machine doesn't have configured;
// resolve_directory rejects both with one message.
std::optional<fs::path> base_directory(std::string_view name, const AppHandle& app) {
  auto home = core::home_dir();
  auto user_dir = [](GUserDirectory d) -> std::optional<fs::path> {
    // GLib returns null for a folder that isn't configured, and a path must not be built from
    // null. The string belongs to GLib, so it is copied and never freed here.
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  if (name == "home") return home;
  if (name == "appData") return app.app_data_dir();
  if (name == "appConfig") return fs::path(g_get_user_config_dir()) / app.context().identifier;
  if (name == "appCache") return fs::path(g_get_user_cache_dir()) / app.context().identifier;
  if (name == "data") return fs::path(g_get_user_data_dir());
  if (name == "config") return fs::path(g_get_user_config_dir());
  if (name == "cache") return fs::path(g_get_user_cache_dir());
  if (name == "desktop") return user_dir(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return user_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return user_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return user_dir(G_USER_DIRECTORY_PICTURES);
  if (name == "audio") return user_dir(G_USER_DIRECTORY_MUSIC);
  if (name == "video") return user_dir(G_USER_DIRECTORY_VIDEOS);
  if (name == "temp") return fs::path(g_get_tmp_dir());
  return std::nullopt;
}

// Works on path text and doesn't check that the result exists. Only resolve_directory and resolve
// depend on the machine, through its known folders and the current directory.
void path_facility(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  const std::string& cmd = call.command;
  if (cmd == "resolve_directory") {
    auto directory = inv.required<std::string>("directory");
    if (!directory) return inv.reject(directory.error());
    auto base = base_directory(*directory, call.app);
    if (!base) return inv.reject(fmt::format("unknown or unavailable directory: {}", *directory));
    auto path = inv.optional<std::string>("path");
    // Appending an absolute path replaces the base: "/home/u" with "docs" gives "/home/u/docs",
    // but with "/srv" gives "/srv".
    if (path && *path) *base /= **path;
    return inv.resolve(base->string());
  }
  if (cmd == "join" || cmd == "resolve") {
    auto paths = inv.required<std::vector<std::string>>("paths");
    if (!paths) return inv.reject(paths.error());
    fs::path out;
    // The same rule holds for each part: "a", "/b", "c" joins to "/b/c".
    for (const auto& p : *paths) out /= p;
    // With "/w" as the current directory, "a" and "../b" join to "a/../b" and resolve to "/w/b".
    // The dots are folded as text, without following symbolic links.
    if (cmd == "resolve") out = fs::absolute(out).lexically_normal();
    return inv.resolve(out.string());
  }
  auto path = inv.required<std::string>("path");
  if (!path) return inv.reject(path.error());
  fs::path p(*path);
  if (cmd == "normalize") return inv.resolve(p.lexically_normal().string());
  if (cmd == "is_absolute") return inv.resolve(p.is_absolute());
  if (cmd == "dirname") return inv.resolve(p.parent_path().string());
  if (cmd == "basename") {
    std::string name = p.filename().string();
    auto ext = inv.optional<std::string>("ext");
    // The suffix is cut exactly as given, dot included: "a.txt" with ".txt" gives "a", with "txt"
    // gives "a.".
    if (ext && *ext && name.ends_with(**ext)) name.resize(name.size() - (*ext)->size());
    return inv.resolve(name);
  }
  if (cmd == "extname") {
    std::string ext = p.extension().string();
    if (ext.empty()) return inv.reject("no extension");
    // extension() keeps its leading dot, which is cut here: "a.tar.gz" gives "gz". A name such as
    // ".profile" has no extension and was rejected above.
    return inv.resolve(ext.substr(1));
  }
  inv.reject(fmt::format("Command {} not found", inv.name()));
}

void image_facility(ShellCore& core, FacilityCall& call) {
  const Invocation& inv = call.invocation;
  auto rid = inv.required<std::uint64_t>("rid");
  if (!rid) return inv.reject(rid.error());
  auto image = core.resources().get<ImageResource>(*rid);
  if (!image) return inv.reject(fmt::format("resource id {} is invalid", *rid));
  if (call.command == "size") return inv.resolve(core::Json{{"width", image->width}, {"height", image->height}});
  // The raw pixels travel as base64 text: a 2 by 1 image of four bytes per pixel is 8 bytes, so 12
  // characters.
  if (call.command == "rgba") return inv.resolve(core::base64_encode(image->rgba));
  inv.reject(fmt::format("{} is not available in this shell", inv.name()));
}

// The page's commands that show, raise, focus, minimize, maximize, make full screen, keep
// above or below, move, resize or retitle a window, or make one: refused while one of the
// program's dialogs is up, so the dialog stays the topmost window with the keyboard and the
// only one titled as it is. Nothing is queued.
bool changes_windows(std::string_view facility, std::string_view command) {
  // Names are matched whole. Some, such as set_size, have no branch in window_facility; listing
  // them only changes which refusal they get. A new command that alters a window must be added
  // here, or it will run under an open dialog. Questions and close are not listed and go through.
  static constexpr std::string_view kWindow[] = {
      "show",
      "set_focus",
      "minimize",
      "unminimize",
      "maximize",
      "unmaximize",
      "toggle_maximize",
      "internal_toggle_maximize",
      "set_fullscreen",
      "set_simple_fullscreen",
      "set_always_on_top",
      "set_always_on_bottom",
      "set_visible_on_all_workspaces",
      "set_position",
      "set_size",
      "set_min_size",
      "set_max_size",
      "set_size_constraints",
      "center",
      "start_dragging",
      "start_resize_dragging",
      // An undecorated window the size of the screen passes for a full-screen one.
      "set_decorations",
      "request_user_attention",
      // A window titled as the dialog passes for it.
      "set_title",
  };
  static constexpr std::string_view kWebview[] = {
      "create_webview_window", "create_webview", "set_webview_size", "set_webview_position",
      "set_webview_focus",     "webview_show",   "reparent",
  };
  if (facility == "window") return std::ranges::find(kWindow, command) != std::end(kWindow);
  if (facility == "webview") return std::ranges::find(kWebview, command) != std::end(kWebview);
  return false;
}

}  // namespace

// True means the call has been answered, whether resolved or rejected. False means the facility,
// or the resources command, isn't handled here and no answer was given, so the caller still owes
// one.
bool handle_core_facility(ShellCore& core, std::string_view facility, FacilityCall& call) {
  const Invocation& inv = call.invocation;
  if (program_dialog_up() && changes_windows(facility, call.command)) {
    log::warn(kTarget, "shell: window {} asked {} while a dialog is open: refused", inv.window_label(), inv.name());
    // The answer call returns nothing, so the comma operator runs it first and then yields true;
    // the lines below use the same form.
    return inv.reject(std::string(kWindowWhileDialog)), true;
  }
  if (facility == "event") return event_facility(core, call), true;
  if (facility == "window") return window_facility(core, call), true;
  if (facility == "webview") return webview_facility(core, call), true;
  if (facility == "app") return app_facility(core, call), true;
  if (facility == "path") return path_facility(call), true;
  if (facility == "image") return image_facility(core, call), true;
  // Only close is taken; other resources commands fall through to the false at the end.
  if (facility == "resources" && call.command == "close") {
    auto rid = inv.required<std::uint64_t>("rid");
    if (!rid) return inv.reject(rid.error()), true;
    core.resources().close(*rid);
    return inv.resolve(nullptr), true;
  }
  if (facility == "menu" || facility == "tray") {
    return inv.reject(fmt::format("{} is not available in this shell", inv.name())), true;
  }
  return false;
}

}  // namespace ostrel::shell
