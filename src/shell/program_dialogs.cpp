#include "shell/program_dialogs.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/log.h"
#include "shell/held_keys.h"
#include "shell/user_input.h"

namespace ostrel::shell {

namespace {

constexpr const char* kTarget = "ostrelai_lib::shell::input";
using Clock = StillKeyboard::Clock;

// The dialogs up now, the last shown last.
std::vector<GtkWidget*> g_up;

struct DialogKeys {
  DialogKeys() : still(Clock::now()) {}
  ~DialogKeys() { stop_timer(); }
  DialogKeys(const DialogKeys&) = delete;
  DialogKeys& operator=(const DialogKeys&) = delete;

  void stop_timer() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
  }

  HeldKeys keys;
  // The presses ignored of each key held from before, told in the log as the key is let go.
  std::map<unsigned, unsigned> ignored;
  StillKeyboard still;
  unsigned early = 0;  // presses ignored before the keyboard was still
  guint timer = 0;     // until the dialog takes keys
  // When the dialog showed, on this clock and on the display server's.
  Clock::time_point shown_at;
  std::optional<guint32> server_shown;
};

// When a key was pressed, by the server's stamp on the event: a program busy for a while
// handles typed keys late and close together, but they were pressed as far apart as typed.
Clock::time_point pressed_at(const DialogKeys& d, const GdkEventKey* event) {
  if (!d.server_shown || event->time == GDK_CURRENT_TIME) return Clock::now();
  // Wrapping, as the server's 32-bit milliseconds do.
  const auto since_shown = static_cast<std::int32_t>(event->time - *d.server_shown);
  return d.shown_at + std::chrono::milliseconds(since_shown);
}

void tell_when_still(DialogKeys* d);

gboolean on_still_timer(gpointer data) {
  auto* d = static_cast<DialogKeys*>(data);
  d->timer = 0;
  tell_when_still(d);
  return G_SOURCE_REMOVE;
}

// The log says when the dialog starts to take keys: the user's record, and the word a check
// waits for before it types into a dialog. The rule itself is the press's own clock.
void tell_when_still(DialogKeys* d) {
  const auto now = Clock::now();
  if (d->still.takes_keys(now)) {
    log::info(kTarget,
              "shell: a dialog takes keys now: the keyboard was still for a second ({} presses ignored before)",
              d->early);
    return;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(d->still.takes_keys_from() - now).count();
  d->timer = g_timeout_add(static_cast<guint>(std::max<decltype(left)>(left, 1)), on_still_timer, d);
}

gboolean on_dialog_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* d = static_cast<DialogKeys*>(data);
  const bool still = d->still.press(pressed_at(*d, event));
  if (d->keys.press(event->hardware_keycode) == HeldKeys::Press::HeldFromBefore) {
    if (d->ignored[event->hardware_keycode]++ == 0)
      log::info(kTarget, "shell: a dialog ignores a key held from before it showed ({})", event->hardware_keycode);
    return TRUE;
  }
  if (still) return FALSE;
  if (d->early++ == 0) log::info(kTarget, "shell: a dialog ignores keys until the keyboard is still for a second");
  return TRUE;
}

gboolean on_dialog_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* d = static_cast<DialogKeys*>(data);
  d->keys.release(event->hardware_keycode);
  if (auto it = d->ignored.find(event->hardware_keycode); it != d->ignored.end()) {
    log::info(kTarget, "shell: a dialog ignored {} presses of a key held from before it showed ({})", it->second,
              event->hardware_keycode);
    d->ignored.erase(it);
  }
  return FALSE;
}

gboolean on_dialog_focus_in(GtkWidget* widget, GdkEventFocus*, gpointer data) {
  static_cast<DialogKeys*>(data)->keys.focus_in(keys_down(gtk_widget_get_display(widget)));
  return FALSE;
}

void on_dialog_map(GtkWidget* dialog, gpointer data) {
  auto* d = static_cast<DialogKeys*>(data);
  d->shown_at = Clock::now();
  d->server_shown = server_time(dialog);
  d->still.shown(d->shown_at);
  d->early = 0;
  d->stop_timer();
  tell_when_still(d);
}

void on_dialog_unmap(GtkWidget*, gpointer data) { static_cast<DialogKeys*>(data)->stop_timer(); }

// Shown, the dialog asks for the keyboard: a window GTK presents before it is shown only asks
// the window manager to focus it as it maps, and with none nothing would.
gboolean on_dialog_shown(GtkWidget* dialog, GdkEvent*, gpointer) {
  gtk_window_present(GTK_WINDOW(dialog));
  return FALSE;
}

// A key that was down when the dialog appeared or got the keyboard again, and its
// auto-repeats, are ignored until the key is let go: a held Enter that opened it does not also
// answer it. Any key pressed before the keyboard was still for a second is ignored too.
void guard_keys(GtkWidget* dialog) {
  auto* d = new DialogKeys;
  d->keys.focus_in(keys_down(gtk_widget_get_display(dialog)));
  g_object_set_data_full(G_OBJECT(dialog), "ostrel-dialog-keys", d,
                         [](gpointer p) { delete static_cast<DialogKeys*>(p); });
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_dialog_key_press), d);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(on_dialog_key_release), d);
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
  if (g_object_get_data(G_OBJECT(dialog), "ostrel-dialog-keys") == nullptr) guard_keys(dialog);
  // Held across the run. A transient dialog outlives its window: closing the asking window
  // ends the run as a cancel, so no dialog stays up with the keyboard answering a page that is
  // gone. The caller still owns the dialog and destroys it.
  g_object_ref(dialog);
  gulong gone = 0;
  if (asking != nullptr) {
    g_object_ref(asking);
    gone = g_signal_connect_swapped(asking, "destroy", G_CALLBACK(on_asking_destroyed), dialog);
  }
  g_up.push_back(dialog);
  // Shown on top with the keyboard, with or without a window manager to give it.
  gtk_window_present(window);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_hide(dialog);
  std::erase(g_up, dialog);
  if (asking != nullptr) {
    g_signal_handler_disconnect(asking, gone);
    g_object_unref(asking);
  }
  g_object_unref(dialog);
  return response;
}

bool program_dialog_up() { return !g_up.empty(); }

void present_program_dialog() {
  if (!g_up.empty()) gtk_window_present(GTK_WINDOW(g_up.back()));
}

}  // namespace ostrel::shell
