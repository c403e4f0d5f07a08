// The support view's repairs: which scripts a folder offers, and which terminal (fake
// programs on a private search path) starts the chosen one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/page_call.h"
#include "core/json.h"
#include "core/process.h"
#include "repair/commands.h"
#include "repair/support_fix.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Runs repair actions against three throwaway folders: scripts, a private program folder, and the
// recordings that fake programs leave behind. A test fills the first two, calls `run()`, which
// passes the action word and a starter bound to `bin_` on to the repair code, and then learns from
// `recorded()` which program got which arguments. Programs start detached, so a recording may
// appear only after `run()` has returned. Two tests step outside this path: one feeds a terminal's
// command text to a real `sh`, the other goes through the page's commands. `kTerminals` has the
// terminal that must win in first place.
const std::vector<std::string> kTerminals = {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal",
                                             "xterm"};
// Action word and script file, used to put a full set of scripts in place.
const std::vector<std::pair<std::string, std::string>> kScripts = {
    {"restart", "fix-gateway-restart.sh"}, {"medium", "fix-gateway-medium.sh"},
    {"severe", "fix-gateway-severe.sh"},   {"config", "fix-harrowen-config.sh"},
    {"key401", "fix-minimax-401-key.sh"},  {"leftover", "fix-harrowen-leftover.sh"},
};

class SupportFix : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in `install dir` is part of each script path, so a command that fails to quote the
    // path would split it.
    scripts_ = test_root() / "install dir" / "support";
    bin_ = test_root() / "bin";
    calls_ = test_root() / "calls";
    fs::create_directories(scripts_);
    fs::create_directories(bin_);
    fs::create_directories(calls_);
  }

  // A fake program that records its arguments, one per line, in calls/<name>.
  void fake(const std::string& name, int exit_code = 0) {
    // The arguments go to a `.tmp` file that is then renamed, so a recording that exists is
    // complete. `mv` is called by its full path and needs no search path. The exit code comes
    // last, so a program that fails has still recorded its call.
    write_text(bin_ / name,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (calls_ / name).string() +
                   ".tmp'\n/bin/mv '" + (calls_ / name).string() + ".tmp' '" + (calls_ / name).string() + "'\nexit " +
                   std::to_string(exit_code) + "\n",
               0755);
  }
  // A "program" that exists but cannot be executed.
  void broken(const std::string& name) { write_text(bin_ / name, "not a program", 0644); }
  // The content does not matter: the programs given this path in these tests are fakes that only
  // note it.
  void script(const std::string& file) { write_text(scripts_ / file, "#!/bin/bash\necho fix\n", 0755); }

  // Waits up to 250 times 20 ms, five seconds, for the recording. If none appears the list is
  // empty, and the caller's comparison fails.
  std::vector<std::string> recorded(const std::string& name) {
    const fs::path file = calls_ / name;
    for (int i = 0; i < 250 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> lines;
    if (!fs::exists(file)) return lines;
    std::string text = read_text(file), line;
    // Each newline ends one argument, so an empty argument is kept as an empty entry.
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

  std::expected<void, std::string> run(const std::string& action) {
    return repair::run_support_fix(scripts_, action, repair::detached_starter(bin_.string()));
  }

  fs::path scripts_, bin_, calls_;
};

TEST_F(SupportFix, StatusListsOnlyThePresentScriptsInTableOrder) {
  EXPECT_EQ(repair::support_status_answer(std::nullopt),
            (Json{{"available", false}, {"dir", nullptr}, {"actions", Json::array()}}));
  // An existing folder counts as available even with no script in it.
  EXPECT_EQ(repair::support_status_answer(scripts_),
            (Json{{"available", true}, {"dir", scripts_.string()}, {"actions", Json::array()}}));

  // Made in the opposite order to the one expected below, so creation order cannot pass for table
  // order.
  script("fix-harrowen-leftover.sh");
  script("fix-gateway-medium.sh");
  fs::create_directories(scripts_ / "fix-gateway-severe.sh");                                   // a folder is no script
  fs::create_symlink(scripts_ / "fix-gateway-medium.sh", scripts_ / "fix-minimax-401-key.sh");  // a link to one is
  write_text(scripts_ / "fix-gateway-restart", "", 0755);                                       // no suffix
  EXPECT_EQ(repair::support_status_answer(scripts_)["actions"], (Json{"medium", "key401", "leftover"}));
}

TEST_F(SupportFix, TheFirstTerminalThatStartsRunsTheScript) {
  for (const auto& [word, file] : kScripts) script(file);
  const std::string path = (scripts_ / "fix-gateway-restart.sh").string();
  struct Case {
    std::string present;  // the only terminal that can be started
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"x-terminal-emulator", {"-e", "bash", path}},
      {"gnome-terminal", {"--", "bash", path}},
      {"konsole", {"-e", "bash", path}},
      // One command text: the path is quoted so its space does not split it.
      {"xfce4-terminal", {"-e", "bash '" + path + "'"}},
      {"xterm", {"-e", "bash", path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    // Programs and recordings of the previous case must go, or an earlier terminal could start or
    // seem to have started.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove_all(calls_);
    fs::create_directories(calls_);
    for (const auto& t : kTerminals) {
      // The other terminals exist but cannot be executed, so the starter has to move on past a
      // failed start, not just past a missing file.
      if (t != c.present) broken(t);
    }
    fake(c.present);
    fake("bash");
    ASSERT_TRUE(run("restart").has_value());
    EXPECT_EQ(recorded(c.present), c.args);
    // `bash` could have started too. With a terminal running it must not, or the script would run
    // twice.
    EXPECT_FALSE(fs::exists(calls_ / "bash"));
  }
}

TEST(SupportFixTerminal, TheOneTextCommandKeepsAnyScriptPathAsOneArgument) {
  // xfce4-terminal splits its "-e" text like a shell does; sh shows what it would get.
  for (std::string path : {"/opt/my apps/fix.sh", "/opt/it's here/fix.sh", "/opt/a;b $(x) \"q\"/fix.sh"}) {
    SCOPED_TRACE(path);
    const auto commands = repair::terminal_commands(path);
    ASSERT_EQ(commands.size(), 5u);
    ASSERT_EQ(commands[3][0], "xfce4-terminal");
    ASSERT_EQ(commands[3].size(), 3u);
    core::SpawnSpec spec;
    // The text is pasted in unquoted, so `sh` splits it itself. Correct quoting prints two lines,
    // `bash` and the whole path; a lost quote would print more, or run `$(x)`.
    spec.argv = {"sh", "-c", "for a in " + commands[3][2] + "; do printf '%s\\n' \"$a\"; done"};
    auto run = core::run_capture(spec);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, "bash\n" + path + "\n");
  }
}

TEST_F(SupportFix, TheFirstTerminalWinsEvenWhenItFailsAfterStarting) {
  script("fix-harrowen-config.sh");
  // The first terminal starts and then exits with 3. Starting is what counts, so the exit code
  // must not make the next one start.
  for (const auto& t : kTerminals) fake(t, t == "x-terminal-emulator" ? 3 : 0);
  ASSERT_TRUE(run("config").has_value());
  EXPECT_EQ(recorded("x-terminal-emulator"),
            (std::vector<std::string>{"-e", "bash", (scripts_ / "fix-harrowen-config.sh").string()}));
  // Gives a wrongly started second terminal time to leave a recording before the check that there
  // is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (std::size_t i = 1; i < kTerminals.size(); ++i) EXPECT_FALSE(fs::exists(calls_ / kTerminals[i])) << kTerminals[i];
}

TEST_F(SupportFix, WithoutAnyTerminalTheScriptRunsWithBashAlone) {
  script("fix-minimax-401-key.sh");
  fake("bash");
  ASSERT_TRUE(run("key401").has_value());
  // Run directly, `bash` gets the path alone, without the `-e` a terminal takes.
  EXPECT_EQ(recorded("bash"), (std::vector<std::string>{(scripts_ / "fix-minimax-401-key.sh").string()}));
}

TEST_F(SupportFix, FailuresNameTheMissingFolderTheUnknownActionOrTheSystemError) {
  script("fix-gateway-restart.sh");
  EXPECT_EQ(repair::run_support_fix(std::nullopt, "restart", repair::detached_starter(bin_.string())).error(),
            "未找到修复脚本目录（support）");
  // Words must match exactly: other case, a trailing space or a path to a real script is refused,
  // and the message repeats the word unchanged.
  for (std::string word : {"Restart", "reboot", "", "restart ", "../fix-gateway-restart"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(run(word).error(), "未找到动作对应的修复脚本：" + word);
  }
  EXPECT_EQ(run("medium").error(), "未找到动作对应的修复脚本：medium");  // script not shipped
  // Nothing on the search path at all: not even bash starts.
  EXPECT_EQ(run("restart").error(), "No such file or directory (os error 2)");
}

TEST_F(SupportFix, TheCommandsAnswerThePagesTexts) {
  // The test program's folder has no support scripts installed beside it.
  auto status = page_call("get_support_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.value, (Json{{"available", false}, {"dir", nullptr}, {"actions", Json::array()}}));
  // The folder is missing here too, yet the argument errors come back, so arguments are checked
  // before the folder.
  auto missing = page_call("run_support_fix");
  EXPECT_EQ(missing.value, "command run_support_fix missing required key action");
  auto typed = page_call("run_support_fix", {{"action", 1}});
  EXPECT_EQ(typed.value,
            "invalid args `action` for command `run_support_fix`: invalid type: integer `1`, expected a string");
  auto none = page_call("run_support_fix", {{"action", "restart"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "未找到修复脚本目录（support）");
}

}  // namespace
}  // namespace ostrel::test
