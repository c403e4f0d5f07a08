// The pure parts of a ticket run and of its outcome's delivery: the pre-execution guard,
// the worker's error frames, the report file, the contract, the companion-service
// look-ups, the message texts and the relay's routing.
#include "tickets/runtime.h"
#include "tickets/ticket_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/runtime.h"
#include "core/text.h"

namespace ostrel::test {
namespace {

using namespace tickets;
using core::Json;
using ::testing::HasSubstr;

// Feeds tables of inputs to the ticket run's helpers and compares verdicts, codes and whole
// message texts. Nothing leaves the process: Posted stands in for the HTTP post and lambdas for
// the session port and look-up, while wait runs each coroutine to its end so the tests read as
// plain sequential code. The delivery tests build on the ticket from sample and on a
// bot-identity.json that each of them writes under core::data_root() before use, because they
// share that one path.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ShellGuard, RecursiveRootRemovalAndWhatItLetsThrough) {
  struct Case {
    const char* summary;
    CommandVerdict::Kind kind;
    const char* pattern;
  };
  using K = CommandVerdict::Kind;
  // The denied rows show what is looked through before rm is recognised: an earlier command joined
  // by && or ;, sudo, env with assignments, timeout with its options, a full path to rm, quotes
  // around the slash, and the -- marker. Recursion alone is enough, force is not needed, but "rm
  // /" without recursion passes. In the 2>/dev/null row the redirection target must not be read as
  // an operand.
  const Case cases[] = {
      {"command: rm -rf /", K::Denied, "rm -rf /"},
      {"command: cd /tmp && rm -fr /*", K::Denied, "rm -rf /*"},
      {"command: sudo env A=1 /bin/rm -r -f '/'", K::Denied, "rm -rf /"},
      {"command: rm -rf -- /", K::Denied, "rm -rf /"},
      {"command: timeout 10 rm -rf /", K::Denied, "rm -rf /"},
      {"command: timeout -s KILL 10 rm -rf /", K::Denied, "rm -rf /"},
      {"command: ls; rm --recursive //*", K::Denied, "rm -rf /*"},
      {"command:\u3000rm\u3000-rf\u3000/", K::Denied, "rm -rf /"},  // ideographic spaces
      {"command: rm -rf / --preserve-root", K::Allowed, ""},
      {"command: rm /", K::Allowed, ""},
      {"command: rm -rf 2>/dev/null /tmp/x", K::Allowed, ""},
      {"command: ls -la", K::Allowed, ""},
      // What the guard does not catch: documented, not wished away.
      {"command: rm -rf /home", K::Allowed, ""},
      {"command: sh -c \"rm -rf /\"", K::Allowed, ""},
      {"command: find / -delete", K::Allowed, ""},
      {"command: echo / | xargs rm -rf", K::Allowed, ""},
      {"no command here", K::NoCommand, ""},
      {"command:   ", K::NoCommand, ""},
  };
  for (const auto& c : cases) {
    auto v = check_shell_command(c.summary);
    EXPECT_EQ(v.kind, c.kind) << c.summary;
    EXPECT_EQ(v.pattern, c.pattern) << c.summary;
    // Without a command the summary comes back unchanged, trailing blanks included.
    if (c.kind == K::NoCommand) {
      EXPECT_EQ(v.summary, c.summary);
    }
  }
  // The command is returned without the prefix and without the blanks at either end.
  EXPECT_EQ(check_shell_command("command:  rm -rf /  ").command, "rm -rf /");
}

// Codes are grouped: both denial codes become "denied", EMPTY_CONTENT becomes "bad_request", and
// an unlisted or absent code falls to "worker_error". The message keeps the frame's own code in
// front, so a frame without one starts with a bare colon, as in ": boom". APPROVAL_TIMEOUT is the
// exception, with its own code and wording.
TEST(WorkerErrors, Classification) {
  struct Case {
    Json frame;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{{"type", "error"}, {"code", "DENIED"}, {"message", "no"}}, "denied", "DENIED: no"},
      {{{"type", "error"}, {"code", "APPROVAL_DENIED"}, {"message", "x"}}, "denied", "APPROVAL_DENIED: x"},
      {{{"type", "error"}, {"code", "EMPTY_CONTENT"}, {"message", "x"}}, "bad_request", "EMPTY_CONTENT: x"},
      {{{"type", "error"}, {"code", "TOOL_LIMIT"}, {"message", "x"}}, "worker_error", "TOOL_LIMIT: x"},
      {{{"type", "error"}, {"message", "boom"}}, "worker_error", ": boom"},
      {{{"type", "error"}}, "worker_error", ": worker 返回 error 帧"},
      {{{"type", "error"}, {"code", "APPROVAL_TIMEOUT"}, {"message", "Approval Timed Out"}},
       "approval_no_answer",
       "runner 未应答：运行时等审批超时（Approval Timed Out）"},
  };
  for (const auto& c : cases) {
    auto f = classify_worker_error(c.frame);
    EXPECT_EQ(f.code, c.code) << c.frame.dump();
    EXPECT_EQ(f.message, c.message) << c.frame.dump();
  }
}

// A report is read leniently by field: the summary is trimmed, the non-string artifact 1 is
// dropped, and "Ready" gives status None because the match is case-sensitive. Only the wrong outer
// type, here an array, loses the whole report.
TEST(ReportFile, FieldsAndLocations) {
  auto r = parse_report(Json::parse(R"({"summary":"  word  ","artifacts":["a",1,"b"],"status":"Ready","notes":"n"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "word");
  EXPECT_EQ(r->artifacts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->status, ReportFile::Status::None);
  EXPECT_FALSE(parse_report(Json::array()));
  // A summary counts only as a string with something besides blanks. The text given as the first
  // argument is enough by itself, with no report at all.
  EXPECT_FALSE(has_usable_summary(std::nullopt, Json::parse(R"({"summary":3})")));
  EXPECT_TRUE(has_usable_summary(std::string(" x "), std::nullopt));
  EXPECT_FALSE(has_usable_summary(std::string("  \n"), Json::object()));

  fs::path config = core::data_root() / "config", tickets = core::data_root() / "tickets";
  // The work folder's file is missing: the tickets folder's is used.
  write_file(tickets / "t1" / "report.json", R"({"summary":"second"})");
  EXPECT_EQ((*read_report_value(config, tickets, "t1", "w"))["summary"], "second");
  // A broken first file does not fall through to the second.
  write_file(ticket_work_dir(config, "w", "t1") / "report.json", "{not json");
  // The tickets folder still holds the valid "second" report written above, so an empty result
  // here proves that the damaged file ended the search.
  EXPECT_FALSE(read_report_value(config, tickets, "t1", "w"));
}

TEST(Contract, NamesTheFoldersAndTheInboxOnlyWhenItHoldsFiles) {
  fs::path work = ticket_work_dir(core::data_root() / "config", "writer", "abc");
  // An inbox folder that exists but is empty must not add the line about material. The count of 15
  // lines below is what checks this.
  fs::create_directories(work / "inbox");
  std::string text = ticket_contract("abc", work);
  auto lines = core::split_lines(text);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "【工单契约】");
  EXPECT_EQ(lines[1], "工单：abc");
  EXPECT_EQ(lines[3], "报告文件：" + (work / "report.json").string());
  // The command line's cwd is two levels above the work folder, which is why the contract has to
  // give full paths.
  EXPECT_EQ(lines[4], "你的命令行 cwd 是 " + work.parent_path().parent_path().string() + "，**不是**工作目录。");
  EXPECT_EQ(lines[13], "BLOCKED abc <原因>");
  EXPECT_FALSE(text.ends_with("\n"));
  write_file(work / "inbox" / "brief.md", "x");
  EXPECT_THAT(ticket_contract("abc", work), HasSubstr("素材在 " + work.string() + "/inbox/"));
  // The number argument ends the key, so two attempts at one ticket get different sessions. The
  // "ticket_" prefix is also what usable_link_session refuses.
  EXPECT_EQ(ticket_session_key("abc", 2), "ticket_abc_a2");
}

// Ties two pieces of code that must change together: the words the contract offers a worker and
// the words parse_report accepts. The check runs both ways, so a status added to or removed from
// just one of them fails.
TEST(Contract, NamesExactlyTheReportStatusesTheParserTakes) {
  std::string text = ticket_contract("abc", ticket_work_dir(core::data_root() / "config", "writer", "abc"));
  // The quoted words of the line that asks for the report's status.
  std::set<std::string> named;
  for (const auto& line : core::split_lines(text)) {
    if (line.find("status") == std::string_view::npos) continue;
    // Takes the quotes in pairs. For a line starting with "ready" in quotes, open is 0 and close
    // is 6, so substr(1, 5) yields ready. The search resumes after the closing quote, which would
    // otherwise be taken for the next opening one.
    for (std::size_t open = line.find('"'); open != std::string_view::npos; open = line.find('"', open)) {
      std::size_t close = line.find('"', open + 1);
      // An unpaired quote ends the line's scan.
      if (close == std::string_view::npos) break;
      named.insert(std::string(line.substr(open + 1, close - open - 1)));
      open = close + 1;
    }
  }
  // If no word were found, the loop below could only demand that the parser refuse every
  // candidate.
  EXPECT_FALSE(named.empty()) << text;
  // Near misses in case and meaning, plus the empty string, catch a parser that takes more than
  // the contract names. The contract's own words are merged in so that each is tried even if it is
  // not in this list.
  std::set<std::string> candidates = {"ready", "blocked", "done", "DONE", "Ready", "failed", "ok", "success", ""};
  candidates.insert(named.begin(), named.end());
  for (const auto& status : candidates) {
    auto report = parse_report(Json{{"status", status}}, false);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status != ReportFile::Status::None, named.contains(status)) << '"' << status << '"';
  }
}

// The "gw_" prefix is stripped repeatedly for the check, so "gw_gw_ticket_x" is still found to be
// a ticket session, yet an accepted name is returned whole. "tickets" passes because the test is
// for "ticket_" with its underscore.
TEST(ActiveSession, TicketSessionsAreNeverRelayTargets) {
  EXPECT_FALSE(usable_link_session(std::string("ticket_x_a1")));
  EXPECT_FALSE(usable_link_session(std::string("gw_gw_ticket_x")));
  EXPECT_EQ(usable_link_session(std::string("gw_abc")), "gw_abc");
  EXPECT_EQ(usable_link_session(std::string("tickets")), "tickets");
  EXPECT_FALSE(usable_link_session(std::string("")));
}

// the outcome

Ticket sample(std::string state) {
  // The ticket that the delivery tests start from. Source channel and source session stay unset,
  // so a test that needs one sets it and the others exercise the fall-backs. The number among the
  // artifacts must be skipped in the text, and the times lie 119 seconds apart to show rounding.
  Ticket t;
  t.id = "t1";
  t.title = "写报告";
  t.state = std::move(state);
  t.requester = "worker-a";
  t.summary = "done it";
  t.artifacts = Json::array({"a.txt", 3, "b.png"});
  t.created_at = "2026-01-01T10:00:00.000Z";
  t.ended_at = "2026-01-01T10:01:59.000Z";
  return t;
}

// The expected texts are fixed although now is the real clock, because each sample carries its own
// end time.
TEST(OutcomeText, HeadlinesAndLines) {
  auto now = std::chrono::system_clock::now();
  auto done = compose_outcome_message(sample("ready"), now);
  // 119 seconds give 1 minute, so the duration is rounded down.
  EXPECT_EQ(done, "【工单完成】写报告\n结果：done it\n产物：a.txt、b.png\n耗时：约 1 分钟\n");
  auto failed = sample("failed");
  // The error code changes the headline from plain failure to a request for approval, and
  // last_error appears twice: after the code and on the line saying where it is stuck.
  failed.last_error_code = "approval_required";
  failed.last_error = "shell rm";
  EXPECT_EQ(
      compose_outcome_message(failed, now),
      "【需要你批准】写报告\n原因：approval_required — shell rm\n卡在哪：shell rm\n结果：done it\n产物：a.txt、b.png\n耗时：约 1 分钟\n");
  auto waiting = sample("waiting");
  // A line whose data cannot be used is left out: an unreadable start drops the duration, and
  // artifacts without a single string drop their line. The result line stays, with a fixed text in
  // place of the missing summary.
  waiting.created_at = "garbage";
  waiting.artifacts = Json::array({1});
  waiting.summary.reset();
  EXPECT_EQ(compose_outcome_message(waiting, now), "【工单卡住】写报告\n结果：（没有拿到结果摘要）\n");
  auto earlier = sample("ready");
  // The end lies an hour before the start, so the difference of -60 minutes has to be clamped to
  // 0.
  earlier.ended_at = "2026-01-01T09:00:00.000Z";
  EXPECT_THAT(compose_outcome_message(earlier, now), HasSubstr("耗时：约 0 分钟"));
  // The flag says whether the user already got the same message directly. It decides whether the
  // session is told so or is asked to pass the result on.
  EXPECT_THAT(compose_session_relay_text(sample("failed"), true, now),
              HasSubstr("这句是系统转达：工单失败了，**用户已经收到同一条私聊**。\n你不需要"));
  EXPECT_THAT(compose_session_relay_text(sample("ready"), false, now),
              ::testing::EndsWith("这句是系统转达：请把上面的结果转告用户，不要贴原始 JSON。"));
}

// An empty dm_id has two meanings: with dm_linked true the link once existed and is Lost,
// otherwise it is Unlinked. The string "true" does not count as the boolean. An entry that is
// absent, not an object or without a bot_id gives NoIdentity.
TEST(BotIdentity, LookUps) {
  fs::path file = core::data_root() / "bot-identity.json";
  write_file(file, R"({
    "found": {"api_url": "https://c.example//", "token": "tk", "bot_id": "1", "dm_id": "d1"},
    "nobot": {"api_url": "https://c.example", "token": "tk", "bot_id": "", "dm_id": "d1"},
    "lost": {"api_url": "https://c.example", "token": "tk", "bot_id": "1", "dm_id": "", "dm_linked": true},
    "unlinked": {"api_url": "https://c.example", "token": "tk", "bot_id": "1", "dm_linked": "true"},
    "notobj": 3})");
  const fs::path root = core::data_root();
  auto found = lookup_main_dm(root, "found");
  ASSERT_TRUE(std::holds_alternative<DmTarget>(found));
  // Both trailing slashes are removed, so a path can be appended to the address.
  EXPECT_EQ(std::get<DmTarget>(found).api_url, "https://c.example");
  // std::get throws if the look-up did find a target, which fails the test.
  auto variant_of = [&](const char* agent) { return std::get<DirectDelivery>(lookup_main_dm(root, agent)); };
  EXPECT_EQ(variant_of("nobot"), DirectDelivery::NoIdentity);
  EXPECT_EQ(variant_of("lost"), DirectDelivery::Lost);
  EXPECT_EQ(variant_of("unlinked"), DirectDelivery::Unlinked);
  EXPECT_EQ(variant_of("notobj"), DirectDelivery::NoIdentity);
  EXPECT_EQ(variant_of("absent"), DirectDelivery::NoIdentity);
  // A transport needs less than a DM target: "nobot" has an empty bot_id and is still enough to
  // post with.
  EXPECT_TRUE(lookup_bot_transport(root, "nobot"));
  EXPECT_FALSE(std::holds_alternative<DmTarget>(lookup_main_dm(root / "elsewhere", "found")));
  // A damaged file names no bot at all.
  write_file(file, R"({"found": {"api_url": "https://c.example", "token": "tk", "bot_id": "1", "dm_id": "d1"})");
  EXPECT_EQ(std::get<DirectDelivery>(lookup_main_dm(root, "found")), DirectDelivery::NoIdentity);
  EXPECT_FALSE(lookup_bot_transport(root, "found"));
}

TEST(BotIdentity, TheTokenGoesOnlyToHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://c.example", true},      {"http://127.0.0.1:8080", true}, {"http://localhost/x", true},
      {"http://[::1]:9", true},         {"http://c.example", false},     {"http://127.0.0.1.evil.example", false},
      {"http://user@127.0.0.1", false}, {"ftp://c.example", false},      {"HTTPS://c.example", false}};
  for (const auto& c : cases) EXPECT_EQ(bot_url_allowed(c.url), c.allowed) << c.url;
}

// Records each message and answers with a chosen HTTP status. The callback holds a pointer to this
// object, so the object must stay in place and outlive every sender built from it.
struct Posted {
  std::vector<BotMessage> messages;
  long status = 200;
  BotPost post() {
    return [this](BotMessage m) -> core::Task<std::expected<long, std::string>> {
      messages.push_back(std::move(m));
      co_return status;
    };
  }
};

// Blocks the calling test until the coroutine has finished, then hands over its result, so locals
// captured by reference are still alive while it runs.
template <typename T>
T wait(core::Task<T> task) {
  return core::runtime().block_on(std::move(task));
}

// A usable channel id wins and needs only some transport, the requester's or else ostrel's.
// Without one the message goes to the requester's DM, then to ostrel's. If both fail, the
// requester's own reason is reported: Lost beside a missing ostrel stays Lost. Twelve ASCII digits
// pass as a channel id; eleven digits or full-width ones do not.
TEST(RelayRouting, ChannelIdTimesIdentity) {
  fs::path file = core::data_root() / "bot-identity.json";
  auto entry = [](const char* dm, std::optional<bool> linked = std::nullopt) {
    Json e = {{"api_url", "https://c.example/"}, {"token", "tk"}, {"bot_id", "9"}};
    // An empty dm leaves the key out altogether, so these rows cover an absent dm_id, while the
    // look-up test above covers an empty one.
    if (*dm) e["dm_id"] = dm;
    if (linked) e["dm_linked"] = *linked;
    return e;
  };
  struct Case {
    const char* name;
    std::optional<std::string> channel;
    Json identities;
    const char* result;  // "sent:<channel>", "NoIdentity", "Unlinked", "Lost", "fail:<code>"
  };
  const Case cases[] = {
      {"group channel", "123456789012", {{"worker-a", entry("dw")}}, "sent:123456789012"},
      {"group channel, ostrel's transport", "123456789012", {{"ostrel", entry("do")}}, "sent:123456789012"},
      {"group channel, no transport", "123456789012", Json::object(), "NoIdentity"},
      {"bad channel id falls to the DM", "12345678901", {{"worker-a", entry("dw")}}, "sent:dw"},
      {"full-width digits fall to the DM", "１２３４５６７８９０１２", {{"worker-a", entry("dw")}}, "sent:dw"},
      {"found", std::nullopt, {{"worker-a", entry("dw")}}, "sent:dw"},
      {"unlinked, ostrel found", std::nullopt, {{"worker-a", entry("")}, {"ostrel", entry("do")}}, "sent:do"},
      {"lost, ostrel missing", std::nullopt, {{"worker-a", entry("", true)}}, "Lost"},
      {"unlinked, ostrel unlinked", std::nullopt, {{"worker-a", entry("")}, {"ostrel", entry("")}}, "Unlinked"},
      {"no identity at all", std::nullopt, Json::object(), "NoIdentity"},
      {"plain http refused",
       std::nullopt,
       {{"worker-a", {{"api_url", "http://c.example"}, {"token", "tk"}, {"bot_id", "9"}, {"dm_id", "dw"}}}},
       "fail:dm_failed"},
  };
  for (const auto& c : cases) {
    write_file(file, c.identities.dump());
    // A fresh recorder for each case, so message 0 can only come from this send.
    Posted posted;
    RequesterChannelSender sender(core::data_root(), posted.post());
    auto t = sample("ready");
    t.source_channel_id = c.channel;
    auto r = wait(sender.send(t));
    std::string got;
    // Folds the three kinds of result into one string, so a table row can name any of them. at(0)
    // throws if the sender reports Sent without having posted.
    if (!r)
      got = "fail:" + r.error().code;
    else if (*r == DirectDelivery::Sent)
      got = "sent:" + posted.messages.at(0).channel_id;
    else
      got = *r == DirectDelivery::NoIdentity ? "NoIdentity" : *r == DirectDelivery::Lost ? "Lost" : "Unlinked";
    EXPECT_EQ(got, c.result) << c.name;
    if (got.starts_with("sent")) {
      EXPECT_EQ(posted.messages[0].api_url, "https://c.example");
      EXPECT_THAT(posted.messages[0].content, ::testing::StartsWith("【工单完成】写报告"));
    } else {
      // A case that is not sent must not have posted anything. For the plain http row this shows
      // that the refusal comes before the token is handed to the transport.
      EXPECT_TRUE(posted.messages.empty()) << c.name;
    }
  }
  // A status outside 2xx is a failure with its number.
  write_file(file, Json{{"worker-a", entry("dw")}}.dump());
  Posted refusing;
  refusing.status = 404;
  // The temporary sender lives until the end of this full expression, and wait finishes the
  // coroutine within it.
  auto r = wait(RequesterChannelSender(core::data_root(), refusing.post()).send(sample("ready")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[dm_failed] 发到主私聊失败：HTTP 404");
}

// One ticket goes through three stages: no session at all, the active session, then its own source
// session.
TEST(RelayToSession, SourceSessionThenActiveSession) {
  fs::path file = core::data_root() / "bot-identity.json";
  write_file(file, R"({"ostrel":{"api_url":"https://c","token":"t","bot_id":"1","dm_id":"D9"}})");
  std::vector<std::string> sent;
  bool fail = false;
  SessionRelayPort port = [&](std::string agent, std::string session,
                              std::string text) -> core::Task<std::expected<void, RelayFailure>> {
    // Recorded before the failure is raised, so attempts that fail can be inspected as well.
    sent.push_back(agent + "|" + session + "|" + text);
    if (fail) co_return std::unexpected(RelayFailure{"relay_failed", "x"});
    co_return std::expected<void, RelayFailure>{};
  };
  std::optional<std::string> active;
  // Captures active by reference, so assigning to it later changes what the same relay finds.
  ActiveSessionLookup lookup = [&](std::string) -> core::Task<std::optional<std::string>> { co_return active; };
  BotOutcomeRelay relay(core::data_root(), lookup, port, nullptr);
  auto t = sample("ready");
  EXPECT_EQ(wait(relay.relay_to_session(t)).error().code, "relay_no_session");
  active = "gw_s";
  ASSERT_TRUE(wait(relay.relay_to_session(t)));
  EXPECT_THAT(sent.back(), ::testing::StartsWith("worker-a|gw_s|【工单完成】"));
  // D9 belongs to ostrel: the requester worker-a has no entry in the file, so the text names the
  // fall-back DM.
  EXPECT_THAT(sent.back(), HasSubstr("它会发到用户主私聊 D9"));
  // The active session is still set, yet the source session must be tried first. When it fails
  // there is no second try elsewhere: the last recorded call is the one to "src", and the inner
  // failure is wrapped in the new error's text.
  t.source_session = "src";
  fail = true;
  auto r = wait(relay.relay_to_session(t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[relay_source_closed] 原会话 src 转达失败（[relay_failed] x）");
  EXPECT_THAT(sent.back(), ::testing::StartsWith("worker-a|src|"));
}

}  // namespace
}  // namespace ostrel::test
