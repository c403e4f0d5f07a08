#include "shell/held_keys.h"

#include <gdk/gdk.h>

#include <array>

// Xlib's names (None, KeyPress …) are macros: kept to this file, away from the gate's.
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

std::optional<guint32> server_time(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
  (void)window;
  return std::nullopt;
}

}  // namespace ostrel::shell
