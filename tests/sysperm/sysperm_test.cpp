// The system permission with fakes: pkexec (checks its arguments, keeps the script, then
// exits 126/127 or runs it with /bin/sh), visudo (the real one when installed), systemctl
// (records what is enabled), loginctl, journalctl and logger, all first on PATH, and a
// system root in the test's folder. No test starts the real pkexec or systemctl or
// writes /etc.
#include "app/page_call.h"
#include "support/temp_home.h"
#include "sysperm/internal.h"
#include "sysperm/sysperm.h"
#include "sysperm/test_hooks.h"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace ostrel::test {
namespace {

namespace sp = sysperm;
namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used by the fake visudo, which accepts any file when this program is missing, and by the test
// that checks the golden files directly.
constexpr const char* kRealVisudo = "/usr/sbin/visudo";

// Resolves links and `..` first, and works for paths that do not exist yet. With the folder
// `/tmp/t`, `/tmp/t/fakes/pkexec` becomes `fakes/pkexec` and passes, while `/usr/bin/pkexec`
// becomes `../../usr/bin/pkexec` and fails. The folder itself counts as inside.
bool inside(const fs::path& p, const fs::path& folder) {
  auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(folder));
  return !rel.empty() && *rel.begin() != "..";
}

// A missing file reads as no lines, so a fake that was not called looks like an empty log.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The tests steer the fakes and read their traces through files in `fakes_`: a mode or marker file
// changes what a fake does, and its logs and argument files show how it was called. What the
// scripts install lands under `root_`.
class Sysperm : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_ = test_root() / "fakes";
    root_ = test_root() / "sysroot";
    fs::create_directories(root_ / "etc/sudoers.d");
    fs::create_directories(root_ / "etc/systemd/system");
    fs::create_directories(root_ / "var/log");
    fs::create_directories(fakes_ / "scripts");
    const std::string f = fakes_.string();
    // Keeps each script under the number of scripts already there, so the first is `0.sh` and the
    // second `1.sh`. The script is stored before the mode is looked at, so a refused request
    // leaves one as well; only a call with wrong arguments (exit 99) leaves none.
    write_text(
        fakes_ / "pkexec",
        "#!/bin/sh\n"
        "[ $# -eq 3 ] && [ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] || { echo \"bad pkexec args: $*\" >&2; exit 99; }\n"
        "n=$(ls '" +
            f + "/scripts' | wc -l)\nprintf '%s' \"$3\" > '" + f +
            "/scripts/'$n.sh\n"
            "mode=$(cat '" +
            f +
            "/pkexec-mode' 2>/dev/null || echo run)\n"
            "case \"$mode\" in 126) exit 126;; 127) exit 127;; esac\nexec /bin/sh -c \"$3\"\n",
        0755);
    write_text(
        fakes_ / "visudo",
        std::string("#!/bin/sh\nif [ -x ") + kRealVisudo + " ]; then exec " + kRealVisudo + " \"$@\"; fi\nexit 0\n",
        0755);
    // The unit is read from the third argument, after the verb and one option. Enabling leaves an
    // `enabled-<unit>` marker and disabling removes it; with a `fail-enable` file present,
    // enabling exits 1 before the marker is made.
    write_text(fakes_ / "systemctl",
               "#!/bin/sh\necho \"$*\" >> '" + f +
                   "/systemctl.log'\n"
                   "case \"$1\" in\n"
                   "  enable) [ -e '" +
                   f + "/fail-enable' ] && exit 1; touch '" + f +
                   "/enabled-'\"$3\";;\n"
                   "  disable) rm -f '" +
                   f +
                   "/enabled-'\"$3\";;\n"
                   "esac\nexit 0\n",
               0755);
    // Written with `>`, so only the arguments of the last call are kept, unlike the systemctl log,
    // which grows.
    write_text(fakes_ / "loginctl",
               "#!/bin/sh\necho \"$*\" > '" + f + "/loginctl.args'\ncat '" + f + "/loginctl.out' 2>/dev/null\nexit 0\n",
               0755);
    // Prints `journal.out` and exits with the number in `journal.rc`, or 0 without that file, so a
    // test can play a journal that fails.
    write_text(fakes_ / "journalctl",
               "#!/bin/sh\necho \"$*\" > '" + f + "/journalctl.args'\ncat '" + f +
                   "/journal.out' 2>/dev/null\n"
                   "exit $(cat '" +
                   f + "/journal.rc' 2>/dev/null || echo 0)\n",
               0755);
    write_text(fakes_ / "logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + f + "/logger.log'\n", 0755);
    // The fakes go in front and the old value stays behind them, because the fake scripts
    // themselves need `ls`, `wc` and `cat`.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (f + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    sp::set_system_paths_for_tests({fakes_ / "pkexec", root_});
    // The guard: nothing below may reach the real runner or the real system root.
    ASSERT_TRUE(inside(sp::system_paths().pkexec, test_root()));
    // A fatal failure in SetUp keeps the test body from running, so a path outside the test's
    // folder stops the test before its first grant.
    ASSERT_TRUE(inside(sp::system_paths().root, test_root()));
    ASSERT_TRUE(inside(sp::dropin_path(), test_root()));
    ASSERT_TRUE(inside(sp::sysperm_data_dir(), test_root()));
    // The account as the code under test resolves it; the expected rules, replies and log lines
    // are built from this name.
    user_ = sp::resolve_username().value_or("");
    ASSERT_FALSE(user_.empty());
  }

  // "126" and "127" make the fake exit with that code without running the script; "run", like no
  // mode file at all, runs it.
  void pkexec_exits(const std::string& mode) { write_text(fakes_ / "pkexec-mode", mode); }
  // Counts the scripts kept by the fake pkexec, which is the number of times a password dialog
  // would have been asked for, refusals included.
  std::size_t privileged_runs() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(fakes_ / "scripts"), fs::directory_iterator()));
  }
  fs::path dropin() const { return root_ / "etc/sudoers.d/ostrel"; }
  fs::path service() const { return root_ / "etc/systemd/system/ostrel-sysperm-expire.service"; }
  fs::path timer() const { return root_ / "etc/systemd/system/ostrel-sysperm-expire.timer"; }
  bool timer_enabled() const { return fs::exists(fakes_ / "enabled-ostrel-sysperm-expire.timer"); }
  fs::path state_file() const { return sp::sysperm_data_dir() / "sysperm-state.json"; }
  std::vector<std::string> grant_log() const { return lines_of(sp::sysperm_data_dir() / "sysperm-grant.log"); }
  std::vector<std::string> logger_calls() const { return lines_of(fakes_ / "logger.log"); }
  // The codes of the grant log's lines, in order.
  std::vector<std::string> log_codes() const {
    std::vector<std::string> out;
    for (const auto& l : grant_log()) {
      auto a = l.find('\t');
      // A line without a tab continues the message of the entry above it and has no code of its
      // own.
      if (a == std::string::npos) continue;
      auto b = l.find('\t', a + 1);
      // The code lies between the first two tabs: `2026-01-02 10:00:00`, tab, `GRANT`, tab,
      // `user=a` gives `GRANT`. Without a second tab, substr cuts the huge length down to the rest
      // of the line.
      out.push_back(l.substr(a + 1, b - a - 1));
    }
    return out;
  }
  static std::string golden(const std::string& name, const std::string& user, const std::string& expiry = {}) {
    std::string text = read_text(fs::path(SYSPERM_GOLDEN_DIR) / name);
    for (auto [from, to] : {std::pair<std::string, std::string>{"@USER@", user}, {"@EXPIRY@", expiry}}) {
      // Looks again from the start after each replacement, so the value put in must not contain
      // the marker itself.
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
    }
    return text;
  }
  static shell::Reply grant(bool all, const std::string& duration, std::vector<std::string> scopes) {
    return page_call("grant_sysperm", Json{{"allowAll", all}, {"duration", duration}, {"scopes", scopes}});
  }

  fs::path fakes_, root_;
  std::string user_;
};

TEST_F(Sysperm, ATimedGrantInstallsTheDropInItsTimerAndTheRecords) {
  // The two clock readings bracket the call, so the recorded grant time can be checked without
  // knowing the exact second.
  const auto before = sp::now_seconds();
  auto reply = grant(false, "hour1", {"apt", "nope"});
  const auto after = sp::now_seconds();
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["granted"], true);
  // An unknown scope is dropped as long as a known one remains; it does not fail the grant.
  EXPECT_EQ(reply.value["scopes"], Json::array({"apt"}));
  EXPECT_EQ(reply.value["username"], user_);

  auto state = sp::read_state();
  ASSERT_TRUE(state && state->granted_at && state->expires_at);
  EXPECT_GE(*state->granted_at, before);
  EXPECT_LE(*state->granted_at, after);
  // The end is counted from the recorded grant time, so the difference is exactly one hour,
  // however long the call took.
  EXPECT_EQ(*state->expires_at - *state->granted_at, 3600);
  EXPECT_EQ(file_mode(state_file()), 0600u);
  EXPECT_EQ(file_mode(sp::sysperm_data_dir()), 0700u);
  EXPECT_EQ(file_mode(sp::sysperm_data_dir() / "sysperm-grant.log"), 0600u);

  // The same text must appear in the drop-in, the timer and the log, so it is made once from the
  // stored end.
  const std::string expiry = sp::format_local_time(*state->expires_at);
  EXPECT_EQ(read_text(dropin()), golden("hour1-apt.sudoers", user_, expiry));
  EXPECT_EQ(file_mode(dropin()), 0440u);
  EXPECT_THAT(read_text(timer()), HasSubstr("\nOnCalendar=" + expiry + "\n"));
  // The expiry unit only removes the drop-in, at its path under the test's root.
  EXPECT_THAT(read_text(service()), HasSubstr("ExecStart=/bin/sh -c 'rm -f " + dropin().string() + "'"));
  EXPECT_TRUE(timer_enabled());
  EXPECT_EQ(log_codes(), std::vector<std::string>{"GRANT"});
  EXPECT_THAT(grant_log()[0], HasSubstr("\tGRANT\tuser=" + user_ + " scopes=apt expiry=" + expiry));
  ASSERT_EQ(logger_calls().size(), 1u);
  EXPECT_THAT(logger_calls()[0], StartsWith("-t ostrel-sysperm -p auth.notice GRANT user=" + user_));
  // Nothing temporary is left beside the drop-in or the units.
  for (const auto& dir : {root_ / "etc/sudoers.d", root_ / "etc/systemd/system"}) {
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_THAT(e.path().string(), ::testing::Not(HasSubstr(".tmp")));
  }
}

TEST_F(Sysperm, TheRuleNamesThePasswdAccountWhateverUserSays) {
  // In a sudoers rule `ALL` stands for every user and `%sudo` for a group, so a name taken from
  // this variable could widen the grant. The rule must come out the same for each value.
  for (const char* user : {"ALL", "%sudo", "root", "  "}) {
    ::setenv("USER", user, 1);
    auto reply = grant(false, "forever", {"all"});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(read_text(dropin()), golden("forever-all.sudoers", user_)) << user;
    EXPECT_EQ(reply.value["username"], user_);
  }
  // A name starts with a letter or underscore and has at most 32 characters: 32 times `a` passes
  // and 33 times fails. `ALL` is refused although its letters alone would fit, and so is a letter
  // outside ASCII.
  const std::pair<std::string, bool> names[] = {{"alice", true},
                                                {"_svc", true},
                                                {"a.b-c_9", true},
                                                {"ALL", false},
                                                {"%sudo", false},
                                                {"9lives", false},
                                                {"", false},
                                                {"a b", false},
                                                {std::string(33, 'a'), false},
                                                {std::string(32, 'a'), true},
                                                {"é", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(sp::valid_username(name), ok) << name;
}

TEST_F(Sysperm, RulesForEachChoiceOfScopes) {
  struct Case {
    bool all;
    std::vector<std::string> scopes;
    std::string golden;
  };
  // The first two choices give the same rule text by different ways, the flag and the scope named
  // `all`. The third names a scope twice, which is accepted.
  const Case cases[] = {
      {true, {}, "forever-all.sudoers"},
      {false, {"all"}, "forever-all.sudoers"},
      {false, {"systemctl", "fs", "systemctl"}, "forever-systemctl-fs.sudoers"},
  };
  for (const auto& c : cases) {
    auto reply = grant(c.all, "forever", c.scopes);
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(read_text(dropin()), golden(c.golden, user_));
    auto state = sp::read_state();
    ASSERT_TRUE(state);
    // The state keeps what was asked for: the scope `all` gives the full rule but leaves
    // `allow_all` false.
    EXPECT_EQ(state->allow_all, c.all);
  }
  // Repeats are stored as they were given.
  EXPECT_EQ(sp::read_state()->scopes, (std::vector<std::string>{"systemctl", "fs", "systemctl"}));
  // Scope names are matched with their case, so `APT` is as unknown as `nope`. With no known scope
  // left the grant is refused.
  auto none = grant(false, "day1", {"nope", "APT"});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "请至少选择一项授权范围");
}

// The fake visudo lets everything through on a machine without sudo, so the expected rules are
// checked here against the real parser, with the user and an expiry filled in.
TEST_F(Sysperm, GoldenDropInsPassTheRealVisudo) {
  if (!fs::exists(kRealVisudo)) GTEST_SKIP() << "sudo is not installed (scripts/setup installs it)";
  for (const std::string name : {"hour1-apt.sudoers", "forever-all.sudoers", "forever-systemctl-fs.sudoers"}) {
    const fs::path file = test_root() / name;
    write_text(file, golden(name, user_, "2026-01-02 03:04:05"), 0440);
    const std::string cmd = std::string(kRealVisudo) + " -c -f '" + file.string() + "' >/dev/null 2>&1";
    // std::system returns a wait status, from which the exit code has to be taken.
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0) << name;
  }
}

TEST_F(Sysperm, AFailedGrantLeavesNoDropInAndTheStateAsItWas) {
  // A state from an earlier grant: scope `fs`, no end, granted at second 5. A failed grant must
  // leave this file byte for byte as it is.
  const sp::StateFile earlier{{"fs"}, false, std::nullopt, 5};
  ASSERT_TRUE(sp::write_state(earlier));
  const std::string state_before = read_text(state_file());
  struct Case {
    std::string mode;
    bool fail_enable;
    std::string begins;
  };
  // In the first two cases the script does not run at all. In the third it runs and fails at
  // enabling the timer, so whatever it had put in place by then must be gone again.
  const Case cases[] = {
      {"126", false, "SYSPERM_CANCELLED: 用户取消了授权（exit=126）"},
      {"127", false,
       "SYSPERM_NO_AGENT: 无法弹出系统密码框（当前会话没有图形认证代理）。\n请退出后从桌面图标重新打开Ostrel。（exit=127）"},
      {"run", true, "SYSPERM_FAILED: 提权失败（exit=1）"},
  };
  for (const auto& c : cases) {
    pkexec_exits(c.mode);
    if (c.fail_enable) write_text(fakes_ / "fail-enable", "");
    auto reply = grant(false, "week1", {"apt"});
    ASSERT_FALSE(reply.ok) << c.mode;
    EXPECT_THAT(reply_text(reply), StartsWith(c.begins));
    EXPECT_FALSE(fs::exists(dropin())) << c.mode;
    EXPECT_EQ(read_text(state_file()), state_before);
    // A failure is logged too, so the log shows the attempt even though nothing was installed.
    EXPECT_EQ(log_codes().back(), "GRANT_FAILED");
  }
  EXPECT_FALSE(timer_enabled());
  // Reports each file by name, so a temporary file left by the failing script shows up as well as
  // the drop-in.
  for (const auto& e : fs::directory_iterator(root_ / "etc/sudoers.d")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Sysperm, AGrantWithoutEndRemovesAnEarlierTimer) {
  ASSERT_TRUE(grant(false, "hour1", {"apt"}).ok);
  ASSERT_TRUE(timer_enabled());
  // A grant without end must take the old units away: the timer of the one-hour grant would
  // otherwise still fire and remove the new drop-in.
  auto reply = grant(false, "forever", {"apt"});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_FALSE(timer_enabled());
  EXPECT_FALSE(fs::exists(service()));
  EXPECT_FALSE(fs::exists(timer()));
  EXPECT_THAT(read_text(dropin()), HasSubstr("# 到期时间：不过期\n"));
  EXPECT_EQ(reply.value["expires_at"], nullptr);
}

TEST_F(Sysperm, ARevokeThatDidNotHappenIsNeverRecordedAsDone) {
  ASSERT_TRUE(grant(false, "day1", {"apt"}).ok);
  // From here the fake refuses, so the removal script does not run and the rule stays in force.
  pkexec_exits("126");
  auto refused = page_call("revoke_sysperm");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(reply_text(refused), StartsWith("SYSPERM_CANCELLED"));
  EXPECT_TRUE(fs::exists(state_file()));
  EXPECT_TRUE(fs::exists(dropin()));
  EXPECT_EQ(log_codes().back(), "REVOKE_FAILED");
  // The state file was kept along with the drop-in, so the status still tells the truth about the
  // rule.
  EXPECT_EQ(page_call("get_sysperm_status").value["granted"], true);

  pkexec_exits("run");
  auto revoked = page_call("revoke_sysperm");
  ASSERT_TRUE(revoked.ok) << revoked.value;
  // Both fields turn false: the record of the grant is gone and so is the drop-in.
  EXPECT_EQ(revoked.value["granted"], false);
  EXPECT_EQ(revoked.value["installed"], false);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_FALSE(fs::exists(timer()));
  EXPECT_EQ(log_codes().back(), "REVOKE");

  // Nothing installed: the revoke still succeeds.
  EXPECT_TRUE(page_call("revoke_sysperm").ok);
}

TEST_F(Sysperm, AnExpiredGrantIsRevokedOnceAndAFailedRevokeSaysTheRuleHolds) {
  write_text(dropin(), "x ALL=(ALL) NOPASSWD: ALL\n", 0440);
  const auto now = sp::now_seconds();
  // The end is the current second and the grant ten seconds earlier, so the status call below
  // already finds the grant expired.
  ASSERT_TRUE(sp::write_state({{"apt"}, false, now, now - 10}));
  pkexec_exits("126");
  auto first = page_call("get_sysperm_status");
  ASSERT_TRUE(first.ok);
  // Reported as not granted because the time is over, though the drop-in still works; the message
  // has to say so.
  EXPECT_EQ(first.value["granted"], false);
  EXPECT_THAT(first.value["message"].get<std::string>(),
              StartsWith("授权已到期，但自动撤销没有完成：SYSPERM_CANCELLED"));
  EXPECT_THAT(first.value["message"].get<std::string>(), HasSubstr("（免密 root 仍然有效，请撤销全部授权）"));
  // Kept after the failed revoke, so the expiry can still be seen and tried again.
  EXPECT_TRUE(fs::exists(state_file()));
  EXPECT_EQ(log_codes().back(), "REVOKE_FAILED");
  EXPECT_THAT(grant_log(), ::testing::Contains(HasSubstr("到期自动撤销失败 err=SYSPERM_CANCELLED")));
  // Taken after the first status call, which made its one attempt. The second call must repeat the
  // message without asking for a password again.
  const std::size_t runs = privileged_runs();
  auto second = page_call("get_sysperm_status");
  EXPECT_EQ(second.value["message"], first.value["message"]);
  EXPECT_EQ(privileged_runs(), runs) << "one password dialog per run";

  // A new expiry is tried again; this time the revoke goes through.
  sp::forget_expiry_attempt();
  // The attempt has been forgotten and the fake runs scripts again, so the next status call does
  // the revoke itself.
  pkexec_exits("run");
  auto third = page_call("get_sysperm_status");
  EXPECT_EQ(third.value["message"], "授权已到期，已自动撤销");
  // This reply describes the grant as it was found, with its drop-in and its end, even though the
  // call has just removed them. The next status call reports `installed` as false.
  EXPECT_EQ(third.value["installed"], true);
  EXPECT_EQ(third.value["expires_at"], now);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(log_codes().back(), "REVOKE_EXPIRED");
  EXPECT_EQ(page_call("get_sysperm_status").value["installed"], false);
}

TEST_F(Sysperm, StatusOfStateAndDropIn) {
  struct Case {
    bool dropin;
    std::optional<sp::StateFile> state;
    bool granted;
    std::string message;
    bool state_kept;
  };
  const auto later = sp::now_seconds() + 3600;
  // Granted needs both a drop-in and a state that names a scope or allows all. A drop-in without
  // such a state is reported as a leftover, and the fifth case keeps its empty state file. In the
  // last case the state has no drop-in, so it is deleted without a message.
  const Case cases[] = {
      {false, std::nullopt, false, "", false},
      {true, std::nullopt, false, "检测到残留授权配置，建议撤销", false},
      {true, sp::StateFile{{}, true, std::nullopt, 1}, true, "", true},
      {true, sp::StateFile{{"apt"}, false, later, 1}, true, "", true},
      {true, sp::StateFile{{}, false, later, 1}, false, "检测到残留授权配置，建议撤销", true},
      {false, sp::StateFile{{"apt"}, false, later, 1}, false, "", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts from nothing; the error code keeps a missing drop-in from throwing.
    fs::remove(dropin(), ec);
    sp::remove_state();
    if (c.dropin) write_text(dropin(), "x\n", 0440);
    if (c.state) {
      ASSERT_TRUE(sp::write_state(*c.state));
    }
    auto s = page_call("get_sysperm_status");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.value["granted"], c.granted);
    EXPECT_EQ(s.value["needs_grant"], !c.granted);
    EXPECT_EQ(s.value["message"], c.message);
    // The grant time comes from the state as it was read, so the last case still reports 1
    // although the call deletes the file.
    EXPECT_EQ(s.value["granted_at"], c.state ? Json(1) : Json(nullptr));
    EXPECT_EQ(fs::exists(state_file()), c.state_kept);
  }
  // The order has to be read from the reply's own text, because a parsed `Json` sorts its keys.
  auto keys = core::parse_ordered_json(*page_call("get_sysperm_status").ordered_text);
  std::vector<std::string> names;
  for (auto& [k, v] : keys->items()) names.push_back(k);
  EXPECT_THAT(names, ::testing::ElementsAre("granted", "installed", "scopes", "allow_all", "expires_at", "granted_at",
                                            "platform", "username", "needs_grant", "message", "can_prompt",
                                            "prompt_blocked_reason"));
}

TEST(SyspermState, FileFormAndStrictReading) {
  // Compared as a whole string, which fixes the key order, the indent of two and the missing line
  // break at the end. Times that are not set are written as null, not left out.
  EXPECT_EQ(
      sp::serialize_state({{"apt", "fs"}, false, 10, 5}),
      "{\n  \"scopes\": [\n    \"apt\",\n    \"fs\"\n  ],\n  \"allow_all\": false,\n  \"expires_at\": 10,\n  \"granted_at\": 5\n}");
  EXPECT_EQ(sp::serialize_state({{}, true, std::nullopt, std::nullopt}),
            "{\n  \"scopes\": [],\n  \"allow_all\": true,\n  \"expires_at\": null,\n  \"granted_at\": null\n}");
  // Both `scopes` and `allow_all` are required, with the right types, while the two times may be
  // missing and unknown keys are ignored. Text after the object makes the whole file invalid.
  const std::pair<std::string, bool> texts[] = {
      {R"({"scopes":["apt"],"allow_all":false})", true},
      {R"({"scopes":["apt"]})", false},
      {R"({"scopes":"apt","allow_all":false})", false},
      {R"({"scopes":[1],"allow_all":false})", false},
      {R"({"scopes":[],"allow_all":false,"expires_at":"soon"})", false},
      {R"({"scopes":[],"allow_all":false} x)", false},
      {R"([])", false},
      {R"({"scopes":[],"allow_all":true,"other":1})", true},
  };
  for (const auto& [text, ok] : texts) EXPECT_EQ(sp::parse_state(text).has_value(), ok) << text;
}

TEST(SyspermPaths, SettingsMoveTheRunnerAndTheRootOnlyToAbsolutePaths) {
  struct Case {
    const char* pkexec;
    const char* root;
    fs::path want_pkexec;
    fs::path want_root;
  };
  // A setting that is unset, empty or relative falls back to the system path, and `~/root` counts
  // as relative because nothing expands it. Each setting is judged alone: `./pkexec` is refused
  // while the root given beside it is used.
  for (const Case& c : {Case{nullptr, nullptr, "/usr/bin/pkexec", "/"}, Case{"", "", "/usr/bin/pkexec", "/"},
                        Case{"/tmp/fakes/pkexec", "/tmp/fake-root", "/tmp/fakes/pkexec", "/tmp/fake-root"},
                        Case{"fakes/pkexec", "fake-root", "/usr/bin/pkexec", "/"},
                        Case{"./pkexec", "/tmp/fake-root", "/usr/bin/pkexec", "/tmp/fake-root"},
                        Case{"/tmp/fakes/pkexec", "~/root", "/tmp/fakes/pkexec", "/"}}) {
    auto paths = sp::system_paths_from(c.pkexec, c.root);
    EXPECT_EQ(paths.pkexec, c.want_pkexec) << (c.pkexec ? c.pkexec : "unset");
    EXPECT_EQ(paths.root, c.want_root) << (c.root ? c.root : "unset");
  }
}

TEST(SyspermSession, WhetherADialogCanBeShown) {
  // The id is the number in a `session-<n>.scope` name. In the second text `c2` is not taken and
  // the 7 of the next line is; without such a name there is no id.
  const std::pair<std::string, std::optional<std::string>> cgroups[] = {
      {"0::/user.slice/user-1000.slice/session-12.scope\n", "12"},
      {"0::/user.slice/session-c2.scope\n1:name=x:/session-7.scope\n", "7"},
      {"0::/init.scope\n", std::nullopt},
  };
  for (const auto& [text, id] : cgroups) EXPECT_EQ(sp::session_id_from_cgroup(text), id) << text;

  const std::string again = "\n请退出后从桌面图标重新打开Ostrel。";
  // An empty reason means a dialog can be shown. Missing `Remote` and `Class` lines do no harm, as
  // the second case shows, but a missing `Type` is reported as unknown. A remote session is
  // refused even when its type is x11. In the last case `Type=tty` decides, not the spaced `Type =
  // x11` or the line without a key.
  const std::pair<std::string, std::string> cases[] = {
      {"Type=x11\nRemote=no\nClass=user\n", ""},
      {"Type=wayland\n", ""},
      {"Type=tty\nRemote=no\nClass=user\n",
       "Ostrel当前运行在非图形会话（会话 12 类型为「tty」），无法弹出系统密码框。" + again},
      {"Type=x11\nRemote=yes\n", "Ostrel当前是从 SSH / 终端启动的，没有图形会话，无法弹出系统密码框。" + again},
      {"Type=wayland\nClass=greeter\n", "当前会话（12）不支持弹出系统密码框，请从桌面图标重新打开Ostrel。"},
      {"", "Ostrel当前运行在非图形会话（会话 12 类型为「未知」），无法弹出系统密码框。" + again},
      {"Type = x11\nnoise\nType=tty\n",
       "Ostrel当前运行在非图形会话（会话 12 类型为「tty」），无法弹出系统密码框。" + again},
  };
  for (const auto& [out, reason] : cases) {
    auto check = sp::decide_prompt("12", out);
    EXPECT_EQ(check.can_prompt, reason.empty()) << out;
    EXPECT_EQ(check.reason, reason) << out;
  }
}

TEST_F(Sysperm, TheAuditMergesTheGrantLogWithSudosRecordsNewestFirst) {
  // The log holds the forms the reader must cope with: a message that runs on to a second line, a
  // time written as `@` and seconds, and an entry with no detail after its code.
  write_text(sp::sysperm_data_dir() / "sysperm-grant.log",
             "2026-01-02 10:00:00\tGRANT\tuser=a scopes=apt expiry=x\n"
             "2026-01-03 09:00:00\tGRANT_FAILED\tuser=a err=SYSPERM_FAILED: 提权失败（exit=1）\nstderr: boom\n"
             "@1767000000\tREVOKE_EXPIRED\tuser=a 到期\n"
             "2026-01-01 08:00:00\tREVOKE\n");
  write_text(fakes_ / "journal.out",
             "2026-01-02T11:00:00+0800 host sudo[1]: a : TTY=pts/0 ; COMMAND=/usr/bin/apt update\n"
             "2026-01-02T12:00:00+0800 host sudo[2]: session opened\n"
             "-- No entries --\n");
  auto reply = page_call("get_sysperm_audit", Json::object());
  ASSERT_TRUE(reply.ok) << reply.value;
  std::vector<std::string> got;
  for (const Json& e : reply.value)
    got.push_back(e["kind"].get<std::string>() + "|" + e["time"].get<std::string>() + "|" +
                  e["command"].get<std::string>());
  // The order is that of the time texts, descending: `@` sorts above the digits, and the `T` of
  // the journal's times above the space of the log's, so on one day the journal's entries come
  // first. A journal line with `COMMAND=` is cut to the command, another is shown whole, and `--
  // No entries --` and the continuation line are dropped.
  EXPECT_THAT(
      got, ::testing::ElementsAre("revoke|@1767000000|REVOKE_EXPIRED — user=a 到期",
                                  "grant|2026-01-03 09:00:00|开启失败 — user=a err=SYSPERM_FAILED: 提权失败（exit=1）",
                                  "exec|2026-01-02T12:00:00+0800|2026-01-02T12:00:00+0800 host sudo[2]: session opened",
                                  "exec|2026-01-02T11:00:00+0800|/usr/bin/apt update",
                                  "grant|2026-01-02 10:00:00|开启系统权限 — user=a scopes=apt expiry=x",
                                  "revoke|2026-01-01 08:00:00|撤销系统权限 — "));
  // Without a limit in the call, 50 is used.
  EXPECT_EQ(read_text(fakes_ / "journalctl.args"), "_COMM=sudo --no-pager -o short-iso -n 50\n");

  // The last `limit` log lines count, continuation lines included; a grant narrows the journal.
  ASSERT_TRUE(sp::write_state({{"apt"}, false, std::nullopt, 1767000000}));
  // The last two log lines are the expired and the plain revoke; the fake journal adds its two
  // entries whatever `-n` says. The four are sorted and cut to two, with the `@` entry first.
  reply = page_call("get_sysperm_audit", Json{{"limit", 2}});
  ASSERT_EQ(reply.value.size(), 2u);
  EXPECT_EQ(reply.value[0]["time"], "@1767000000");
  // The start of the journal search is the grant time in the state written above.
  EXPECT_EQ(read_text(fakes_ / "journalctl.args"), "_COMM=sudo --no-pager -o short-iso -n 2 --since @1767000000\n");
  // Zero is a valid limit that gives an empty list, while a negative one is refused.
  EXPECT_EQ(page_call("get_sysperm_audit", Json{{"limit", 0}}).value.size(), 0u);
  EXPECT_FALSE(page_call("get_sysperm_audit", Json{{"limit", -1}}).ok);

  // No journal that answers: the newest matching lines of auth.log.
  write_text(fakes_ / "journal.rc", "1");
  std::string auth;
  // Eight sudo lines, from `/bin/c0` on the first of the month to `/bin/c7` on the eighth.
  for (int i = 0; i < 8; ++i)
    auth += "2025-12-0" + std::to_string(i + 1) + "T00:00:00 h sudo: a : COMMAND=/bin/c" + std::to_string(i) + "\n";
  // The unrelated line comes last on purpose: if the limit of 3 were applied before the filter, it
  // would use up a place and only `c7` and `c6` would remain.
  write_text(root_ / "var/log/auth.log", auth + "2025-12-09T00:00:00 h sshd: unrelated\n");
  // With the state and the grant log gone, the entries below can come only from auth.log.
  sp::remove_state();
  fs::remove(sp::sysperm_data_dir() / "sysperm-grant.log");
  reply = page_call("get_sysperm_audit", Json{{"limit", 3}});
  got.clear();
  for (const Json& e : reply.value) got.push_back(e["command"]);
  EXPECT_THAT(got, ::testing::ElementsAre("/bin/c7", "/bin/c6", "/bin/c5"));
}

}  // namespace
}  // namespace ostrel::test
