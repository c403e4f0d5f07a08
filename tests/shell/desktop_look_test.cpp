// The desktop's look as the engine reads it for the page's prefers-color-scheme. Each row was
// seen in the engine itself: a view's matchMedia("(prefers-color-scheme: dark)") under that
// GTK_THEME and those settings.
#include "shell/desktop_look.h"

#include <gtest/gtest.h>

namespace ostrel::shell {
namespace {

TEST(DesktopLook, DarkAsTheEngineReportsItToThePage) {
  struct Case {
    DesktopLook look;
    bool dark;
  };
  const auto env = [](std::string theme, std::string name = "Adwaita") {
    return DesktopLook{false, std::move(theme), std::move(name)};
  };
  const auto settings = [](bool prefer_dark, std::string name) {
    return DesktopLook{prefer_dark, std::nullopt, std::move(name)};
  };
  const Case cases[] = {
      // Nothing asks for dark.
      {settings(false, "Adwaita"), false},
      {settings(false, ""), false},
      // GTK_THEME's dark variant, or a dark theme named by it.
      {env("Adwaita:dark"), true},
      {env("Adwaita"), false},
      {env("Adwaita-dark"), true},
      {env("Arc-Dark"), true},
      {env("Adwaita:Dark"), false},
      {env("Arc-DARK"), false},
      {env("Adwaita:dark:extra"), false},
      {env("HighContrast"), false},
      // A GTK_THEME that is set decides alone, even empty: the settings' theme name is not read.
      {env("Adwaita", "Adwaita-dark"), false},
      {env("", "Adwaita-dark"), false},
      {env("Adwaita:dark", "Adwaita"), true},
      // The settings' theme name, with no GTK_THEME; its ":dark" is no variant.
      {settings(false, "Adwaita-dark"), true},
      {settings(false, "Arc-Dark"), true},
      {settings(false, "Adwaita:dark"), false},
      {settings(false, "dark"), false},
      // The application's dark preference wins over everything.
      {settings(true, "Adwaita"), true},
      {DesktopLook{true, "Adwaita", "Adwaita"}, true},
      {DesktopLook{true, "", ""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_prefers_dark(c.look), c.dark)
        << "prefer_dark=" << c.look.prefer_dark << " GTK_THEME=" << c.look.gtk_theme.value_or("(unset)")
        << " gtk-theme-name=" << c.look.theme_name;
  }
}

}  // namespace
}  // namespace ostrel::shell
