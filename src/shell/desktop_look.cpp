#include "shell/desktop_look.h"

#include <string_view>

namespace ostrel::shell {

bool desktop_prefers_dark(const DesktopLook& look) {
  if (look.prefer_dark) return true;
  // Case matters, as it does to the engine: "Adwaita:Dark" is a light page.
  auto dark_name = [](std::string_view name, bool variant) {
    return name.ends_with("-dark") || name.ends_with("-Dark") || (variant && name.ends_with(":dark"));
  };
  if (look.gtk_theme) return dark_name(*look.gtk_theme, true);
  return dark_name(look.theme_name, false);
}

}  // namespace ostrel::shell
