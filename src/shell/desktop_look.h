#pragma once
// Whether the desktop asks for a dark look, decided as WebKitGTK decides the page's
// prefers-color-scheme, so a window can wear the look its page is about to draw before the
// page has drawn anything.
#include <optional>
#include <string>

namespace ostrel::shell {

// What GTK hands the engine.
struct DesktopLook {
  bool prefer_dark = false;              // GtkSettings' gtk-application-prefer-dark-theme
  std::optional<std::string> gtk_theme;  // the GTK_THEME variable, when it is set (even empty)
  std::string theme_name;                // GtkSettings' gtk-theme-name
};

// The engine's rule: the dark preference; else a set GTK_THEME alone decides (a name ending in
// ":dark", "-dark" or "-Dark"); else the theme's name ending in "-dark" or "-Dark".
bool desktop_prefers_dark(const DesktopLook& look);

}  // namespace ostrel::shell
