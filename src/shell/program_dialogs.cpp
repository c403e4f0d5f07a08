#include "shell/program_dialogs.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "shell/held_keys.h"
#include "shell/user_input.h"

namespace ostrel::shell {

namespace {

constexpr const char* kTarget = "ostrelai_lib::shell::input";
using Clock = DialogWait::Clock;

// The dialogs up now, the last shown last.
std::vector<GtkWidget*> g_up;
std::function<void(bool)> g_watcher;

// The last key and the last pointer button pressed on any of the program's windows: a dialog
// that shows counts them, so typing or clicking that began before it runs on into its wait.
struct LastPress {
  Clock::time_point at;           // as it was handled
  std::optional<guint32> server;  // the display server's stamp on it
};
std::optional<LastPress> g_last_key, g_last_button;

// The place and selection of the focus as the dialog showed, given back when it takes input.
struct KeptFocus {
  GtkWidget* widget = nullptr;  // weak
  std::optional<std::pair<gint, gint>> selection;

  void keep(GtkWindow* window) {
    forget();
    widget = gtk_window_get_focus(window);
    if (widget == nullptr) return;
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
    gint start = 0;
    gint end = 0;
    if (GTK_IS_EDITABLE(widget) && gtk_editable_get_selection_bounds(GTK_EDITABLE(widget), &start, &end))
      selection = std::pair(start, end);
  }
  void give_back() {
    if (widget == nullptr) return;
    gtk_widget_grab_focus(widget);
    // A field that takes the focus selects all of itself: the name's stem stays what is selected.
    if (selection && GTK_IS_EDITABLE(widget))
      gtk_editable_select_region(GTK_EDITABLE(widget), selection->first, selection->second);
    forget();
  }
  void forget() {
    if (widget != nullptr) g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
    widget = nullptr;
    selection.reset();
  }
};

struct DialogInput {
  explicit DialogInput(Clock::duration double_click) : wait(Clock::now(), double_click) {}
  ~DialogInput() {
    stop_timer();
    focus.forget();
  }
  DialogInput(const DialogInput&) = delete;
  DialogInput& operator=(const DialogInput&) = delete;

  void stop_timer() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
  }

  GtkWidget* dialog = nullptr;
  HeldKeys keys;
  // The presses ignored of each key held from before, told in the log as the key is let go.
  std::map<unsigned, unsigned> ignored;
  DialogWait wait;
  unsigned early = 0;    // presses ignored before the dialog took input
  guint timer = 0;       // until the dialog takes input
  bool waiting = false;  // drawn greyed, its controls out of reach
  KeptFocus focus;
  // When the dialog showed, on this clock and on the display server's.
  Clock::time_point shown_at;
  std::optional<guint32> server_shown;
};

// When a press was made, by the server's stamp on its event: a program busy for a while
// handles typed keys late and close together, but they were pressed as far apart as typed.
Clock::time_point pressed_at(const DialogInput& d, guint32 stamp, Clock::time_point handled) {
  if (!d.server_shown || stamp == GDK_CURRENT_TIME) return handled;
  // Wrapping, as the server's 32-bit milliseconds do.
  const auto since_shown = static_cast<std::int32_t>(stamp - *d.server_shown);
  return d.shown_at + std::chrono::milliseconds(since_shown);
}

std::optional<Clock::time_point> before_show(const DialogInput& d, const std::optional<LastPress>& last) {
  if (!last) return std::nullopt;
  return pressed_at(d, last->server.value_or(GDK_CURRENT_TIME), last->at);
}

void note_press(std::optional<LastPress>& last, guint32 stamp) {
  last = LastPress{.at = Clock::now(), .server = stamp == GDK_CURRENT_TIME ? std::nullopt : std::optional(stamp)};
}

// What the dialog draws its content and its title bar's controls with: greyed and out of the
// pointer's reach while it waits, so the wait is seen and a click there reaches only the
// dialog's own window, which ignores it.
void set_reachable(GtkWidget* dialog, bool reachable) {
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(dialog))) gtk_widget_set_sensitive(content, reachable);
  if (GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(dialog))) gtk_widget_set_sensitive(bar, reachable);
}

// The log says when the dialog starts to take input: the user's record, and the words a check
// waits for before it types or clicks into a dialog. The rule itself is the presses' own clock.
void take_input(DialogInput* d) {
  d->stop_timer();
  if (!d->waiting) return;
  d->waiting = false;
  set_reachable(d->dialog, true);
  d->focus.give_back();
  log::info(kTarget, "shell: a dialog takes keys now: the keyboard was still for a second ({} presses ignored before)",
            d->early);
  log::info(kTarget, "shell: a dialog takes clicks now");
}

void take_input_when_ready(DialogInput* d);

gboolean on_wait_timer(gpointer data) {
  auto* d = static_cast<DialogInput*>(data);
  d->timer = 0;
  take_input_when_ready(d);
  return G_SOURCE_REMOVE;
}

void take_input_when_ready(DialogInput* d) {
  const auto now = Clock::now();
  if (d->wait.takes_input(now)) return take_input(d);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(d->wait.takes_input_from() - now).count();
  d->timer = g_timeout_add(static_cast<guint>(std::max<decltype(left)>(left, 1)), on_wait_timer, d);
}

// A press the dialog does not take yet: the bell says so, each time.
void ignore_early(DialogInput* d, const char* what) {
  gtk_widget_error_bell(d->dialog);
  if (d->early++ == 0)
    log::info(kTarget,
              "shell: a dialog ignores {} until it has waited (shown for half a second, the keyboard still "
              "for a second, no button pressed for half a second)",
              what);
}

gboolean on_dialog_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* d = static_cast<DialogInput*>(data);
  note_press(g_last_key, event->time);
  const bool taken = d->wait.press(DialogWait::Press::Key, pressed_at(*d, event->time, Clock::now()));
  if (d->keys.press(event->hardware_keycode) == HeldKeys::Press::HeldFromBefore) {
    if (d->ignored[event->hardware_keycode]++ == 0)
      log::info(kTarget, "shell: a dialog ignores a key held from before it showed ({})", event->hardware_keycode);
    return TRUE;
  }
  if (!taken) {
    ignore_early(d, "keys");
    return TRUE;
  }
  // Taken before the timer came round: the controls come back for this very key.
  take_input(d);
  return FALSE;
}

gboolean on_dialog_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* d = static_cast<DialogInput*>(data);
  d->keys.release(event->hardware_keycode);
  if (auto it = d->ignored.find(event->hardware_keycode); it != d->ignored.end()) {
    log::info(kTarget, "shell: a dialog ignored {} presses of a key held from before it showed ({})", it->second,
              event->hardware_keycode);
    d->ignored.erase(it);
  }
  return FALSE;
}

// While the dialog waits its controls are out of reach, so a press on them comes to the dialog
// itself. A double or triple click's own events follow their presses.
gboolean on_dialog_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* d = static_cast<DialogInput*>(data);
  if (event->type != GDK_BUTTON_PRESS) return d->waiting ? TRUE : FALSE;
  note_press(g_last_button, event->time);
  if (!d->waiting) return FALSE;
  if (d->wait.press(DialogWait::Press::Button, pressed_at(*d, event->time, Clock::now()))) {
    // Its wait was over: the controls come back, for the next click.
    take_input(d);
    return TRUE;
  }
  ignore_early(d, "clicks");
  return TRUE;
}

gboolean on_dialog_focus_in(GtkWidget* widget, GdkEventFocus*, gpointer data) {
  static_cast<DialogInput*>(data)->keys.focus_in(keys_down(gtk_widget_get_display(widget)));
  return FALSE;
}

// Runs after the dialog's own map, which puts the focus where the user starts (a save
// dialog's name field, its stem selected).
void on_dialog_map(GtkWidget* dialog, gpointer data) {
  auto* d = static_cast<DialogInput*>(data);
  d->shown_at = Clock::now();
  d->server_shown = server_time(dialog);
  d->wait.shown(d->shown_at, before_show(*d, g_last_key), before_show(*d, g_last_button));
  d->early = 0;
  d->stop_timer();
  d->focus.keep(GTK_WINDOW(dialog));
  d->waiting = true;
  set_reachable(dialog, false);
  take_input_when_ready(d);
}

void on_dialog_unmap(GtkWidget*, gpointer data) {
  auto* d = static_cast<DialogInput*>(data);
  d->stop_timer();
  d->focus.forget();
}

// Shown, the dialog asks for the keyboard: a window GTK presents before it is shown only asks
// the window manager to focus it as it maps, and with none nothing would.
gboolean on_dialog_shown(GtkWidget* dialog, GdkEvent*, gpointer) {
  gtk_window_present(GTK_WINDOW(dialog));
  return FALSE;
}

Clock::duration double_click_time(GtkWidget* dialog) {
  gint ms = 0;
  g_object_get(gtk_widget_get_settings(dialog), "gtk-double-click-time", &ms, nullptr);
  return std::chrono::milliseconds(std::max(ms, 0));
}

// A key that was down when the dialog appeared or got the keyboard again, and its
// auto-repeats, are ignored until the key is let go: a held Enter that opened it does not also
// answer it. Any key or click before the dialog has waited is ignored too.
void guard_input(GtkWidget* dialog) {
  auto* d = new DialogInput(double_click_time(dialog));
  d->dialog = dialog;
  d->keys.focus_in(keys_down(gtk_widget_get_display(dialog)));
  g_object_set_data_full(G_OBJECT(dialog), "ostrel-dialog-input", d,
                         [](gpointer p) { delete static_cast<DialogInput*>(p); });
  gtk_widget_add_events(dialog, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_dialog_key_press), d);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(on_dialog_key_release), d);
  g_signal_connect(dialog, "button-press-event", G_CALLBACK(on_dialog_button_press), d);
  g_signal_connect(dialog, "focus-in-event", G_CALLBACK(on_dialog_focus_in), d);
  g_signal_connect(dialog, "map", G_CALLBACK(on_dialog_map), d);
  g_signal_connect(dialog, "unmap", G_CALLBACK(on_dialog_unmap), d);
  g_signal_connect(dialog, "map-event", G_CALLBACK(on_dialog_shown), nullptr);
}

void on_asking_destroyed(GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); }

}  // namespace

gint run_program_dialog(GtkWidget* dialog, GtkWindow* asking) {
  GtkWindow* window = GTK_WINDOW(dialog);
  // The asking window's dialog, stacked over it even when it is full screen; kept above the
  // program's other windows, which the page may have made to cover the screen.
  if (asking != nullptr) gtk_window_set_transient_for(window, asking);
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_keep_above(window, TRUE);
  if (g_object_get_data(G_OBJECT(dialog), "ostrel-dialog-input") == nullptr) guard_input(dialog);
  // Held across the run. A transient dialog outlives its window: closing the asking window
  // ends the run as a cancel, so no dialog stays up with the keyboard answering a page that is
  // gone. The caller still owns the dialog and destroys it.
  g_object_ref(dialog);
  gulong gone = 0;
  if (asking != nullptr) {
    g_object_ref(asking);
    gone = g_signal_connect_swapped(asking, "destroy", G_CALLBACK(on_asking_destroyed), dialog);
  }
  if (g_up.empty() && g_watcher) g_watcher(true);
  g_up.push_back(dialog);
  // Shown on top with the keyboard, with or without a window manager to give it.
  gtk_window_present(window);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_hide(dialog);
  std::erase(g_up, dialog);
  if (g_up.empty() && g_watcher) g_watcher(false);
  if (asking != nullptr) {
    g_signal_handler_disconnect(asking, gone);
    g_object_unref(asking);
  }
  g_object_unref(dialog);
  return response;
}

void watch_program_dialogs(std::function<void(bool up)> watcher) { g_watcher = std::move(watcher); }

bool program_dialog_up() { return !g_up.empty(); }

void note_window_press(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS: return note_press(g_last_key, event->key.time);
    case GDK_BUTTON_PRESS: return note_press(g_last_button, event->button.time);
    default: return;
  }
}

void present_program_dialog() {
  if (!g_up.empty()) gtk_window_present(GTK_WINDOW(g_up.back()));
}

}  // namespace ostrel::shell
