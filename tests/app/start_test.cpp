// The desktop start of the real program, up to the shell: private folders, marker,
// instance lock and the first log line.
#include "app/app_shell.h"
#include "app/single_instance.h"
#include "core/paths.h"
#include "core/process.h"
#include "manifest/manifest.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopStart, PreparesTheDataRootAndLogsTheStart) {
  fs::path root = core::data_root();
  core::SpawnSpec spec;
  spec.argv = {(test::build_dir() / "ostrelai").string()};
  spec.out = core::Stdio::null();
  spec.err = core::Stdio::null();
  auto child = core::spawn(spec);
  ASSERT_TRUE(child) << child.error().text();

  fs::path logs = root / "logs";
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      if (entry.path().filename().string().starts_with("ostrelai.log.")) line = test::read_text(entry.path());
    }
  }
  ASSERT_FALSE(line.empty()) << "no daily log file appeared";
  EXPECT_TRUE(std::regex_search(
      line,
      std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00  INFO ostrelai_lib: Starting OstrelAI\.\.\.\n)")))
      << line;

  for (const char* name : {"config", "logs", "runtime", "agents"})
    EXPECT_EQ(test::file_mode(root / name), 0700u) << name;
  EXPECT_EQ(test::file_mode(root / ".init-ok"), 0600u);
  for (const auto& entry : fs::directory_iterator(logs)) {
    EXPECT_EQ(test::file_mode(entry.path()), 0600u) << entry.path();
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(R"(ostrelai\.log\.\d{4}-\d\d-\d\d)")));
  }
  EXPECT_EQ(test::read_text(root / kLockFileName), fmt::format("{}\n", child->pid()));

  child->kill(SIGTERM);
  auto done = child->wait_for(10s);
  ASSERT_TRUE(done && *done);
}

// Without a display the shell cannot start and the program ends at once; what it logged
// before that is in the file all the same, every time.
TEST(DesktopStart, AStartThatFailsAtOnceKeepsItsFirstLinesInTheLog) {
  fs::path logs = core::data_root() / "logs";
  for (int round = 0; round < 20; ++round) {
    std::error_code ec;
    fs::remove_all(logs, ec);
    core::SpawnSpec spec;
    spec.argv = {(test::build_dir() / "ostrelai").string()};
    spec.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    spec.out = core::Stdio::null();
    spec.err = core::Stdio::null();
    auto child = core::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    auto done = child->wait_for(60s);
    ASSERT_TRUE(done && *done) << "round " << round << ": the program did not end without a display";
    EXPECT_EQ((*done)->code(), std::optional<int>(101)) << "round " << round;
    std::string text;
    for (const auto& entry : fs::directory_iterator(logs, ec)) text += test::read_text(entry.path());
    EXPECT_NE(text.find("Starting OstrelAI..."), std::string::npos)
        << "round " << round << ": the log holds \"" << text << "\"";
  }
}

}  // namespace
}  // namespace ostrel::app

// The main window would paint white until the page's style sheet loads.
TEST(DesktopStart, WindowsWearThePageBackgroundUntilThePagePaints) {
  ostrel::shell::Context context = ostrel::manifest::build_app_context(ostrel::manifest::embedded_assets());
  ostrel::shell::WindowOptions own;
  own.label = "own";
  own.background_color = "#000000";
  context.windows.push_back(own);
  ostrel::app::paint_windows_as_page(context);
  ASSERT_EQ(context.windows.size(), 2u);
  EXPECT_EQ(context.windows[0].label, "main");
  EXPECT_EQ(context.windows[0].background_color.value_or("none"), "#1E1F22");
  EXPECT_EQ(context.windows[1].background_color.value_or("none"), "#000000");

  // A light choice: the light page's background, and a window's own colour still its own.
  ostrel::shell::Context light = ostrel::manifest::build_app_context(ostrel::manifest::embedded_assets());
  light.windows.push_back(own);
  ostrel::app::paint_windows_as_page(light, ostrel::companion_files::WindowTheme::Light);
  EXPECT_EQ(light.windows[0].background_color.value_or("none"), "#E3E5E8");
  EXPECT_EQ(light.windows[1].background_color.value_or("none"), "#000000");
  EXPECT_FALSE(light.windows[0].desktop_background);

  // A choice that follows the desktop: both looks' backgrounds, for the window to take the
  // desktop's as it opens; a window's own colour still its own.
  ostrel::shell::Context system = ostrel::manifest::build_app_context(ostrel::manifest::embedded_assets());
  system.windows.push_back(own);
  ostrel::app::paint_windows_as_page(system, ostrel::companion_files::WindowTheme::Desktop);
  EXPECT_FALSE(system.windows[0].background_color);
  ASSERT_TRUE(system.windows[0].desktop_background);
  EXPECT_EQ(system.windows[0].desktop_background->light, "#E3E5E8");
  EXPECT_EQ(system.windows[0].desktop_background->dark, "#1E1F22");
  EXPECT_EQ(system.windows[1].background_color.value_or("none"), "#000000");
  EXPECT_FALSE(system.windows[1].desktop_background);
}
