// Each writer on a full disk: a clear error, the earlier file or row whole, no temporary
// file left, and the same call working once space is back. Each table stops the disk at
// every few bytes of the writer's output, so the failure lands on every write it makes.
#include "app/logs.h"
#include "app/page_call.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_error.h"
#include "brindlex/daemon_fixture.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "credentials/credentials.h"
#include "enospc/full_disk.h"
#include "imagegen/standin.h"
#include "keys/keys.h"
#include "shell/file_scope.h"
#include "support/temp_home.h"
#include "tickets/ticket_fixture.h"
#include "work/work.h"
// The design and speech suites' fixtures, from their own folders.
#include "sets_fixture.h"
#include "speech_fixture.h"
#include "standin_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using app::DailyLog;
using app::LogFacility;
using app::LogOptions;
using core::Json;
using ::testing::HasSubstr;

// Every file below `dir`, by its path relative to it; SQLite's own companions of an open
// database come and go with the connection and are left out.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  // Paths that can't be read are passed over through the error codes instead of throwing. A
  // missing folder gives an empty set, so a snapshot can be taken before a writer has made its
  // folder.
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Only regular files are listed, and by name alone. Tests that care about content compare it
    // separately, because a file overwritten in place leaves this set unchanged.
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), dir, ec).string();
    if (rel.ends_with("-wal") || rel.ends_with("-shm")) continue;
    out.insert(rel);
  }
  return out;
}

std::string integrity(const fs::path& db_file) {
  // A connection of its own, opened after the writer's call, sees only what was committed. The
  // timeout lets it wait up to three seconds for a lock instead of failing at once.
  auto db = core::SqliteDb::open(db_file, {.busy_timeout = std::chrono::milliseconds(3000)});
  // Failures come back as text, so a test comparing with "ok" prints the reason. A sound database
  // gives the single row "ok".
  if (!db) return "open: " + db.error().text();
  auto st = db->prepare("PRAGMA integrity_check");
  if (!st) return "prepare: " + st.error().text();
  auto row = st->step();
  if (!row || !*row) return "no row";
  return st->column_text(0);
}

std::string query_text(const fs::path& db_file, const std::string& sql) {
  auto db = core::SqliteDb::open(db_file, {.busy_timeout = std::chrono::milliseconds(3000)});
  if (!db) return "open: " + db.error().text();
  auto st = db->prepare(sql);
  if (!st) return "prepare: " + st.error().text();
  auto row = st->step();
  if (!row || !*row) return "<none>";
  return st->column_text(0);
}

// Budgets from 0 to `upto` bytes, finer at the start where headers and first pages go,
// and in steps of a little over a page from `after` on (what follows a large copy).
std::vector<std::size_t> budgets(std::size_t upto, std::size_t after) {
  std::vector<std::size_t> out;
  // The sequence runs 0, 7, 14 up to 70, then 153, 319, 651, 1315, 2643, 5299, 10611, then triples
  // to 31833 and 95499. With `upto` at 65536 and no `after`, 31833 is the last. It only rises,
  // which lets each_budget stop at the first success.
  for (std::size_t n = 0; n < upto && (after == 0 || n < after); n = n < 64 ? n + 7 : n < 8192 ? n * 2 + 13 : n * 3)
    out.push_back(n);
  // With `after` at zero the first loop covers the whole range and this one adds nothing.
  // Otherwise the first loop stops short of `after` and this one takes over from there, so the
  // list stays in order without duplicates.
  for (std::size_t n = after; n < upto && after > 0; n += 4099) out.push_back(n);
  return out;
}

// `ok` means the writer did the whole job. Several commands answer without an error while an item
// inside the reply failed, so their callers turn that into ok = false with the item's own text.
struct Outcome {
  bool ok;
  std::string text;
};

Outcome of_reply(const shell::Reply& r) { return {r.ok, reply_text(r)}; }

// Runs `call` on a disk that fills after each budget; `check(outcome, budget)` judges
// every try with space back. Ends at the first budget the call gets through.
template <typename Call, typename Check>
void each_budget(const fs::path& disk, std::size_t upto, Call call, Check check, std::size_t after = 0) {
  // The tries share one state: nothing is reset between budgets. Each failure must therefore leave
  // things fit for the next try, and the final success shows that the same call works after all
  // those failures.
  bool got_through = false;
  for (std::size_t n : budgets(upto, after)) {
    Outcome o;
    {
      // The inner block ends before `check` runs, so the disk is free again when the check reads
      // files, calls getters or opens the database. Errors seen there come from what the writer
      // left behind, not from the full disk.
      FullDisk full(disk, n);
      o = call();
    }
    SCOPED_TRACE(::testing::Message() << "budget " << n << ": " << o.text);
    // A success at zero bytes would mean the writer put its output somewhere outside `disk`, and
    // then the other budgets would prove nothing either.
    if (n == 0) {
      EXPECT_FALSE(o.ok) << "the writer got through a disk without room: it wrote nothing there";
    }
    check(o, n);
    if (o.ok) {
      // Stops here because a success changes the state: the checks for a failed try compare with
      // the snapshot taken before the sweep, which no longer holds.
      got_through = true;
      break;
    }
  }
  // Without this a writer that fails at every budget would pass, since each failure on its own
  // looks correct. `upto` must be larger than the writer's whole output.
  EXPECT_TRUE(got_through) << "the writer never got through within " << upto << " bytes";
}

TEST(FullDisk, WorkSettingsKeepTheEarlierRootAndNoTemporaryFile) {
  fs::path a = test_root() / "a";
  fs::path b = test_root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  shell::note_picked_folder(a);
  shell::note_picked_folder(b);
  ASSERT_TRUE(page_call("work_settings_set", {{"materialRoot", a.string()}}).ok);
  fs::path app = test_home();
  // Taken after the first save, so the settings file itself is in the snapshot and a leftover
  // temporary file shows up as an extra name. The value is checked through work_settings_get.
  const auto before = files_below(app);
  each_budget(
      app, 1 << 16, [&] { return of_reply(page_call("work_settings_set", {{"materialRoot", b.string()}})); },
      [&](const Outcome& o, std::size_t) {
        // Asked afresh after every try, so it shows the root in force after a failure as well as
        // after the success.
        auto now = page_call("work_settings_get");
        if (o.ok) {
          EXPECT_EQ(now.value["materialRoot"], b.string());
          return;
        }
        EXPECT_THAT(o.text, HasSubstr("写临时设置失败"));
        EXPECT_THAT(o.text, HasSubstr("No space left on device"));
        EXPECT_EQ(now.value["materialRoot"], a.string());
        EXPECT_EQ(files_below(app), before);
      });
}

TEST(FullDisk, VoiceSettingsKeepTheEarlierFileAndNoTemporaryFile) {
  ASSERT_TRUE(page_call("voice_settings_set", {{"patch", {{"asrMode", "local"}}}}).ok);
  fs::path root = core::data_root();
  // The exact bytes are kept because "local" and "cloud" have the same length: a half-replaced
  // file could have the right size and still be wrong.
  const std::string earlier = read_text(root / "voice-settings.json");
  const auto before = files_below(root);
  each_budget(
      root, 1 << 16, [&] { return of_reply(page_call("voice_settings_set", {{"patch", {{"asrMode", "cloud"}}}})); },
      [&](const Outcome& o, std::size_t) {
        if (o.ok) {
          EXPECT_THAT(read_text(root / "voice-settings.json"), HasSubstr("cloud"));
          return;
        }
        EXPECT_THAT(o.text, HasSubstr("写设置失败"));
        EXPECT_EQ(read_text(root / "voice-settings.json"), earlier);
        EXPECT_EQ(files_below(root), before);
      });
}

TEST(FullDisk, BindingSettingsKeepTheEarlierFileAndNoTemporaryFile) {
  ASSERT_TRUE(page_call("binding_settings_set", {{"legacyPrefix", true}}).ok);
  fs::path root = core::data_root();
  // The earlier value is true and the sweep tries to write false, so a failed try that took effect
  // anyway, or lost the file, shows in the getter or in this list.
  const auto before = files_below(root);
  each_budget(
      root, 1 << 16, [&] { return of_reply(page_call("binding_settings_set", {{"legacyPrefix", false}})); },
      [&](const Outcome& o, std::size_t) {
        auto now = page_call("binding_settings_get");
        if (o.ok) {
          EXPECT_EQ(now.value["legacyPrefix"], false);
          return;
        }
        EXPECT_THAT(o.text, HasSubstr("No space left on device"));
        EXPECT_EQ(now.value["legacyPrefix"], true);
        EXPECT_EQ(files_below(root), before);
      });
}

TEST(FullDisk, AssetImportLeavesNoPartOfTheCopyAndNoRow) {
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  shell::note_picked_folder(root);
  ASSERT_TRUE(page_call("work_settings_set", {{"materialRoot", root.string()}}).ok);
  ASSERT_TRUE(page_call("work_root_init").ok);
  fs::path in = test_root() / "in";
  std::string body(96 * 1024, 'x');
  // The bytes repeat only every 251 positions (0, 131, 11 and so on), so the blocks of the file
  // are not copies of one another as a run of one letter would be.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  write_text(in / "first.png", "\x89PNG first");
  write_text(in / "big.png", body);
  shell::page_file_scope().allow_file(in / "first.png");
  shell::page_file_scope().allow_file(in / "big.png");
  // One import goes through before the snapshot, so the folders, the database and a first row
  // already exist. What differs later can only come from the import of big.png.
  auto first = page_call("asset_import", {{"paths", {(in / "first.png").string()}}, {"category", "prop"}});
  ASSERT_TRUE(first.ok) << reply_text(first);
  ASSERT_EQ(first.value["imported"], 1) << first.value.dump();
  const auto before = files_below(root);
  const fs::path db = root / ".ostrel-work" / "index.db";
  // The path is spelled out here, not asked from the program. If it no longer matches, the test
  // stops with a plain reason before any query runs on the wrong file.
  ASSERT_TRUE(fs::exists(db)) << "the work database moved";
  const std::string rows = query_text(db, "SELECT count(*) FROM assets");
  int index_failures = 0;
  // The last argument is 98304 - 4096 = 94208. Budgets grow coarsely to 31833, then go 94208,
  // 98307, 102406 and on. The first of these cuts the copy in its last page, and 98307 leaves
  // three bytes beyond the picture, so the following steps land in the index writes.
  each_budget(
      root, 1 << 20,
      [&]() -> Outcome {
        auto r = page_call("asset_import", {{"paths", {(in / "big.png").string()}}, {"category", "prop"}});
        // There are three results: the whole call refused, the one file imported, or a good reply
        // whose item failed. The last gives the item's reason, or the full reply if it has none,
        // so the text is never lost.
        if (!r.ok) return {false, reply_text(r)};
        if (r.value["imported"] == 1) return {true, r.value.dump()};
        return {false, r.value["items"][0].value("reason", r.value.dump())};
      },
      [&](const Outcome& o, std::size_t) {
        EXPECT_EQ(integrity(db), "ok");
        if (o.ok) {
          // Exactly one row more, although the same file was tried at every smaller budget before:
          // the failed tries left no rows that a later one could add to.
          EXPECT_EQ(query_text(db, "SELECT count(*) FROM assets"), std::to_string(std::stoi(rows) + 1));
          return;
        }
        // Counts the failures that came after the copy, while writing the index. The check below
        // the sweep needs at least one, otherwise the budgets only ever cut the copy and the
        // clean-up after a failed index write went untested.
        if (o.text.starts_with("写索引失败")) ++index_failures;
        // The copy's own text names no path; the index's names the database.
        EXPECT_THAT(o.text, ::testing::AnyOf(HasSubstr("复制到素材库失败：No space left on device"),
                                             HasSubstr("磁盘空间不足，写数据库失败：" + db.string())));
        // The rows and the files are compared together: a row without its file, or a copied file
        // without its row, would each pass one check and fail the other.
        EXPECT_EQ(query_text(db, "SELECT count(*) FROM assets"), rows);
        EXPECT_EQ(files_below(root), before);
      },
      body.size() - 4096);
  EXPECT_GT(index_failures, 0) << "no budget stopped the index write";
  // Drops the two files allowed above, so that later tests in this process don't start with them
  // in the scope.
  shell::page_file_scope().clear();
}

TEST(FullDisk, TicketStateChangesLeaveTheRowAndItsEventsAsTheyWere) {
  // `before` is the state the ticket is inserted with, and `after` the state the command must
  // reach once it gets through.
  struct Case {
    std::string command;
    Json args;
    std::string before, after;
  };
  const std::vector<Case> cases{
      {"ticket_retry", Json::object(), "failed", "queued"},
      {"ticket_accept", Json::object(), "waiting", "ready"},
      {"ticket_reject", Json{{"reason", "not done"}}, "waiting", "failed"},
      {"ticket_waive", Json{{"actor", ""}, {"reason", "fine"}}, "failed", "ready"},
  };
  ToolServer tool = ToolServer::at_home();
  const fs::path db = core::data_root() / "superagent" / "tickets.db";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case has a ticket of its own, t0 to t3, because the success that ends a sweep moves the
    // row out of its starting state.
    const std::string id = fmt::format("t{}", n++);
    tool.insert({.id = id,
                 .state = c.before,
                 .attempt = 1,
                 .last_error_code = std::string("verify_failed"),
                 .last_error = std::string("no"),
                 .started_at = std::string("2026-01-01T00:00:00.000Z")});
    tool.exec("UPDATE tickets SET assignee='w' WHERE id='" + id + "'");
    // State and event count come from one query as one text, such as "failed,0" before and
    // "queued,1" after a retry. Reading them together shows a state changed without its event, or
    // an event written without the change.
    const std::string row = "SELECT state || ',' || (SELECT count(*) FROM ticket_events WHERE ticket_id='" + id +
                            "') FROM tickets WHERE id='" + id + "'";
    const auto before = files_below(db.parent_path());
    Json args = c.args;
    // The id goes into a copy of the arguments, since the table of cases is const and the id is
    // only known inside the loop.
    args["id"] = id;
    each_budget(
        db.parent_path(), 1 << 20, [&] { return of_reply(page_call(c.command, args)); },
        [&](const Outcome& o, std::size_t) {
          EXPECT_EQ(integrity(db), "ok");
          if (o.ok) {
            // One event, not one per try: the attempts that ran out of space must have rolled
            // theirs back.
            EXPECT_EQ(query_text(db, row), c.after + ",1");
            return;
          }
          EXPECT_THAT(o.text, HasSubstr("磁盘空间不足，写数据库失败：" + db.string()));
          EXPECT_EQ(query_text(db, row), c.before + ",0");
          EXPECT_EQ(files_below(db.parent_path()), before);
        });
  }
}

TEST(FullDisk, KeepingAGeneratedImageLeavesTheCandidateInItsJobFolder) {
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  shell::note_picked_folder(root);
  ASSERT_TRUE(page_call("work_settings_set", {{"materialRoot", root.string()}}).ok);
  ASSERT_TRUE(page_call("work_root_init").ok);
  const std::string job_id = "gj-20261219-00a1";
  const fs::path job = root / "素材" / "人物" / ".pending" / job_id;
  // The length 24 is given because the literal holds NUL bytes. Without it the string would end at
  // the first one, after 8 bytes.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\x01\x90", 24);
  png += std::string(20'000, 'p');
  // The candidate and its record are written by hand, so the sweep covers only the commit and not
  // the generation that would normally come before it.
  write_text(job / "0.png", png);
  write_text(job / "job.json",
             Json{{"aspectRatio", "3:4"}, {"model", "m"}, {"n", 1}, {"prompt", "猫"}, {"provider", "minimax"}}.dump());
  const fs::path db = root / ".ostrel-work" / "index.db";
  const auto before = files_below(root);
  each_budget(
      root, 1 << 20,
      [&]() -> Outcome {
        auto r = page_call("work_image_commit", {{"jobId", job_id}, {"keepIndexes", {0}}, {"category", "character"}});
        if (!r.ok) return {false, reply_text(r)};
        // A good reply may still report the picture under "failed", so only a kept list of one
        // counts as success. Otherwise the first failed entry's error becomes the text.
        if (r.value["kept"].size() == 1) return {true, r.value.dump()};
        return {false,
                r.value["failed"].empty() ? r.value.dump() : r.value["failed"][0].value("error", r.value.dump())};
      },
      [&](const Outcome& o, std::size_t) {
        EXPECT_EQ(integrity(db), "ok");
        if (o.ok) {
          // Once kept, the job folder is gone, while after a failure the candidate must still be
          // there byte for byte, or the next budget would have nothing to keep.
          EXPECT_FALSE(fs::exists(job));
          EXPECT_EQ(query_text(db, "SELECT count(*) FROM assets WHERE deleted_at IS NULL"), "1");
          return;
        }
        EXPECT_THAT(o.text, HasSubstr("磁盘空间不足，写数据库失败：" + db.string()));
        EXPECT_EQ(read_text(job / "0.png"), png);
        // This count takes in rows marked as deleted, unlike the one for success: a failed commit
        // may not leave even such a row.
        EXPECT_EQ(query_text(db, "SELECT count(*) FROM assets"), "0");
        EXPECT_EQ(files_below(root), before);
      });
}

// What a generation leaves in its job folder is only ever whole: a candidate that did not
// fit is no file at all, so keeping cannot file half a picture.
TEST(FullDisk, AGenerationLeavesOnlyWholeCandidatesAndRecords) {
  ProviderStandin standin;
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  shell::note_picked_folder(root);
  ASSERT_TRUE(page_call("work_settings_set", {{"materialRoot", root.string()}}).ok);
  ASSERT_TRUE(page_call("work_root_init").ok);
  write_text(
      work::app_dir_or_default() / "video.json",
      Json{{"models",
            Json::array(
                {{{"provider", "minimax"}, {"model", "video-01"}, {"name", "v"}, {"apiKey", "sk-test-0123456789"}}})}}
          .dump());
  int cut = 0;
  each_budget(
      root, 1 << 22,
      [&]() -> Outcome {
        // A reply is queued again for every try, because each budget makes a new generation
        // request.
        standin.queue("/v1/images/generations", {{"elements", {"url", "url"}}});
        auto r = page_call("work_image_generate",
                           {{"prompt", "保温杯"}, {"n", 2}, {"aspect", "3:4"}, {"category", "character"}});
        if (!r.ok) return {false, reply_text(r)};
        const Json& images = r.value["images"];
        const fs::path job = root / "素材" / "人物" / ".pending" / r.value["jobId"].get<std::string>();
        for (const auto& image : images) {
          if (image["ok"] == true) {
            // These checks run inside the call, while the disk is still full. Reading needs no
            // room, and the job id that leads to the folder is only in this reply. The hash is
            // taken from the file on disk, so a cut picture reported as good is caught.
            auto bytes = core::read_file(image["tmpPath"].get<std::string>());
            EXPECT_TRUE(bytes && core::sha256_hex(*bytes) == image["sha256"]) << image.dump();
          } else {
            ++cut;
            EXPECT_THAT(image.value("error", ""), HasSubstr("No space left on device")) << image.dump();
          }
        }
        std::error_code ec;
        // The reverse check: from the files back to the reply. The loop above shows that reported
        // pictures are whole, and this one that no file is left for a picture reported as failed.
        for (const auto& e : fs::directory_iterator(job, ec)) {  // none stored: no folder
          std::string name = e.path().filename().string();
          if (name == "job.json") {
            EXPECT_TRUE(core::parse_json(read_text(e.path()))) << "a cut job record";
            continue;
          }
          // The name begins with the candidate's index, so stoi turns "1.png" into 1. A leftover
          // whose name doesn't start with a number makes it throw, which fails the test as well.
          int index = std::stoi(name);
          EXPECT_EQ(images[index]["ok"], true) << name << " is there for a failed candidate";
        }
        // One picture out of two, or two without job.json, is still a good reply. Counting these
        // as failures keeps the sweep going until everything fits.
        bool whole =
            images.size() == 2 && images[0]["ok"] == true && images[1]["ok"] == true && fs::exists(job / "job.json");
        return {whole, r.value.dump()};
      },
      [&](const Outcome&, std::size_t) {});
  EXPECT_GT(cut, 0);
}

TEST(FullDisk, ADesignCommitLeavesTheSetItsFileAndItsRowsAsTheyWere) {
  fs::path root = design_root();
  {
    // The connection lives only in this block, so it is closed before the commits run and the
    // fixture holds no lock on the database.
    auto db = work::open_work_db(root);
    ASSERT_TRUE(db);
    add_commit_job(*db, root, "dj-a",
                   {{"ec-hero", 0, "ok", png_bytes(640, 480, "a")},
                    {"ec-hero", 1, "ok", png_bytes(320, 240, "b" + std::string(30'000, 'b'))}});
  }
  // Committing the first item alone creates the set file and its rows, giving the sweep something
  // earlier to damage.
  auto first = page_call("design_job_commit", {{"jobId", "dj-a"}, {"itemIds", {item_id("dj-a", 0)}}});
  ASSERT_TRUE(first.ok) << reply_text(first);
  const fs::path db = work::work_db_path(root);
  const fs::path set_file = root / first.value["setJsonRel"].get<std::string>();
  const std::string set_before = read_text(set_file);
  // Joins two counts with a slash: assets, and job items that point to an asset. An asset stored
  // without its item being linked changes only the first, so the pair shows a half-finished
  // commit.
  const std::string rows = query_text(
      db, "SELECT count(*) || '/' || (SELECT count(*) FROM design_job_items WHERE asset_id IS NOT NULL) FROM assets");
  const auto before = files_below(root);
  int row_failures = 0;
  each_budget(
      root, 1 << 20,
      [&]() -> Outcome {
        // Both ids are sent, but item 0 was committed above, so success is one import and not two.
        auto r =
            page_call("design_job_commit", {{"jobId", "dj-a"}, {"itemIds", {item_id("dj-a", 0), item_id("dj-a", 1)}}});
        if (!r.ok) return {false, reply_text(r)};
        if (r.value["imported"] == 1) return {true, r.value.dump()};
        for (const auto& item : r.value["items"]) {
          if (item.value("status", "") == "failed")
            return {false, item["error"].is_string() ? item["error"].get<std::string>() : r.value.dump()};
        }
        return {false, r.value.dump()};
      },
      [&](const Outcome& o, std::size_t) {
        EXPECT_EQ(integrity(db), "ok");
        if (o.ok) {
          EXPECT_NE(read_text(set_file), set_before);
          return;
        }
        // These prefixes mark failures while recording the commit, as opposed to the copy into the
        // set folder. At least one is required after the sweep. The steps of 4099 bytes from 30000
        // - 4096 = 25904 are there to land on them.
        if (o.text.starts_with("写 ") || o.text.starts_with("回填") || o.text.starts_with("提交")) ++row_failures;
        EXPECT_THAT(o.text, ::testing::AnyOf(HasSubstr("到套图文件夹失败：No space left on device"),
                                             HasSubstr("磁盘空间不足，写数据库失败：" + db.string())));
        EXPECT_EQ(read_text(set_file), set_before);
        EXPECT_EQ(
            query_text(
                db,
                "SELECT count(*) || '/' || (SELECT count(*) FROM design_job_items WHERE asset_id IS NOT NULL) FROM assets"),
            rows);
        EXPECT_EQ(files_below(root), before);
      },
      30'000 - 4096);
  EXPECT_GT(row_failures, 0) << "no budget stopped the rows";
}

// A failed transfer keeps its part file on purpose: the next download resumes from it.
TEST(FullDisk, ASpeechDownloadFailsClearlyAndResumesOnceSpaceIsBack) {
  // Short limits: with a one-millisecond pause, the retries inside a download don't slow down a
  // sweep that fails many times.
  voice::download_timings() = voice::DownloadTimings{.stall = std::chrono::seconds(5),
                                                     .retry_pause = std::chrono::milliseconds(1),
                                                     .connect = std::chrono::seconds(5)};
  SpeechDist dist;
  dist.install_catalogue();
  const std::string id = "paraformer-zh-int8";
  const fs::path folder = voice::asr_models_dir() / id;
  int failures = 0;
  // Kept part files make the budgets add up: a try with 14 bytes can start from the 7 that the try
  // before it stored. The first budget to get through may be smaller than the download, and the
  // folder's file list is not compared.
  each_budget(
      core::data_root(), 1 << 20,
      [&]() -> Outcome {
        auto r = voice::download_asr_model(id);
        return {r.has_value(), r ? "" : r.error()};
      },
      [&](const Outcome& o, std::size_t) {
        if (o.ok) {
          EXPECT_TRUE(voice::asr_model_installed(id));
          for (const auto& f : dist.paraformer) EXPECT_EQ(read_text(folder / f.name), f.content) << f.name;
          return;
        }
        ++failures;
        // Three places can run out: writing the data, syncing it, and writing the install marker.
        // In the last case the model files may all be whole, yet the model must not count as
        // installed.
        EXPECT_THAT(o.text,
                    ::testing::AnyOf(HasSubstr("写盘失败: No space left on device"),
                                     HasSubstr("刷新失败: No space left on device"), HasSubstr("写安装标记失败")));
        EXPECT_FALSE(voice::asr_model_installed(id));
        auto status = voice::asr_model_status_by_id(id);
        ASSERT_TRUE(status);
        EXPECT_NE(status->state, "installed");
        // A final name only ever holds a whole, verified file.
        for (const auto& f : dist.paraformer) {
          if (fs::exists(folder / f.name)) {
            EXPECT_EQ(read_text(folder / f.name), f.content) << f.name;
          }
        }
      });
  // Guards against a sweep in which the first try succeeds, where none of the failure checks would
  // have run.
  EXPECT_GT(failures, 0);
  ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
}

// A poster's job is recorded before its commit runs and is not undone when the commit
// fails: it stays a finished job with its whole picture, to be kept later.
TEST(FullDisk, APosterCommitLeavesTheLibraryAsItWas) {
  fs::path root = library();
  const std::string png = ffmpeg_png(108, 192, "124466");
  const Json args = {{"templateId", "poster-course-9x16"},
                     {"vars", {{"title", "暑期编程营"}}},
                     {"pngBase64", core::base64_encode(png)}};
  // The same arguments are committed once before the sweep. A repeat adds new rows instead of
  // finding the old ones, which is why success is checked as changed counts.
  auto first = page_call("work_poster_commit", args);
  ASSERT_TRUE(first.ok) << reply_text(first);
  const fs::path db = work::work_db_path(root);
  const std::string counts = "SELECT (SELECT count(*) FROM assets) || '/' || (SELECT count(*) FROM design_sets)";
  const std::string rows = query_text(db, counts);
  const auto before = files_below(root);
  each_budget(
      root, 1 << 20, [&] { return of_reply(page_call("work_poster_commit", args)); },
      [&](const Outcome& o, std::size_t) {
        EXPECT_EQ(integrity(db), "ok");
        if (o.ok) {
          EXPECT_NE(query_text(db, counts), rows);
          return;
        }
        EXPECT_THAT(o.text, ::testing::AnyOf(HasSubstr("No space left on device"), HasSubstr("磁盘空间不足")));
        EXPECT_EQ(query_text(db, counts), rows);
        // `before` is never refreshed, so jobs left by earlier failed tries are looked at again
        // after each later one and must stay whole throughout.
        for (const std::string& rel : files_below(root)) {
          if (before.contains(rel)) continue;
          // Only a recorded job's own picture, whole.
          ASSERT_TRUE(rel.starts_with("素材/海报/.pending/dj-") && rel.ends_with("/poster.png")) << rel;
          EXPECT_EQ(read_text(root / rel), png) << rel;
          // The job id is the name of the picture's folder: "dj-1/poster.png" gives "dj-1". Each
          // leftover picture must have its finished row, or it would be a file that no record
          // explains.
          const std::string job = fs::path(rel).parent_path().filename().string();
          EXPECT_EQ(query_text(db, "SELECT status FROM design_jobs WHERE id='" + job + "'"), "done") << rel;
        }
      });
}

// The files that hold keys and credential records; the keyring itself is another
// process, out of this disk's reach.
TEST(FullDisk, KeyAndCredentialFilesStayAsTheyWere) {
  const fs::path root = core::data_root();
  const fs::path requests = root / "cred-requests";
  fs::create_directories(requests);
  // Shared by reference with the writer below, which changes only the time in it, so each round
  // writes a different answer under the same file name.
  credentials::CredResponseFile answer{.id = std::string(32, 'a'),
                                       .status = credentials::ResponseStatus::Ok,
                                       .host = "example.com",
                                       .username = std::string("me"),
                                       .secret = std::string("s3cret-s3cret"),
                                       .remember = false,
                                       .answered_at_ms = 1};
  struct Case {
    std::string name;
    fs::path file;
    std::function<Outcome(int)> write;  // the round: 0 writes the earlier file
    std::string text;
  };
  // Turns the writers' common result type into an Outcome, with the error as its text.
  auto status = [](const std::expected<void, std::string>& r) { return Outcome{r.has_value(), r ? "" : r.error()}; };
  const std::vector<Case> cases{
      {"keys", keys::keys_file_path(root),
       [&](int round) { return status(keys::keys_set(root, "asr", "dashscope", fmt::format("ds-key-{:04}", round))); },
       "写不了 keys.toml：No space left on device"},
      {"credential index", credentials::credential_index_path(root),
       [&](int round) {
         std::vector<credentials::CredentialEntry> entries;
         // Round 0 gives one entry and each later round one more, so a try never writes the same
         // content as the earlier file.
         for (int i = 0; i <= round; ++i) entries.push_back({fmt::format("h{}.example.com", i), "me", 1, 2});
         return status(credentials::save_credential_index(root, entries));
       },
       "cannot write"},
      {"credential answer", requests / credentials::response_file_name(answer.id),
       [&](int round) {
         answer.answered_at_ms = static_cast<std::uint64_t>(round) + 1;
         return status(credentials::write_response_file(requests, answer));
       },
       "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome first = c.write(0);
    ASSERT_TRUE(first.ok) << first.text;
    int round = 0;
    std::string earlier = read_text(c.file);
    auto before = files_below(root);
    // The round goes up on failed tries too, while `earlier` stays at round 0. A file holding any
    // later round after a failure means that a write reported as failed had replaced it.
    each_budget(
        root, 1 << 16, [&] { return c.write(++round); },
        [&](const Outcome& o, std::size_t) {
          if (o.ok) {
            EXPECT_NE(read_text(c.file), earlier);
            return;
          }
          EXPECT_THAT(o.text, HasSubstr(c.text));
          EXPECT_THAT(o.text, HasSubstr("No space left on device"));
          EXPECT_EQ(read_text(c.file), earlier);
          EXPECT_EQ(files_below(root), before);
        });
  }
}

// The daemon's own command line writes config.toml in a process of its own, which this
// disk does not reach; the batch's record, backup and restores are written here.
TEST(FullDisk, AConfigurationBatchLeavesTheFileAsItWasAndNoRecord) {
  auto target = standin_target();
  // Two changes are made so that config.toml.bak exists before the sweep and differs from
  // config.toml. Only then can the test tell a backup left alone from one that was overwritten.
  ASSERT_TRUE(brindlex::config_set(target, "agents.ostrel.model_provider", "minimax.ostrel"));
  ASSERT_TRUE(brindlex::config_set(target, "agents.ostrel.risk_profile", "ostrel"));
  const fs::path dir = config_dir();
  const std::string config = read_text(dir / "config.toml");
  const std::string backup = read_text(dir / "config.toml.bak");
  const auto before = files_below(dir);
  each_budget(
      dir, 1 << 18,
      [&]() -> Outcome {
        auto r = brindlex::config_set(target, "agents.ostrel.risk_profile", "careful");
        return {r.has_value(), r ? "" : brindlex::fmt_config_write_error(r.error())};
      },
      [&](const Outcome& o, std::size_t) {
        if (o.ok) {
          EXPECT_EQ(standin_value("agents.ostrel.risk_profile"), "careful");
          // After a success the backup holds the configuration from just before this change, not
          // the older one it held during the sweep.
          EXPECT_EQ(read_text(dir / "config.toml.bak"), config);
          return;
        }
        EXPECT_THAT(o.text, HasSubstr("No space left on device"));
        EXPECT_EQ(read_text(dir / "config.toml"), config);
        // The backup is part of what a failed batch must put back. If it had already moved on to
        // the current file, the older copy would be lost for a change that never happened.
        EXPECT_EQ(read_text(dir / "config.toml.bak"), backup);
        EXPECT_EQ(files_below(dir), before);
      });
}

TEST(FullDisk, ARiskProfileSaveLeavesTheConfigurationAsItWas) {
  const fs::path dir = config_dir();
  write_text(dir / "config.toml",
             "[agents.ostrel]\nmodel_provider = \"m\"\n\n[risk_profiles.ostrel]\nlevel = \"full\"\n", 0600);
  // One save runs first, so whatever files a save creates besides config.toml are already in the
  // snapshot. The sweep's patch differs from this one only in its level.
  ASSERT_TRUE(page_call("risk_profile_save", Json{{"alias", "ostrel"},
                                                  {"patch",
                                                   {{"level", "readonly"},
                                                    {"allowedTools", Json::array()},
                                                    {"deniedAll", false},
                                                    {"excludedTools", Json::array()}}}})
                  .ok);
  const std::string earlier = read_text(dir / "config.toml");
  const auto before = files_below(dir);
  const Json patch{
      {"level", "supervised"}, {"allowedTools", Json::array()}, {"deniedAll", false}, {"excludedTools", Json::array()}};
  each_budget(
      dir, 1 << 16,
      [&] { return of_reply(page_call("risk_profile_save", Json{{"alias", "ostrel"}, {"patch", patch}})); },
      [&](const Outcome& o, std::size_t) {
        if (o.ok) {
          EXPECT_THAT(read_text(dir / "config.toml"), HasSubstr("level = \"supervised\""));
          return;
        }
        EXPECT_THAT(o.text, HasSubstr("No space left on device"));
        EXPECT_EQ(read_text(dir / "config.toml"), earlier);
        EXPECT_EQ(files_below(dir), before);
      });
}

// What this process writes to standard error meanwhile, kept off the full disk.
class StderrCopy {
 public:
  // The process id in the name keeps test processes running side by side from writing to the same
  // file.
  StderrCopy() : file_(fs::temp_directory_path() / fmt::format("enospc-stderr-{}", ::getpid())) {
    // The duplicate keeps the real standard error open while descriptor 2 points to the file. It
    // is the only way back, so restore() must run before it is closed.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCopy() {
    // Standard error is put back before the file is removed. After text() this does nothing more,
    // and on an early exit it is what ends the capture.
    restore();
    std::error_code ec;
    fs::remove(file_, ec);
  }
  std::string text() {
    // Reading ends the capture: whatever is written to standard error afterwards goes to the real
    // one and not into this text.
    restore();
    return read_text(file_);
  }

 private:
  void restore() {
    // Setting saved_ to -1 below makes a second call harmless. Without that, the destructor after
    // text() would use a closed descriptor number, which another file may have taken by then.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

TEST(FullDisk, TheDayLogKeepsWholeLinesSaysSoOnceAndCarriesOn) {
  const fs::path dir = test_root() / "logs";
  const std::string line = "2026-12-18T10:00:00 INFO ostrelai_lib::test: a line of forty-odd bytes\n";
  // The line is 71 bytes, so the budgets are 0, 1, 70 and 218: no room, a single byte, one short
  // of a line, and three lines with 5 bytes of a fourth.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, line.size() - 1, line.size() * 3 + 5}) {
    SCOPED_TRACE(n);
    fs::remove_all(dir);
    DailyLog daily(dir, "ostrelai.log", [] { return std::string("2026-12-18"); });
    StderrCopy err;
    {
      FullDisk full(dir, n);
      // write() reports the full length even when nothing was stored, so the code that logs
      // carries on as if the disk had room.
      for (int i = 0; i < 10; ++i) EXPECT_EQ(daily.write(line), line.size());
      // A piece without a line end, flushed while the disk is full, must vanish too. It may not
      // turn up in front of the line written once space is back.
      daily.write("unfinished");
      daily.flush();
    }
    EXPECT_EQ(daily.write(line), line.size());
    std::string text = read_text(dir / "ostrelai.log.2026-12-18");
    std::size_t whole = n / line.size();
    std::string expected;
    // One line more than fitted, for the write after the disk was freed. With 218 bytes, 218 / 71
    // = 3, so four lines are expected, and for the three smaller budgets just one.
    for (std::size_t i = 0; i <= whole; ++i) expected += line;
    EXPECT_EQ(text, expected);
    std::string said = err.text();
    std::size_t count = 0;
    // The step by one moves past the match just found so that the next search can't return it
    // again. Many writes fail in each round, but the notice may appear only once.
    for (std::size_t at = 0; (at = said.find("DailyLog: 写日志失败", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << said;
  }
}

TEST(FullDisk, ThePageAndLinkLogsKeepWholeEntries) {
  const fs::path dir = core::data_root() / "logs";
  // One fixed time for every entry, so that the file name can't change at midnight and the entries
  // written again at the end match byte for byte.
  const auto now = std::chrono::system_clock::now();
  const fs::path frontend = dir / fmt::format("frontend.{}.log", core::local_date(now));
  struct Case {
    std::string name;
    fs::path file;
    std::function<void(int)> write;
  };
  const std::vector<Case> cases{
      {"frontend", frontend,
       [&](int i) {
         app::log_frontend_error(fmt::format("TypeError {}", i), std::string("at a\nat b\nat c"), std::nullopt, now);
       }},
      {"dm-link", dir / "dm-link.log",
       [&](int i) {
         app::append_dm_link_log("linked", std::string("bot"), std::string("dm"), fmt::format("try {}", i), now);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(0);
    // The size of entry 0 sets the budgets. The numbers used are all single digits, so every entry
    // has this length: 3 bytes cut the first new entry, and one.size() + 5 lets entry 1 in and
    // cuts entry 2.
    const std::string one = read_text(c.file);
    ASSERT_FALSE(one.empty());
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, one.size() + 5}) {
      fs::remove(c.file);
      // Entry 0 is written while there is room and doesn't count against the budget. It stands for
      // the earlier content that a cut entry must not damage.
      c.write(0);
      StderrCopy err;
      {
        FullDisk full(dir, n);
        for (int i = 1; i <= 4; ++i) c.write(i);
      }
      c.write(9);
      const std::string text = read_text(c.file);
      // Read before the expected file is built, so the capture covers the failing writes and the
      // one after them, and nothing else.
      EXPECT_THAT(err.text(), HasSubstr("写日志失败"));
      // The first entry, the one more that fitted whole, and the last: never a cut one.
      fs::remove(c.file);
      c.write(0);
      // The expected text is made by the same writer on a free disk, so the test needs no copy of
      // the entry format. Entry 1 belongs there only under the largest budget, the one with room
      // for it.
      if (n > one.size()) c.write(1);
      c.write(9);
      EXPECT_EQ(text, read_text(c.file)) << n;
    }
  }
}

TEST(FullDisk, TheLogFacilityOutlivesAFullDisk) {
  const fs::path dir = test_root() / "logs";
  // Takes in whatever is reported on standard error during the 2000 events, so it doesn't flood
  // the test's own output.
  StderrCopy err;
  {
    FullDisk full(dir, 100);
    LogOptions options;
    options.log_dir = dir;
    // Console output goes to /dev/null, outside the full folder. The descriptor belongs to the
    // test and is closed only after shutdown(), when the facility has finished with it.
    options.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.color = false;
    options.today = [] { return std::string("2026-12-18"); };
    LogFacility facility(options);
    for (int i = 0; i < 2000; ++i) {
      facility.write(log::Event{log::Level::Warn, "ostrelai_lib::test", fmt::format("line {}", i), {}});
    }
    // Shut down while the disk is still full, so that lines still waiting meet the same failure.
    // If they were written after the block, the size limit checked below would no longer hold.
    facility.shutdown();
    ::close(options.stdout_fd);
  }
  std::string text = read_text(dir / "ostrelai.log.2026-12-18");
  // An empty file is accepted, since a first line longer than the budget leaves nothing. What may
  // not remain is a cut line at the end.
  EXPECT_TRUE(text.empty() || text.ends_with("\n")) << text;
  EXPECT_LE(text.size(), 100u);
}

}  // namespace
}  // namespace ostrel::test
