#include "shell/held_keys.h"

#include <gdk/gdk.h>

#include <array>
#include <map>

#include "core/log.h"
#include "shell/user_input.h"

namespace ostrel::shell {

namespace {

constexpr const char* kTarget = "ostrelai_lib::shell::input";

struct DialogKeys {
  HeldKeys keys;
  // The presses ignored of each key held from before, told in the log as the key is let go.
  std::map<unsigned, unsigned> ignored;
};

gboolean on_dialog_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* d = static_cast<DialogKeys*>(data);
  if (d->keys.press(event->hardware_keycode) != HeldKeys::Press::HeldFromBefore) return FALSE;
  if (d->ignored[event->hardware_keycode]++ == 0)
    log::info(kTarget, "shell: a dialog ignores a key held from before it showed ({})", event->hardware_keycode);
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

}  // namespace

void ignore_keys_held_before(GtkWidget* dialog) {
  auto* d = new DialogKeys;
  d->keys.focus_in(keys_down(gtk_widget_get_display(dialog)));
  g_object_set_data_full(G_OBJECT(dialog), "ostrel-held-keys", d,
                         [](gpointer p) { delete static_cast<DialogKeys*>(p); });
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_dialog_key_press), d);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(on_dialog_key_release), d);
  g_signal_connect(dialog, "focus-in-event", G_CALLBACK(on_dialog_focus_in), d);
}

}  // namespace ostrel::shell

// Last: Xlib's names (None, KeyPress …) are macros that would break the gate's.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace ostrel::shell {

std::set<unsigned> keys_down(GdkDisplay* display) {
  std::set<unsigned> down;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    // The server's key map: bit k of the 256 is X key code k, which is GDK's hardware code.
    std::array<char, 32> map{};
    XQueryKeymap(gdk_x11_display_get_xdisplay(display), map.data());
    for (unsigned code = 0; code < map.size() * 8; ++code)
      if ((static_cast<unsigned char>(map[code / 8]) >> (code % 8)) & 1U) down.insert(code);
    return down;
  }
#endif
  // Wayland has no such question: the compositor names the keys down only in its keyboard
  // enter, which GDK keeps to itself. It sends no press for those keys until they are
  // pressed again, and GDK repeats a key itself, only from a press it delivered and never
  // after the surface lost the keyboard; so no press of a key held from before arrives there.
  (void)display;
  return down;
}

}  // namespace ostrel::shell
