// Acceptance: the canonical text and its seal against fixed vectors (the tickets tool
// server seals with the same code), the check runner with real programs, and the
// verification pass on a real tickets.db.
#include "tickets/ticket_fixture.h"
#include "tickets/verify.h"

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "core/runtime.h"
#include "support/eventually.h"

namespace ostrel::test {
namespace {

using namespace tickets;
using core::Json;
using ::testing::HasSubstr;

// Stays false; it is handed to checks that should run to their end. Tests of a shutdown use a flag
// of their own, so they cannot disturb the others.
std::atomic<bool> no_shutdown{false};

// `left` is in seconds and may be fractional.
CheckOutcome run(const Json& check, const fs::path& dir, double left = 30) {
  return run_acceptance_check(check, dir, std::chrono::duration<double>(left), no_shutdown);
}

// create_directories accepts a directory that is already there and leaves its content alone; a
// test may rely on an empty one only because nothing was written under that name in its data root.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = core::data_root() / name;
  fs::create_directories(dir);
  return dir;
}

// Creates the parents first, so nested names such as out/a.txt work. The temporary stream closes
// at the end of its statement, so a check started afterwards reads the full text; binary mode
// keeps the byte count exact.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The vectors pin the exact bytes of the canonical text. A change of key order, escaping or number
// format would change the seals, and tickets sealed earlier would then be taken for tampered ones.
TEST(AcceptanceSeal, GoldenVectors) {
  struct Case {
    const char* acceptance;
    const char* canonical;
    const char* seal;
  };
  // In the second case the input order timeout_secs, program, kind, args, extra becomes args,
  // expect, kind, program: keys are sorted, the missing expect is filled in as 0, and 3.0 drops
  // out because it is not an integer. An integer time-out is covered by the seal, as the next test
  // shows.
  const Case cases[] = {
      // Not an array, or empty: the empty list.
      {R"({"a":1})", "[]", "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
      // exit_code: extra keys and a fractional time-out drop out, expect defaults to 0.
      {R"([{"timeout_secs":3.0,"program":"/bin/sh","kind":"exit_code","args":["-c","x"],"extra":1}])",
       R"([{"args":["-c","x"],"expect":0,"kind":"exit_code","program":"/bin/sh"}])",
       "97c411586c2b23e0a6c2730866c82fb28966fb30b9403cb53d0abfcc773a4f54"},
      // file_exists: path becomes arg.
      {R"([{"path":"out/a.txt","kind":"file_exists","min_bytes":2,"note":"x"}])",
       R"([{"arg":"out/a.txt","kind":"file_exists","min_bytes":2}])",
       "9cfb3c0ba417691e23394cf4c510b50fa5d9902a212e3d0b877d1b8748f7a2cd"},
      // Other kinds are kept whole: minimal escapes, raw UTF-8, 3.0 stays 3.0, keys sorted.
      {"[{\"weight\":3.0,\"needle\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\",\"kind\":\"output_contains\"}]",
       "[{\"kind\":\"output_contains\",\"needle\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\",\"weight\":3.0}]",
       "f52a4dba36923f86e619f0f83d67c44c0670a51ccc2a619a118cd56722f16dd9"},
  };
  for (const auto& c : cases) {
    Json acceptance = Json::parse(c.acceptance);
    EXPECT_EQ(canonical_acceptance_text(acceptance), c.canonical) << c.acceptance;
    EXPECT_EQ(acceptance_seal(acceptance), c.seal) << c.acceptance;
  }
}

// Starts from one sealed list, makes one edit at a time and looks at whether the seal moves.
TEST(AcceptanceSeal, WhatTheSealCoversAndWhatItDoesNot) {
  Json base = Json::parse(R"([{"kind":"exit_code","program":"/bin/true","args":["a"],"expect":0,"timeout_secs":5},
                              {"kind":"file_exists","arg":"x","min_bytes":1},{"kind":"human_confirm"}])");
  std::string seal = acceptance_seal(base);
  // Each edit works on a fresh copy, so the edits do not add up and `base` keeps matching `seal`.
  auto changed = [&](auto edit) {
    Json copy = base;
    edit(copy);
    return acceptance_seal(copy) != seal;
  };
  // exit_code and file_exists are reduced to their known keys, so an unknown key leaves the seal
  // as it was.
  EXPECT_FALSE(changed([](Json& j) { j[0]["comment"] = "ignored"; }));
  EXPECT_FALSE(changed([](Json& j) { j[1]["hint"] = "ignored"; }));
  EXPECT_TRUE(changed([](Json& j) { j[0]["program"] = "/bin/false"; }));
  EXPECT_TRUE(changed([](Json& j) { j[0]["args"].push_back("b"); }));
  EXPECT_TRUE(changed([](Json& j) { j[0]["expect"] = 1; }));
  EXPECT_TRUE(changed([](Json& j) { j[0]["timeout_secs"] = 6; }));
  EXPECT_TRUE(changed([](Json& j) { j[1]["min_bytes"] = 2; }));
  // human_confirm is kept whole, so here even an unknown key changes the seal.
  EXPECT_TRUE(changed([](Json& j) { j[2]["by"] = "someone"; }));
  // The checks are an ordered list: the same checks in another order are another acceptance.
  EXPECT_TRUE(changed([](Json& j) { std::swap(j[0], j[1]); }));
}

TEST(CheckRunner, CommandChecksWithRealPrograms) {
  fs::path dir = fresh_dir("work");
  // An empty hint_part means that the hint is not looked at; kind and reason are compared in each
  // case.
  struct Case {
    const char* check;
    CheckOutcome::Kind kind;
    const char* reason;
    const char* hint_part;
  };
  // The cases separate the ways a command can end. A program that cannot be started is Failed with
  // check_spawn_failed, while a blank program is Denied. output_contains ignores the exit code and
  // searches stderr too, so "echo needle >&2; exit 1" passes; without a needle, output of blanks
  // alone fails. A check that is not an object, or has no known kind, is Pending and not Failed.
  const Case cases[] = {
      {R"({"kind":"exit_code","program":"/bin/true"})", CheckOutcome::Kind::Passed, "", ""},
      {R"({"kind":"exit_code","program":"/bin/false"})", CheckOutcome::Kind::Failed, "verify_failed", "没有任何输出"},
      {R"({"kind":"exit_code","program":"/bin/false","expect":1})", CheckOutcome::Kind::Passed, "", ""},
      {R"({"kind":"exit_code","program":"/bin/sh","args":["-c","nosuchcommand-x"]})", CheckOutcome::Kind::Failed,
       "verify_failed", "exit 127"},
      {R"({"kind":"exit_code","program":"/bin/sh","args":["-c","echo out; exit 3"]})", CheckOutcome::Kind::Failed,
       "verify_failed", "exit=3"},
      {R"({"kind":"exit_code","program":"no-such-program-anywhere"})", CheckOutcome::Kind::Failed, "check_spawn_failed",
       "命令起不来：no-such-program-anywhere"},
      {R"({"kind":"exit_code","program":"   "})", CheckOutcome::Kind::Denied, "缺 program（旧式 cmd 串不支持，见 D29）",
       ""},
      {R"({"kind":"output_contains","program":"/bin/sh","args":["-c","echo needle >&2; exit 1"],"needle":"needle"})",
       CheckOutcome::Kind::Passed, "", ""},
      {R"({"kind":"output_contains","program":"/bin/sh","args":["-c","echo '  '"]})", CheckOutcome::Kind::Failed,
       "verify_failed", ""},
      {R"({"kind":"human_confirm"})", CheckOutcome::Kind::Pending, "human_confirm", ""},
      {R"("just a string")", CheckOutcome::Kind::Pending, "未知检查类型：", ""},
  };
  for (const auto& c : cases) {
    auto o = run(Json::parse(c.check), dir);
    EXPECT_EQ(o.kind, c.kind) << c.check << " " << o.detail.dump();
    EXPECT_EQ(o.reason, c.reason) << c.check;
    // The default in value() turns a detail object without a hint into an empty text, so the
    // comparison fails with the check's text in the message.
    if (*c.hint_part) {
      EXPECT_THAT(o.detail.value("hint", ""), HasSubstr(c.hint_part)) << c.check;
    }
  }
}

TEST(CheckRunner, EnvironmentIsClearedToPathAndHome) {
  fs::path dir = fresh_dir("work");
  ::setenv("OSTREL_CHECK_LEAK", "secret", 1);
  // The check prints its own environment and working directory, so both are judged from inside the
  // child process.
  auto o = run(Json::parse(R"({"kind":"exit_code","program":"/bin/sh","args":["-c","env; pwd"]})"), dir);
  ::unsetenv("OSTREL_CHECK_LEAK");
  // Fatal, as the output read next is meaningful only if the command ran.
  ASSERT_EQ(o.kind, CheckOutcome::Kind::Passed);
  std::string out = o.detail["stdout"];
  EXPECT_THAT(out, HasSubstr("PATH="));
  EXPECT_THAT(out, HasSubstr("HOME="));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("OSTREL_CHECK_LEAK")));
  // The path is made canonical first because pwd prints the resolved path, which differs from
  // `dir` when a parent directory is a link.
  EXPECT_THAT(out, HasSubstr(fs::canonical(dir).string()));
}

TEST(CheckRunner, OutputIsCutOnACharacterBoundary) {
  fs::path dir = fresh_dir("work");
  // 3000 three-byte characters: 9000 bytes; 8192 is not a boundary (8192 = 3*2730 + 2).
  auto o = run(
      Json::parse(
          R"({"kind":"exit_code","program":"/bin/sh","args":["-c","i=0; while [ $i -lt 3000 ]; do printf '\u4e2d'; i=$((i+1)); done"]})"),
      dir);
  ASSERT_EQ(o.kind, CheckOutcome::Kind::Passed) << o.detail.dump();
  std::string out = o.detail["stdout"];
  const std::string marker = "…（截断）";
  // Fatal, since the subtraction below assumes that the marker is there.
  ASSERT_TRUE(out.ends_with(marker));
  // The cut steps back from 8192 to the last whole character, 2730 * 3 = 8190 bytes. The marker is
  // added after the cut and does not count towards the limit.
  EXPECT_EQ(out.size() - marker.size(), 2730u * 3);
}

// Two ways for a check to leave a process behind: it runs out of time, or it ends by itself while
// its child still runs. In both the child's pid comes from a file that the shell writes.
TEST(CheckRunner, TimeOutAndTheEndKillTheWholeGroup) {
  fs::path dir = fresh_dir("work");
  fs::path pidfile = dir / "bg.pid";
  // A background child that keeps the pipes open: the time-out kills it with the group.
  auto started = std::chrono::steady_clock::now();
  // $! is the pid of the background sleep. The shell then sleeps as well, so only the time-out of
  // 1 s can end the check.
  auto o = run(Json{{"kind", "exit_code"},
                    {"program", "/bin/sh"},
                    {"timeout_secs", 1},
                    {"args", {"-c", "sleep 60 & echo $! > " + pidfile.string() + "; sleep 60"}}},
               dir);
  EXPECT_EQ(o.kind, CheckOutcome::Kind::Failed);
  EXPECT_EQ(o.reason, "check_timeout");
  EXPECT_EQ(o.detail.value("reason", ""), "check_timeout：1 秒内没结束");
  // Far below the 60 s of the sleeps but wide enough for a slow machine: the bound tells being
  // killed from waiting for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  std::string pid;
  std::ifstream(pidfile) >> pid;
  ASSERT_FALSE(pid.empty());
  // Polled, because a killed process can still count as alive for a moment, until it has been
  // reaped.
  EXPECT_TRUE(eventually([&] { return !core::pid_alive(static_cast<std::uint32_t>(std::stoul(pid))); }));

  // A check that ends but leaves a child holding its output: the end kills the group and
  // the outcome does not wait for the child's 60 s.
  fs::remove(pidfile);
  started = std::chrono::steady_clock::now();
  // Here the shell exits by itself after "echo done", well within its 50 s, while the sleep keeps
  // the output pipe open. Reading until the end of the pipe would take 60 s.
  o = run(Json{{"kind", "exit_code"},
               {"program", "/bin/sh"},
               {"timeout_secs", 50},
               {"args", {"-c", "sleep 60 & echo $! > " + pidfile.string() + "; echo done"}}},
          dir);
  EXPECT_EQ(o.kind, CheckOutcome::Kind::Passed) << o.detail.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // If the file cannot be opened, extraction leaves the string as it was; the pid of the first
  // half would then pass the assertion below for the wrong process.
  pid.clear();
  std::ifstream(pidfile) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventually([&] { return !core::pid_alive(static_cast<std::uint32_t>(std::stoul(pid))); }));
}

TEST(CheckRunner, ShutdownAbortsARunningCheck) {
  fs::path dir = fresh_dir("work");
  std::atomic<bool> shutdown{false};
  fs::path marker = dir / "started";
  // The flag is raised only after the marker file shows that the command is running; raised
  // earlier, it could stop the check before it starts. The wait is bounded, so the join below
  // returns even if the marker never comes.
  std::thread stopper([&] {
    eventually([&] { return fs::exists(marker); }, std::chrono::seconds(30));
    shutdown = true;
  });
  // The time limit of 50 s is far away when the flag is raised, so Aborted comes from the shutdown
  // and not from a time-out.
  auto o = run_acceptance_check(
      Json{{"kind", "exit_code"}, {"program", "/bin/sh"}, {"args", {"-c", "touch " + marker.string() + "; sleep 60"}}},
      dir, std::chrono::seconds(50), shutdown);
  // Joined before `shutdown` and `marker` go out of scope, as the thread uses both by reference.
  stopper.join();
  EXPECT_EQ(o.kind, CheckOutcome::Kind::Aborted);
}

TEST(CheckRunner, FileChecks) {
  fs::path dir = fresh_dir("work");
  // The sizes matter to the cases: 3 bytes and 0 bytes are compared with min_bytes.
  write_file(dir / "three.txt", "abc");
  write_file(dir / "empty.txt", "");
  fs::create_directories(dir / "folder");
  // The link points to a file that passes on its own, so the failure of link.txt is due to its
  // being a link.
  fs::create_symlink(dir / "three.txt", dir / "link.txt");
  // Twelve names are more than the hint lists, which makes its limit of ten visible.
  for (int i = 0; i < 12; ++i) write_file(dir / "many" / ("f" + std::to_string(i)), "x");
  struct Case {
    Json check;
    CheckOutcome::Kind kind;
    const char* hint_part;
  };
  // An empty file passes with min_bytes 0 and fails with 1.5. An arg of the wrong type does not
  // fall back to path: {"arg": 3, "path": "three.txt"} fails as an empty path although that file
  // exists. For a missing target the hint depends on the parent: either the parent is missing too,
  // or its entries are listed.
  const Case cases[] = {
      {{{"kind", "file_exists"}, {"arg", "three.txt"}}, CheckOutcome::Kind::Passed, ""},
      {{{"kind", "file_exists"}, {"arg", "three.txt"}, {"min_bytes", 10}},
       CheckOutcome::Kind::Failed,
       "文件只有 3 字节，要求至少 10 字节"},
      {{{"kind", "file_exists"}, {"arg", "empty.txt"}, {"min_bytes", 0}}, CheckOutcome::Kind::Passed, ""},
      {{{"kind", "file_exists"}, {"arg", "empty.txt"}, {"min_bytes", 1.5}},
       CheckOutcome::Kind::Failed,
       "文件只有 0 字节"},
      {{{"kind", "file_exists"}, {"arg", "folder"}}, CheckOutcome::Kind::Failed, "路径存在但是目录"},
      {{{"kind", "file_exists"}, {"arg", "link.txt"}}, CheckOutcome::Kind::Failed, "这是符号链接"},
      {{{"kind", "file_exists"}, {"arg", 3}, {"path", "three.txt"}}, CheckOutcome::Kind::Failed, "路径为空"},
      {{{"kind", "file_exists"}}, CheckOutcome::Kind::Failed, "路径为空"},
      {{{"kind", "file_exists"}, {"arg", "nope/x"}}, CheckOutcome::Kind::Failed, "父目录不存在："},
      {{{"kind", "file_exists"}, {"path", "many/missing"}}, CheckOutcome::Kind::Failed, "目标不存在；父目录下有："},
  };
  for (const auto& c : cases) {
    auto o = run(c.check, dir);
    EXPECT_EQ(o.kind, c.kind) << c.check.dump() << " " << o.detail.dump();
    if (*c.hint_part) {
      EXPECT_THAT(o.detail.value("hint", ""), HasSubstr(c.hint_part)) << c.check.dump();
    }
  }
  auto listed = run({{"kind", "file_exists"}, {"path", "many/missing"}}, dir).detail.value("hint", "");
  std::size_t names = 0;
  // Each file name holds exactly one "f" and the rest of the hint holds none, so counting the
  // letter counts the names: 10 of the 12 are listed.
  for (std::size_t at = listed.find('f'); at != std::string::npos; at = listed.find('f', at + 1)) ++names;
  EXPECT_EQ(names, 10u) << listed;
}

// the verification pass on a real store

class Verification : public ::testing::Test {
 protected:
  // Two handles on one database: tool_ puts rows in place and changes them behind the dispatcher's
  // back, while ctx_->store is the one the pass works with. tool_ is an optional so that it is
  // built here and not with the fixture object.
  void SetUp() override {
    tool_.emplace(ToolServer::at_home());
    ctx_ = std::make_shared<DispatcherContext>();
    ctx_->config_dir = core::data_root() / "config";
    ctx_->store = std::make_shared<Store>(std::move(*Store::open(core::data_root())));
  }
  // A verifying ticket of worker `writer` with this list, sealed unless told otherwise.
  fs::path add(const std::string& id, const Json& acceptance, bool sealed = true, std::int64_t budget = 300) {
    // The insert covers the columns that the fixture's ticket type offers; the update fills in the
    // acceptance, its seal, the assignee and the budget. An unsealed ticket gets a null seal,
    // which the pass treats differently from a seal that does not match.
    tool_->insert({.id = id, .state = "verifying", .attempt = 1, .sha = std::nullopt});
    auto st = tool_->db().prepare(
        "UPDATE tickets SET acceptance=?1, acceptance_sha256=?2, assignee='writer', verify_budget_secs=?3 WHERE id=?4");
    (void)st->bind_text(1, acceptance.dump());
    if (sealed)
      (void)st->bind_text(2, acceptance_seal(acceptance));
    else
      (void)st->bind_null(2);
    (void)st->bind_int64(3, budget);
    (void)st->bind_text(4, id);
    EXPECT_TRUE(st->run());
    // The directory is derived from the assignee and the id, so "writer" here must be the same
    // name as in the update, or the pass would look for the files elsewhere.
    fs::path work = ticket_work_dir(ctx_->config_dir, "writer", id);
    fs::create_directories(work);
    return work;
  }
  // Blocks until one whole pass is over. The count takes in tickets that failed, were cancelled or
  // went on waiting, not just those that became ready.
  std::size_t pass() { return *core::runtime().block_on(verify_ticket_acceptance(ctx_, blocking_pool_executor())); }
  Ticket ticket(const std::string& id) { return **load_ticket(*ctx_->store, id); }
  std::vector<std::string> event_kinds(const std::string& id) {
    std::vector<std::string> out;
    // Named: a range over `*temporary` would read the events after the temporary is gone.
    auto events = list_ticket_events(*ctx_->store, id);
    for (const auto& e : *events) out.push_back(e.kind);
    return out;
  }

  std::optional<ToolServer> tool_;
  std::shared_ptr<DispatcherContext> ctx_;
};

// One pass over six tickets, one for each verdict: passed, waiting for a person, failed, passed by
// the default check, unsealed and tampered.
TEST_F(Verification, VerdictsOfThePass) {
  fs::path ready = add("ready", Json::parse(R"([{"kind":"file_exists","arg":"out/a.txt"},
      {"kind":"exit_code","program":"/bin/sh","args":["-c","test -s out/a.txt"]}])"));
  write_file(ready / "out" / "a.txt", "hi");
  // The first check fails and the second is pending, and the ticket ends in waiting: an open
  // human_confirm outweighs the failure.
  add("waits", Json::parse(R"([{"kind":"exit_code","program":"/bin/false"},{"kind":"human_confirm"}])"));
  add("fails", Json::parse(R"([{"kind":"file_exists","arg":"a"},{"kind":"exit_code","program":"/bin/true"},
      {"kind":"file_exists","arg":"b"}])"));
  // An empty list stands for a check that report.json exists, so that file alone makes this ticket
  // pass.
  fs::path def = add("default", Json::array());
  write_file(def / "report.json", "{}");
  add("unsealed", Json::array({{{"kind", "human_confirm"}}}), false);
  add("tampered", Json::array({{{"kind", "human_confirm"}}}));
  // Changes the list but not the seal. The new check would pass if it ran, so the failure expected
  // below can come only from the seal.
  tool_->exec(R"(UPDATE tickets SET acceptance='[{"kind":"exit_code","program":"/bin/true"}]' WHERE id='tampered')");

  EXPECT_EQ(pass(), 6u);
  EXPECT_EQ(ticket("ready").state, "ready");
  EXPECT_EQ(ticket("default").state, "ready");
  EXPECT_EQ(list_ticket_checks(*ctx_->store, "ready")->size(), 2u);
  // One "check" for each finished check, then "done" from the move to ready, and "verified" last.
  EXPECT_THAT(event_kinds("ready"), ::testing::ElementsAre("check", "check", "done", "verified"));

  EXPECT_EQ(ticket("waits").state, "waiting");
  auto failed = ticket("fails");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.last_error_code, "verify_failed");
  // The checks go on after a failure: the message counts 3 checks and names numbers 1 and 3, while
  // number 2 passed.
  EXPECT_THAT(*failed.last_error, ::testing::StartsWith("验收未通过（共 3 项）：第 1 项——"));
  EXPECT_THAT(*failed.last_error, HasSubstr("；第 3 项——"));

  EXPECT_EQ(ticket("unsealed").state, "cancelled");
  EXPECT_EQ(ticket("unsealed").last_error_code, "upgrade_unsealed");
  // No rows, because the seal is looked at before a check is started; the same holds for the
  // tampered ticket.
  EXPECT_TRUE(list_ticket_checks(*ctx_->store, "unsealed")->empty());
  auto tampered = ticket("tampered");
  EXPECT_EQ(tampered.state, "failed");
  EXPECT_EQ(tampered.last_error_code, "acceptance_tampered");
  EXPECT_TRUE(list_ticket_checks(*ctx_->store, "tampered")->empty());

  // The waiting ticket's rows are final within its attempt: back in verifying, they are
  // taken over and no check runs again.
  tool_->exec("UPDATE tickets SET state='verifying' WHERE id='waits'");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(ticket("waits").state, "waiting");
  // Two rows as before: results of the same attempt are reused, not added a second time.
  EXPECT_EQ(list_ticket_checks(*ctx_->store, "waits")->size(), 2u);
}

TEST_F(Verification, ShutdownLeavesTheTicketVerifyingAndTheNextPassResumes) {
  // The second command ends at once if the file `go` exists; otherwise it leaves `started` as a
  // sign and sleeps. The test can thus hold the first pass in that check and let the next one
  // through.
  fs::path work = add("t", Json::parse(R"([{"kind":"exit_code","program":"/bin/true"},
      {"kind":"exit_code","program":"/bin/sh","args":["-c","test -f go || { touch started; sleep 60; }"]}])"));
  std::thread stopper([&] {
    eventually([&] { return fs::exists(work / "started"); }, std::chrono::seconds(30));
    ctx_->shutdown = true;
  });
  // The interrupted ticket got no verdict, so it is not counted.
  EXPECT_EQ(pass(), 0u);
  stopper.join();
  EXPECT_EQ(ticket("t").state, "verifying");
  // The finished first check keeps its row; the aborted one leaves none, so the next pass will run
  // it.
  EXPECT_EQ(list_ticket_checks(*ctx_->store, "t")->size(), 1u);

  // The flag has to be lowered and `go` written before the next pass, or that pass would be
  // stopped or held again.
  ctx_->shutdown = false;
  write_file(work / "go", "");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(ticket("t").state, "ready");
  // One row kept from the first pass and one new from the second.
  EXPECT_EQ(list_ticket_checks(*ctx_->store, "t")->size(), 2u);
}

TEST_F(Verification, AUserMoveDuringTheChecksSkipsOnlyThatTicket) {
  // The sleep of 2 s after the marker leaves time for the user's change to land while the check is
  // still running.
  fs::path work =
      add("moved", Json::parse(R"([{"kind":"exit_code","program":"/bin/sh","args":["-c","touch started; sleep 2"]}])"));
  add("other", Json::array({{{"kind", "exit_code"}, {"program", "/bin/true"}}}));
  tool_->exec("UPDATE tickets SET created_at='2027-01-01T00:00:00.000Z' WHERE id='moved'");  // handled first
  std::thread user([&] {
    eventually([&] { return fs::exists(work / "started"); }, std::chrono::seconds(30));
    // Written by plain SQL, since the table of moves below refuses verifying to cancelled.
    tool_->exec("UPDATE tickets SET state='cancelled' WHERE id='moved'");
  });
  // The result is kept instead of using pass(), so that an error can be shown: a ticket that moved
  // away must not fail the pass.
  auto r = core::runtime().block_on(verify_ticket_acceptance(ctx_, blocking_pool_executor()));
  user.join();
  ASSERT_TRUE(r) << r.error().text();
  // The check itself passes, but its verdict must not overwrite the state the user chose.
  EXPECT_EQ(ticket("moved").state, "cancelled");
  EXPECT_EQ(ticket("other").state, "ready");
}

TEST(TicketTransitions, TheTableOfMoves) {
  ToolServer tool = ToolServer::at_home();
  auto store = *Store::open(core::data_root());
  struct Case {
    const char* from;
    const char* to;
    bool ok;
    const char* event;
  };
  // The event follows the target state: running gives "dispatched", verifying "progress", ready
  // "done" and queued "queued". A failed ticket can be queued again; a ready or cancelled one
  // cannot.
  const Case cases[] = {
      {"queued", "running", true, "dispatched"},  {"queued", "ready", false, ""},
      {"running", "verifying", true, "progress"}, {"verifying", "cancelled", false, ""},
      {"verifying", "ready", true, "done"},       {"waiting", "running", true, "dispatched"},
      {"failed", "queued", true, "queued"},       {"ready", "queued", false, ""},
      {"cancelled", "queued", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A ticket of its own for each case, so its history holds nothing but what this one move adds.
    std::string id = "t" + std::to_string(n++);
    tool.insert({.id = id, .state = c.from});
    auto r = transition_ticket_state(store, id, c.to);
    EXPECT_EQ(bool(r), c.ok) << c.from << " → " << c.to;
    auto events = *list_ticket_events(store, id);
    if (c.ok) {
      EXPECT_EQ((**load_ticket(store, id)).state, c.to);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, c.event);
      // The detail carries the old state alone; the new one is in the ticket's row.
      EXPECT_EQ(events[0].detail, (Json{{"from", c.from}}));
    } else {
      // A refused move names both states in its error and leaves the row and the history
      // untouched.
      EXPECT_EQ(r.error().message, fmt::format("非法迁移：{} → {}", c.from, c.to));
      EXPECT_EQ((**load_ticket(store, id)).state, c.from);
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(Precheck, StopsAtTheFirstFailureAndNamesIt) {
  fs::path dir = fresh_dir("work");
  // The first check is pending by nature and does not stop the precheck, so the first failure is
  // number 2.
  auto checks = acceptance_check_list(Json::parse(R"([{"kind":"human_confirm"},{"kind":"file_exists","arg":"x.txt"},
      {"kind":"exit_code","program":"/bin/false"}])"));
  auto failure = precheck_acceptance(checks, dir, 30, no_shutdown);
  // A value here means failure: the text to show.
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, ::testing::StartsWith("交单前预检未通过：第 2 项（共 3 项，file_exists x.txt）—— 目标不存在"));
  // With the file in place number 2 passes, and the same call now stops at number 3.
  write_file(dir / "x.txt", "y");
  failure = precheck_acceptance(checks, dir, 30, no_shutdown);
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, HasSubstr("第 3 项（共 3 项，exit_code /bin/false）"));
  // The default check when the list is empty.
  EXPECT_EQ(acceptance_check_list(Json::array()),
            (std::vector<Json>{{{"arg", "report.json"}, {"kind", "file_exists"}}}));
}

}  // namespace
}  // namespace ostrel::test
