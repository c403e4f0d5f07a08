// The process table, the ownership test of a recorded pid, the pid record and the
// permission walk.
#include "brindlex/sleeper.h"
#include "brindlex/supervision/supervise.h"
#include "brindlex/supervision_fixture.h"
#include "core/process.h"
#include "support/eventually.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;

TEST(StatFields, TheCommandNameMayHoldParenthesesAndSpaces) {
  // The command name here is "a) Z (b", so the fields begin after the last closing parenthesis.
  // Splitting at the first one would read the state as Z, a zombie, instead of S.
  auto f = bx::stat_fields("123 (a) Z (b) S 1 77 77 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 9999 0");
  // Asserted before the indexing below, which reaches up to f[19]. Counted from the state at 0,
  // index 1 is the parent, 2 the process group and 19 the start time.
  ASSERT_GE(f.size(), 20u);
  EXPECT_EQ(f[0], "S");
  EXPECT_EQ(f[1], "1");
  EXPECT_EQ(f[2], "77");
  EXPECT_EQ(f[19], "9999");
  EXPECT_TRUE(bx::stat_fields("no parenthesis at all").empty());
}

TEST(ProcessTable, AZombieCountsAsGone) {
  core::SpawnSpec spec;
  spec.argv = {"/bin/true"};
  auto child = core::spawn(spec);
  ASSERT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(child->pid());
  // Nothing has waited for the child, so once it exits it stays in the process table as a zombie.
  // Its number still exists then, and the state has to be looked at to count it as gone.
  ASSERT_TRUE(eventually([&] { return !bx::pid_alive(pid); }));
  EXPECT_FALSE(bx::read_proc_cmdline(pid));
  EXPECT_EQ(bx::classify_pid_owner(pid, "/x").kind, bx::PidOwnership::Kind::Dead);
  // To kill(), pid 0 means the caller's own process group, so a bare existence probe would succeed
  // for it.
  EXPECT_FALSE(bx::pid_alive(0));
}

TEST(ProcessTable, ParentsStartTimesAndOwnSelf) {
  auto own = static_cast<std::uint32_t>(::getpid());
  core::SpawnSpec spec;
  spec.argv = {"/bin/sleep", "10"};
  auto child = core::spawn(spec);
  ASSERT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_TRUE(bx::is_descendant_of(pid, own));
  // A process counts as its own descendant.
  EXPECT_TRUE(bx::is_descendant_of(own, own));
  EXPECT_FALSE(bx::is_descendant_of(own, pid));
  // The walk up from pid 1 has no further ancestor to try and must end with false.
  EXPECT_FALSE(bx::is_descendant_of(1, own));
  ASSERT_TRUE(bx::proc_start_time(pid) && bx::proc_start_time(own));
  // Start times are counted in clock ticks, so a child started within the same tick as its parent
  // has an equal value, not a greater one.
  EXPECT_GE(*bx::proc_start_time(pid), *bx::proc_start_time(own));
  // Until its exec is through, the child shows the parent's command line, or none.
  const std::vector<std::string> sleeping{"/bin/sleep", "10"};
  EXPECT_TRUE(eventually([&] { return bx::read_proc_cmdline(pid) == sleeping; }, std::chrono::seconds(20)));
  // The child was spawned without a new session and stays in the test's group, so its pid is not a
  // group number.
  EXPECT_FALSE(bx::is_group_leader(pid));
}

TEST(SamePath, Table) {
  fs::create_directories(test_root() / "real");
  fs::create_symlink(test_root() / "real", test_root() / "link");
  const std::string real = (test_root() / "real").string();
  struct Case {
    std::string a, b;
    bool same;
  };
  // Existing paths are equal when they resolve to the same place, through links, ".." and a
  // trailing slash. For missing paths the trailing slash is still ignored. The last case guards
  // against a mere prefix comparison.
  const std::vector<Case> cases = {
      {real, real + "/", true},
      {real, (test_root() / "link").string(), true},
      {real, (test_root() / "real" / ".." / "real").string(), true},
      {"/no/such/dir/", "/no/such/dir", true},
      {"/no/such/dir", "/no/such/other", false},
      {real, real + "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bx::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ClassifyPidOwner, ByProgramNameAndASeparateConfigDirPair) {
  const fs::path config = daemon_config_dir();
  fs::create_directories(config);
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    bx::PidOwnership::Kind kind;
  };
  // The program name may carry a suffix, as in brindlex-x86, but not a prefix, as in mybrindlex.
  // The folder must follow --config-dir as an argument of its own: the form joined by "=" is
  // foreign even with the right folder, and so is a daemon serving another folder.
  const std::vector<Case> cases = {
      {test_root() / "opt" / "brindlex-x86",
       {"daemon", "--config-dir", config.string() + "/"},
       bx::PidOwnership::Kind::Ours},
      {test_root() / "a" / "brindlex", {"daemon", "--config-dir=" + config.string()}, bx::PidOwnership::Kind::Foreign},
      {test_root() / "b" / "mybrindlex", {"daemon", "--config-dir", config.string()}, bx::PidOwnership::Kind::Foreign},
      {test_root() / "c" / "brindlex",
       {"daemon", "--config-dir", "/elsewhere/config"},
       bx::PidOwnership::Kind::Foreign},
  };
  for (const Case& c : cases) {
    auto child = spawn_sleeper(c.program, c.args);
    auto pid = static_cast<std::uint32_t>(child.pid());
    // Until the exec is through, the command line may still be the parent's or empty. The awaited
    // size is the arguments plus one for the program itself.
    ASSERT_TRUE(eventually(
        [&] { return bx::read_proc_cmdline(pid) && bx::read_proc_cmdline(pid)->size() == c.args.size() + 1; }));
    auto owner = bx::classify_pid_owner(pid, config);
    EXPECT_EQ(owner.kind, c.kind) << c.program;
    if (c.kind == bx::PidOwnership::Kind::Foreign) {
      std::string joined = c.program.string();
      for (const auto& a : c.args) joined += " " + a;
      EXPECT_EQ(bx::debug_ownership(owner), "Foreign { cmdline: \"" + joined + "\" }");
    }
  }
  // For Unknown, the field named cmdline carries the reason instead of a command line.
  EXPECT_EQ(bx::debug_ownership({bx::PidOwnership::Kind::Unknown, "无法读取命令行"}),
            "Unknown { cmdline: \"无法读取命令行\" }");
}

TEST(KillSignal, OursIsNamedByAPidfdTakenWithTheCheck) {
  const fs::path config = test_root() / "config";
  auto daemon = spawn_sleeper(test_root() / "opt" / "brindlex", {"daemon", "--config-dir", config.string()});
  auto pid = static_cast<std::uint32_t>(daemon.pid());
  ASSERT_TRUE(eventually([&] { return bx::read_proc_cmdline(pid) && bx::read_proc_cmdline(pid)->size() == 4; }));
  auto owner = bx::classify_pid_owner(pid, config);
  ASSERT_EQ(owner.kind, bx::PidOwnership::Kind::Ours);
  // An owner that is Ours comes with a handle on the process itself. Signals sent through it
  // cannot reach another program that is later given the same number.
  ASSERT_TRUE(owner.process);
  EXPECT_EQ(owner.process->pid(), daemon.pid());
  EXPECT_TRUE(owner.process->running());
  // As a signed pid, 0xFFFFFFFF is -1. Both values must be classified as Dead, so that no caller
  // goes on to signal them.
  for (std::uint32_t nobody : {0u, 0xFFFFFFFFu}) {  // our own group, every process
    EXPECT_EQ(bx::classify_pid_owner(nobody, config).kind, bx::PidOwnership::Kind::Dead);
  }
  ASSERT_TRUE(owner.process->send(SIGTERM));
  // Waiting reaps the daemon and confirms that the signal sent through the handle is what ended
  // it; only after that is the handle expected to report it as not running.
  auto status = daemon.wait_for(2s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal(), SIGTERM);
  EXPECT_FALSE(owner.process->running());
}

TEST(PidRecord, WrittenPrettyPrivateAndReadBack) {
  bx::PidRecord r{4321, 40001, "/opt/brindlex \"x\"", "/home/u/.ostrelai/config", 1700000000};
  bx::write_pid_record(app_dir(), r);
  // The second write meets an existing record and must replace it without trouble or leftovers.
  bx::write_pid_record(app_dir(), r);
  fs::path path = bx::pid_record_path(app_dir());
  // The text is compared byte for byte: two-space indent, fixed key order, escaped quotes in the
  // binary path and no newline at the end.
  EXPECT_EQ(read_text(path),
            "{\n  \"pid\": 4321,\n  \"port\": 40001,\n  \"binary\": \"/opt/brindlex \\\"x\\\"\",\n"
            "  \"config_dir\": \"/home/u/.ostrelai/config\",\n  \"started_at\": 1700000000\n}");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(path.parent_path()), 0700u);
  // The temporary name beside the record must be gone once the write is done.
  EXPECT_FALSE(fs::exists(path.parent_path() / "brindlex.pid.json.tmp"));
  auto back = bx::read_pid_record(app_dir());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, r.pid);
  EXPECT_EQ(back->port, r.port);
  EXPECT_EQ(back->binary, r.binary);
  EXPECT_EQ(back->started_at, r.started_at);
}

TEST(PidRecord, MalformedRecordsReadAsAbsent) {
  CapturedLog& log = captured_log();
  const std::string base = R"("binary":"b","config_dir":"c","started_at":1)";
  struct Case {
    std::string text;
    bool readable;
  };
  // Unknown keys are ignored and a negative started_at is accepted, but every known field has to
  // be there with the right type. Port 70000 exceeds the 16-bit maximum of 65535, a pid may be
  // neither negative nor fractional, and text after the closing brace spoils the record.
  const std::vector<Case> cases = {
      {R"({"pid":1,"port":2,)" + base + "}", true},
      {R"({"pid":1,"port":2,"extra":[1],)" + base + "}", true},
      {R"({"pid":1,"port":2,"started_at":-5,"binary":"b","config_dir":"c"})", true},
      {R"({"pid":1,"port":70000,)" + base + "}", false},
      {R"({"pid":1,"port":2,"binary":"b","config_dir":"c"})", false},
      {R"({"pid":-1,"port":2,)" + base + "}", false},
      {R"({"pid":1.5,"port":2,)" + base + "}", false},
      {R"({"pid":1,"port":2,"binary":3,"config_dir":"c","started_at":1})", false},
      {R"({"pid":1,"port":2,)" + base + "} x", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    log.clear();
    write_text(bx::pid_record_path(app_dir()), c.text);
    EXPECT_EQ(bx::read_pid_record(app_dir()).has_value(), c.readable) << c.text;
    // The warning must appear exactly when the record is rejected; a readable one stays silent.
    EXPECT_EQ(log.has("解析失败（当作不存在）"), !c.readable) << c.text;
  }
  log.clear();
  bx::delete_pid_file(app_dir());
  EXPECT_TRUE(log.has("supervise: 已清理 pid 文件"));
  log.clear();
  // Now there is no file left to delete. Neither this call nor the read after it may log anything.
  bx::delete_pid_file(app_dir());
  EXPECT_FALSE(bx::read_pid_record(app_dir()));
  EXPECT_EQ(log.all(), "") << "a missing record is no news";
}

TEST(HardenPermissions, TightensWithoutWideningOrFollowingLinks) {
  const fs::path root = test_root() / "tree";
  write_text(root / "script.sh", "#!/bin/sh\n", 0744);
  write_text(root / "group-exec", "x", 0750);
  write_text(root / "notes.txt", "x", 0644);
  write_text(root / "private", "x", 0600);
  write_text(root / "sub" / "deep" / "f", "x", 0666);
  ::chmod((root / "sub").c_str(), 0755);
  // The link targets outside the tree start with loose modes on purpose, so that any tightening
  // through a link would show.
  write_text(test_root() / "outside" / "target", "x", 0644);
  ::chmod((test_root() / "outside").c_str(), 0755);
  fs::create_symlink(test_root() / "outside" / "target", root / "link-to-file");
  fs::create_symlink(test_root() / "outside", root / "link-to-dir");

  auto [dirs, files] = bx::harden_permissions_tree(root);
  // The folders are tree, sub and deep, so the root itself is counted. The five files include
  // "private", which already had mode 0600, so the count is of files visited rather than changed.
  // The two links count as neither.
  EXPECT_EQ(dirs, 3u);
  EXPECT_EQ(files, 5u);
  // The owner's bits are kept and those of group and others dropped: 0744 and 0750 become 0700,
  // while 0644 and 0666 become 0600. Execute permission is never added to a file that lacked it.
  EXPECT_EQ(file_mode(root / "script.sh"), 0700u);
  EXPECT_EQ(file_mode(root / "group-exec"), 0700u);
  EXPECT_EQ(file_mode(root / "notes.txt"), 0600u);
  EXPECT_EQ(file_mode(root / "sub" / "deep" / "f"), 0600u);
  EXPECT_EQ(file_mode(root / "sub"), 0700u);
  // chmod follows symbolic links, so a walk that treated the links as ordinary entries would have
  // changed these two modes.
  EXPECT_EQ(file_mode(test_root() / "outside" / "target"), 0644u);
  EXPECT_EQ(file_mode(test_root() / "outside"), 0755u);
}

}  // namespace
}  // namespace ostrel::test
