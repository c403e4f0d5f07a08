// Projects (their folders, names and fields) and work jobs (numbers, records, assignees).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/paths.h"
#include "support/captured_log.h"
#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

// Fills in only the name and the format. The optional fields stay unset, and a test that needs one
// sets it on the result.
work::ProjectInput project(std::string name, std::string format = "landscape") {
  return {std::move(name), std::move(format), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST(WorkProjects, CleanFileNameTable) {
  // Each of these characters takes 3 bytes in UTF-8. Keeping 60 of 70 shows that the limit counts
  // characters: in bytes it would be 180 of 210.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "字";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "字";
  struct Case {
    std::string in;
    std::string out;
  };
  // Forbidden characters and control characters are dropped, not replaced. The ends lose spaces,
  // then dots, then spaces once more, without starting over: "name. ." becomes "name. " and then
  // "name.". Leading dots are kept here. The \x01 literal is split before the c, because a hex
  // escape would otherwise take the c as another digit.
  const Case cases[] = {
      {"/\\*:?\"<>|", ""},
      {seventy, sixty},
      {"name. .", "name."},
      {"..hidden", "..hidden"},
      {"  a\tb\x01"
       "c  ",
       "abc"},
      {"a\xc2\x85z", "az"},
      {"报告：第一版?", "报告：第一版"},
      {"trail...   ", "trail"},
  };
  for (const auto& c : cases) EXPECT_EQ(work::clean_file_name(c.in), c.out) << c.in;
  // The route is trimmed and then matched exactly, so a capital letter makes it unknown, and an
  // unknown route becomes the empty string.
  EXPECT_EQ(work::normalize_route(" code "), "code");
  EXPECT_EQ(work::normalize_route("Video"), "");
}

// A folder name stays taken once any row has used it, whether that project is live, removed, or
// removed with its folder gone from disk.
TEST(WorkProjects, FoldersTakeSuffixesEvenForNamesHeldByRemovedRows) {
  fs::path root = make_root();
  auto first = work::create_project(root, project("短片"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["folderName"], "短片");
  EXPECT_EQ((*first)["relPath"], "项目/短片");
  EXPECT_TRUE(fs::is_directory(root / "项目/短片/output"));
  EXPECT_TRUE(fs::is_regular_file(root / "项目/短片/project.json"));
  auto second = work::create_project(root, project("短片"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["folderName"], "短片-2");
  ASSERT_TRUE(work::delete_project(root, text_of(*second, "id")).has_value());
  // The removed project still holds 短片-2, so the next free suffix is 3.
  EXPECT_EQ((*work::create_project(root, project("短片")))["folderName"], "短片-3");

  // A removed project whose folder was deleted by hand still holds its path.
  auto gone = work::create_project(root, project("gone"));
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(work::delete_project(root, text_of(*gone, "id")).has_value());
  // With the folder gone, a check of the disk alone would hand out the plain name again; only the
  // removed row still holds it.
  fs::remove_all(root / "项目/gone");
  auto again = work::create_project(root, project("gone"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["folderName"], "gone-2");

  auto suffixed = work::create_project(root, project("clip-2"));
  ASSERT_TRUE(suffixed.has_value());
  // The suffix is added to the whole name. A number already at its end is not read or counted up,
  // so the result is clip-2-2, not clip-3.
  EXPECT_EQ((*work::create_project(root, project("clip-2")))["folderName"], "clip-2-2");
  auto listed = work::list_projects(root);
  ASSERT_TRUE(listed.has_value());
  // Seven projects were created and two removed. The list holds the five live ones, beginning with
  // the first created.
  EXPECT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[0]["folderName"], "短片");
}

TEST(WorkProjects, TwoCreatorsOfOneNameGetTwoFolders) {
  fs::path root = make_root();
  // Opened once beforehand, so the two threads compete over the folder name and not over setting
  // up the database.
  ASSERT_TRUE(work::open_work_db(root).has_value());
  // A starting gate: both threads block on the future until the promise is set, which makes it
  // likely that they run at the same moment.
  std::promise<void> go;
  auto start = go.get_future().share();
  auto make = [&] {
    start.wait();
    return work::create_project(root, project("同名"));
  };
  auto a = std::async(std::launch::async, make);
  auto b = std::async(std::launch::async, make);
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  // Either thread may win the plain name, so the test asks only that the names differ.
  EXPECT_NE((*ra)["folderName"], (*rb)["folderName"]);
  // Both folders must be complete, including the one whose creator lost the race for the first
  // name.
  EXPECT_TRUE(fs::is_regular_file(root / "项目" / text_of(*ra, "folderName") / "project.json"));
  EXPECT_TRUE(fs::is_regular_file(root / "项目" / text_of(*rb, "folderName") / "project.json"));
}

// Covers the refusals first, then what happens to each field of an accepted project.
TEST(WorkProjects, CreateRefusalsAndFieldRules) {
  fs::path root = make_root();
  EXPECT_EQ(work::create_project(root, project("x", "square")).error(), "格式只能是横版或竖版，收到：square");
  EXPECT_EQ(work::create_project(root, project("   ")).error(), "项目要有名字");
  EXPECT_EQ(work::create_project(root, project("???")).error(), "项目要有名字（不能是空的、不能以点开头）");
  EXPECT_EQ(work::create_project(root, project(".hidden")).error(), "项目要有名字（不能是空的、不能以点开头）");
  work::ProjectInput in = project("  带模型  ", "portrait");
  // A provider without a model name. The pair is kept only when both are given, so the provider is
  // expected to come back empty.
  in.model_provider = "minimax";
  in.render_route = " code ";
  in.description = "  要求  ";
  auto p = work::create_project(root, in);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["name"], "带模型");
  EXPECT_EQ((*p)["modelProvider"], "");
  EXPECT_EQ((*p)["renderRoute"], "code");
  // The description is kept as typed, blanks included, unlike the name and the route.
  EXPECT_EQ((*p)["description"], "  要求  ");
  EXPECT_EQ((*p)["absPath"], (root / "项目/带模型").string());
  // Reads the note from disk, since the returned project alone would not prove that the file holds
  // the same format.
  auto note = core::parse_json(read_text(root / "项目/带模型/project.json"));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ((*note)["version"], 1);
  EXPECT_EQ((*note)["format"], "portrait");
}

TEST(WorkProjects, UpdateAndDeleteTables) {
  fs::path root = make_root();
  auto p = work::create_project(root, project("p"));
  ASSERT_TRUE(p.has_value());
  std::string id = text_of(*p, "id");
  // One patch, the key to look at and the value it should then have. The patch fields are, in
  // order, description, assignee, model provider, model name and route; an unset one leaves the
  // stored value alone.
  struct Case {
    const char* what;
    work::ProjectPatch patch;
    const char* key;
    core::OrderedJson expected;
  };
  // The rows run in order on one project and build on each other: H3 in the fourth row is what the
  // third one stored. A model change needs both parts, and a blank one clears the model. An
  // unknown route is not refused but replaces the stored one with an empty string.
  const Case cases[] = {
      {"assignee", {std::nullopt, " 小明 ", std::nullopt, std::nullopt, std::nullopt}, "assignee", "小明"},
      {"blank assignee clears", {std::nullopt, "  ", std::nullopt, std::nullopt, std::nullopt}, "assignee", nullptr},
      {"both models", {std::nullopt, std::nullopt, " minimax ", " H3 ", std::nullopt}, "modelName", "H3"},
      {"one model changes nothing",
       {std::nullopt, std::nullopt, std::nullopt, "other", std::nullopt},
       "modelName",
       "H3"},
      {"blank model clears both", {std::nullopt, std::nullopt, "minimax", " ", std::nullopt}, "modelProvider", ""},
      {"route", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "mixed"}, "renderRoute", "mixed"},
      {"bad route", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "MIXED"}, "renderRoute", ""},
      {"description untrimmed", {" d ", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "description", " d "},
  };
  for (const auto& c : cases) {
    auto updated = work::update_project(root, id, c.patch);
    ASSERT_TRUE(updated.has_value()) << c.what;
    EXPECT_EQ((*updated)[c.key], c.expected) << c.what;
    // The list is read anew, so a value that was returned but not saved would fail here.
    auto listed = work::list_projects(root);
    EXPECT_EQ((*listed)[0][c.key], c.expected) << c.what << " (stored)";
  }
  EXPECT_EQ(work::update_project(root, "pj-nope", {}).error(), "项目不存在或已移除：pj-nope");
  auto removed = work::delete_project(root, id);
  ASSERT_TRUE(removed.has_value());
  // Comparing the dumped text also checks the order of the keys.
  EXPECT_EQ(
      removed->dump(),
      core::OrderedJson({{"removed", true}, {"absPath", (root / "项目/p").string()}, {"filesKept", true}}).dump());
  // Removing a project takes it off the list but leaves its files, as filesKept says.
  EXPECT_TRUE(fs::is_directory(root / "项目/p"));
  // A removed project is treated like one that never existed, for a second removal and for an
  // update alike.
  EXPECT_EQ(work::delete_project(root, id).error(), "项目不存在或已移除：" + id);
  EXPECT_EQ(work::update_project(root, id, {}).error(), "项目不存在或已移除：" + id);
  EXPECT_EQ(work::list_projects(root)->size(), 0u);
}

// An id counts as a number only with the lower-case prefix and at least five digits that fit in 64
// signed bits. The last two rows lie on either side of that upper limit: the largest value is
// accepted, and the 20-digit one has no number.
TEST(WorkJobs, NumbersThatCount) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {{"wk-00001", 1},
                        {"wk-100000", 100000},
                        {"wk-0042", std::nullopt},
                        {"WK-00050", std::nullopt},
                        {"wk-000a1", std::nullopt},
                        {"wj-0a1b2c3d", std::nullopt},
                        {"wk-99999999999999999999", std::nullopt},
                        {"wk-9223372036854775807", 9223372036854775807LL}};
  for (const auto& c : cases) EXPECT_EQ(work::work_job_number(c.id), c.number) << c.id;
  // Numbers are padded to five digits, and longer ones are written in full. Both ids here are read
  // back to the same numbers in the table above.
  EXPECT_EQ(work::format_work_job_id(1), "wk-00001");
  EXPECT_EQ(work::format_work_job_id(100000), "wk-100000");
}

// Inserts a row without going through add_work_job, which would replace ids of an unusable form.
// The id is pasted into the SQL and must not contain a single quote.
void insert_job(core::SqliteDb& db, const std::string& id) {
  exec_ok(db,
          "INSERT INTO work_jobs (id, project_id, alias, channel_id, handover_text, created_at, updated_at) VALUES ('" +
              id + "', 'p', 'a', 'c', 'h', 't', 't')");
}

TEST(WorkJobs, AllocationAgainstTheCounterAndTheIdsInUse) {
  // What the database holds beforehand and the id that should come next. An unset counter means
  // that the counter table has no row yet.
  struct Case {
    std::optional<int> counter;
    std::vector<std::string> rows;
    std::string next;
  };
  // The next number is one more than the larger of the counter and the highest id in use: 3 and 7
  // give 8, while 12 and 9 give 13. Ids that don't count as numbers are ignored, so the fourth row
  // starts at 1.
  const Case cases[] = {
      {std::nullopt, {}, "wk-00001"},  {3, {"wk-00007"}, "wk-00008"},
      {12, {"wk-00009"}, "wk-00013"},  {std::nullopt, {"wk-0042", "WK-00050", "wk-000a1", "wj-0a1b2c3d"}, "wk-00001"},
      {5, {"wk-100000"}, "wk-100001"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own root, and so a database without rows from the case before.
    fs::path root = make_root("jobs" + std::to_string(n++));
    auto db = work::open_work_db(root);
    ASSERT_TRUE(db.has_value());
    if (c.counter) exec_ok(*db, "INSERT INTO work_job_seq (id, last) VALUES (1, " + std::to_string(*c.counter) + ")");
    for (const auto& r : c.rows) insert_job(*db, r);
    auto id = work::allocate_work_job_id(root);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, c.next);
  }
  fs::path root = make_root("full");
  auto db = work::open_work_db(root);
  // The counter is at the largest 64-bit value, so adding one would overflow. Allocation has to
  // fail rather than wrap round to a used or negative number.
  exec_ok(*db, "INSERT INTO work_job_seq (id, last) VALUES (1, 9223372036854775807)");
  EXPECT_FALSE(work::allocate_work_job_id(root).has_value());
}

// Eight threads take 50 ids each. Together they must get exactly the numbers 1 to 400.
TEST(WorkJobs, ConcurrentAllocationsAreDistinctAndConsecutive) {
  fs::path root = make_root();
  // Creates the database first, so the threads start with the allocation itself.
  ASSERT_TRUE(work::open_work_db(root).has_value());
  std::vector<std::future<std::vector<std::string>>> threads;
  for (int t = 0; t < 8; ++t) {
    threads.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> ids;
      for (int i = 0; i < 50; ++i) {
        auto id = work::allocate_work_job_id(root);
        // A failure goes into the list as text. It then shows up in the final comparison with its
        // reason, which a failed check inside the thread would make harder to read.
        ids.push_back(id ? *id : "error: " + id.error());
      }
      return ids;
    }));
  }
  // A set keeps one copy of equal ids, so a number handed out twice leaves it with fewer than 400
  // entries and the comparison fails.
  std::set<std::string> all;
  for (auto& t : threads) {
    for (auto& id : t.get()) all.insert(id);
  }
  std::set<std::string> expected;
  for (int i = 1; i <= 400; ++i) expected.insert(work::format_work_job_id(i));
  EXPECT_EQ(all, expected);
}

TEST(WorkJobs, AWriteLockHeldForTwoSecondsIsWaitedOut) {
  fs::path root = make_root();
  ASSERT_TRUE(work::open_work_db(root).has_value());
  // A separate connection, so its transaction blocks the allocation as another process would.
  auto holder = raw_db(work::work_db_path(root));
  auto tx = core::SqliteTransaction::begin(holder);
  ASSERT_TRUE(tx.has_value());
  std::promise<void> started;
  auto allocation = std::async(std::launch::async, [&] {
    // Set just before the allocation, so the two seconds below don't begin until the other thread
    // is running.
    started.set_value();
    return work::allocate_work_job_id(root);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Committing releases the lock. The allocation must then succeed, where giving up at once on a
  // busy database would have returned an error.
  ASSERT_TRUE(tx->commit().has_value());
  auto id = allocation.get();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, "wk-00001");
}

// A complete job input for the tests. The blanks around the channel are there on purpose, so that
// adding a job also shows that the channel is trimmed.
work::WorkJobInput job(std::optional<std::string> id, std::string alias = "bot", std::string text = "交接") {
  return {std::move(id), "pj-1", std::nullopt, std::move(alias), " dm-1 ", std::nullopt, std::move(text)};
}

TEST(WorkJobs, AddKeepsUsableIdsAndOverwritesInPlace) {
  fs::path root = make_root();
  struct Case {
    std::optional<std::string> id;
    std::string kept;  // empty: a fresh wk- id
  };
  // An id is kept after trimming if it is a countable wk- number or wj- with eight lower-case hex
  // digits. Unset, blank and malformed ids, such as wk-12 with too few digits, are replaced by a
  // new one without an error.
  const Case cases[] = {
      {std::nullopt, ""}, {"  ", ""}, {"wk-12", ""}, {" wk-00003 ", "wk-00003"}, {"wj-0a1b2c3d", "wj-0a1b2c3d"},
      {"wj-0A1B2C3D", ""}};
  for (const auto& c : cases) {
    auto added = work::add_work_job(root, job(c.id));
    ASSERT_TRUE(added.has_value()) << added.error();
    std::string id = text_of(*added, "id");
    if (c.kept.empty()) {
      // Only the form of a new id is checked, since its number depends on the rows before it.
      EXPECT_TRUE(work::work_job_number(id).has_value()) << id;
    } else {
      EXPECT_EQ(id, c.kept);
    }
    EXPECT_EQ((*added)["channelId"], "dm-1");
    EXPECT_EQ((*added)["projectName"], "");
    EXPECT_EQ((*added)["state"], "sent");
  }
  EXPECT_EQ(work::add_work_job(root, job(std::nullopt, "  ")).error(), "「交给谁」是空的：先选一个机器人");
  EXPECT_EQ(work::add_work_job(root, job(std::nullopt, "bot", " \n ")).error(), "交接消息是空的");

  // Gives the job a failed state, an error, a ticket and a message id, so the next add shows which
  // of them survive.
  work::WorkJobPatch patch;
  patch.state = "failed";
  patch.ticket_id = "T-9";
  patch.error = "send failed";
  patch.message_id = "m1";
  ASSERT_TRUE(work::update_work_job(root, "wk-00003", patch).has_value());
  auto input = job("wk-00003");
  // Present but empty, which is not the same as unset: adding stores the empty text, while a blank
  // message id in an update becomes null.
  input.message_id = "";
  auto again = work::add_work_job(root, input);
  ASSERT_TRUE(again.has_value());
  // Adding under an existing id starts the job over: the state returns to sent and the error is
  // cleared, but the ticket stays.
  EXPECT_EQ((*again)["state"], "sent");
  EXPECT_TRUE((*again)["error"].is_null());
  EXPECT_EQ((*again)["ticketId"], "T-9");
  EXPECT_EQ((*again)["messageId"], "");
}

TEST(WorkJobs, UpdateListAndDeleteTables) {
  fs::path root = make_root();
  auto added = work::add_work_job(root, job("wk-00001"));
  ASSERT_TRUE(added.has_value());
  struct Case {
    const char* what;
    work::WorkJobPatch patch;
    const char* key;
    core::OrderedJson expected;
  };
  // The patch fields are, in order, state, message id, ticket, channel and error, and {} leaves a
  // field alone. A blank value clears the message id or the error, but a blank channel is ignored.
  // An error with text keeps its surrounding blanks, while the message id and the channel are
  // trimmed.
  const Case cases[] = {
      {"state", {"running", {}, {}, {}, {}}, "state", "running"},
      {"message id trimmed", {{}, " m-2 ", {}, {}, {}}, "messageId", "m-2"},
      {"blank message id clears", {{}, " ", {}, {}, {}}, "messageId", nullptr},
      {"ticket", {{}, {}, "T-1", {}, {}}, "ticketId", "T-1"},
      {"blank channel keeps", {{}, {}, {}, "  ", {}}, "channelId", "dm-1"},
      {"channel", {{}, {}, {}, " dm-2 ", {}}, "channelId", "dm-2"},
      {"error kept as sent", {{}, {}, {}, {}, " oops "}, "error", " oops "},
      {"blank error clears", {{}, {}, {}, {}, "  "}, "error", nullptr},
  };
  for (const auto& c : cases) {
    auto updated = work::update_work_job(root, "wk-00001", c.patch);
    ASSERT_TRUE(updated.has_value()) << c.what;
    EXPECT_EQ((*updated)[c.key], c.expected) << c.what;
    // Checks the stored row as well as the answer; with only one job, it is the first in the list.
    EXPECT_EQ((*work::list_work_jobs(root, std::nullopt))[0][c.key], c.expected) << c.what << " (stored)";
  }
  // States are matched exactly: a capital letter, a leading blank or an unknown word is refused,
  // and the message quotes the text as received.
  for (const char* bad : {"Sent", " sent", "done"}) {
    work::WorkJobPatch p;
    p.state = bad;
    EXPECT_EQ(work::update_work_job(root, "wk-00001", p).error(),
              std::string("state 只能是 sent/accepted/running/ready/failed，收到：") + bad);
  }
  EXPECT_EQ(work::update_work_job(root, "wk-00404", {}).error(), "派活记录不存在：wk-00404");

  auto other = job("wk-00002");
  // The leading blank is stored as part of the project id, which the filters below depend on.
  other.project_id = " pj-2";
  ASSERT_TRUE(work::add_work_job(root, other).has_value());
  EXPECT_EQ(work::list_work_jobs(root, std::nullopt)->size(), 2u);
  // A filter of blanks only counts as no filter. Any other filter is compared untrimmed, so "pj-2"
  // finds nothing and " pj-2" finds the job.
  EXPECT_EQ(work::list_work_jobs(root, std::string("  "))->size(), 2u);
  EXPECT_EQ(work::list_work_jobs(root, std::string("pj-2"))->size(), 0u);
  EXPECT_EQ(work::list_work_jobs(root, std::string(" pj-2"))->size(), 1u);
  // The job added last comes first.
  EXPECT_EQ((*work::list_work_jobs(root, std::nullopt))[0]["id"], "wk-00002");

  EXPECT_EQ(work::delete_work_job(root, "wk-00002"), true);
  // Deleting a job that isn't there is not an error; the answer false says that nothing was
  // removed.
  EXPECT_EQ(work::delete_work_job(root, "wk-00002"), false);
  // A number handed out stays used after its job is deleted.
  std::string newest = *work::allocate_work_job_id(root);
  // This id was supplied by the caller, not allocated, so deleting its job frees the number: the
  // highest id left is 1, and 2 is next. Once it has been allocated, the counter remembers it, and
  // the last line gets 3.
  EXPECT_EQ(newest, "wk-00002");
  ASSERT_TRUE(work::add_work_job(root, job(newest)).has_value());
  EXPECT_EQ(work::delete_work_job(root, newest), true);
  EXPECT_EQ(*work::allocate_work_job_id(root), "wk-00003");
}

TEST(WorkJobs, AssigneesFromTheBotIdentityFile) {
  fs::path data = core::data_root();
  struct Case {
    const char* text;
    std::string answer;
  };
  // An entry counts only if it is an object whose bot_id is text that isn't blank. Names and ids
  // are trimmed, and the result is sorted by the trimmed name, so amy comes before zed. A file
  // holding a list or nothing at all gives an empty answer.
  const Case cases[] = {
      {R"({" zed ": {"bot_id": " b2 "}, "amy": {"bot_id": "b1", "x": 1}, "no": {"bot_id": 5}, "blank": {"bot_id": " "},
          "arr": [1], "empty": {}})",
       R"([{"alias":"amy","botId":"b1"},{"alias":"zed","botId":"b2"}])"},
      {"[]", "[]"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    write_text(data / "bot-identity.json", c.text);
    EXPECT_EQ(work::list_assignees(data).dump(), c.answer) << c.text;
  }
  // A missing file is treated like an empty one.
  fs::remove(data / "bot-identity.json");
  EXPECT_EQ(work::list_assignees(data).dump(), "[]");

  // A damaged file holding a token: the warning names the place, never the text.
  CapturedLog::instance().clear();
  // The text breaks off being JSON right after the token, where a parser's own message is likely
  // to quote what it has just read.
  write_text(data / "bot-identity.json", R"({"bot": {"bot_id": "b", "token": "sk-SECRET-123" oops})");
  EXPECT_EQ(work::list_assignees(data).dump(), "[]");
  auto lines = CapturedLog::instance().take("ostrelai_lib::work::jobs");
  // Exactly one warning is expected, so a damaged file is neither passed over in silence nor
  // reported twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("work_assignees: 解析 ")) << lines[0].message;
  EXPECT_EQ(lines[0].message.find("SECRET"), std::string::npos) << lines[0].message;
}

}  // namespace
}  // namespace ostrel::test
