// Commits of kept candidates into design sets, on real files and a real work database.
#include "sets_fixture.h"

namespace ostrel::test {
namespace {

using design::commit_design_job;

// A commit reports on the job's items, kept or not, so position n in this list stands for item n
// of the job and not for the nth id passed in.
std::vector<std::string> statuses(const design::CommitResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.status);
  return out;
}

// An item falls under one counter, and cancelled or pending items count as not kept. The eight
// items of dj-e below give 1 imported + 1 skipped + 4 failed + 2 not kept = 8.
void expect_counters_add_up(const design::CommitResult& r) {
  EXPECT_EQ(r.imported + r.skipped + r.failed + r.not_kept, r.items.size());
}

TEST(DesignCommit, TwoTemplatesKeepingThreeOfFourThenAgain) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  add_commit_job(*db, root, "dj-a",
                 {{"ec-hero", 0, "ok", png_bytes(640, 480, "a")},
                  {"ec-hero", 1, "ok", png_bytes(10, 20, "b")},
                  {"ec-detail", 2, "ok", png_bytes(30, 40, "c")},
                  {"ec-detail", 3, "ok", png_bytes(50, 60, "d")}});
  // The last id belongs to no item of this job. The result still has four entries, so an unknown
  // id is passed over without an error or a line of its own.
  auto first =
      commit_design_job(root, "dj-a", {item_id("dj-a", 0), item_id("dj-a", 2), item_id("dj-a", 3), "di-stranger"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(statuses(*first), (std::vector<std::string>{"imported", "not_kept", "imported", "imported"}));
  EXPECT_EQ(first->imported, 3u);
  EXPECT_EQ(first->not_kept, 1u);
  expect_counters_add_up(*first);
  EXPECT_TRUE(first->set_id.starts_with("ds-"));
  EXPECT_TRUE(first->folder_rel.starts_with("杯子-")) << first->folder_rel;
  EXPECT_EQ(*first->set_json_rel, "素材/物品/" + first->folder_rel + "/.set.json");

  // This is a reference into first, and it is still read after the second commit, so first must
  // not be reassigned in this test.
  const auto& hero = first->items[0];
  // The name is built from the template id, the image's index plus one in two digits, and the
  // first eight hex digits of its content hash. Index 0 gives 01 and index 3 gives 04, so the
  // number does not restart with the second template.
  EXPECT_EQ(*hero.file_name, "ec-hero-01-" + hero.sha256->substr(0, 8) + ".jpeg");
  EXPECT_EQ(*first->items[3].file_name, "ec-detail-04-" + first->items[3].sha256->substr(0, 8) + ".jpeg");
  EXPECT_EQ(*hero.width, 640);
  EXPECT_EQ(*hero.height, 480);
  fs::path dir = root / "素材/物品" / first->folder_rel;
  EXPECT_EQ(read_text(dir / *hero.file_name), png_bytes(640, 480, "a"));
  // A later commit may keep an image this one passed over, as happens with item 1 below, and it
  // needs the candidate file for that.
  EXPECT_TRUE(fs::exists(root / "素材/物品/.pending/gj-dj-a/0.png")) << "candidates stay where they are";

  EXPECT_EQ(
      count(*db, "SELECT COUNT(*) FROM assets WHERE category='prop' AND source='generated' AND deleted_at IS NULL"), 3);
  EXPECT_EQ(text(*db, "SELECT rel_path FROM assets WHERE id='" + *hero.asset_id + "'"),
            "素材/物品/" + first->folder_rel + "/" + *hero.file_name);
  // The extras are compared as text, so the order of the keys and the absence of spaces are part
  // of what is checked. The raw string is split in two only to put the set id in.
  EXPECT_EQ(text(*db, "SELECT extras FROM assets WHERE id='" + *hero.asset_id + "'"),
            R"({"jobId":"dj-a","model":"MiniMax-H3-Image","ms":100,"prompt":"prompt 0","setId":")" + first->set_id +
                R"(","shotIndex":0,"templateId":"ec-hero","templateName":"ec-hero"})");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_job_items WHERE job_id='dj-a' AND asset_id IS NOT NULL"), 3);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_sets WHERE job_id='dj-a'"), 1);
  auto doc = core::parse_json(read_text(root / *first->set_json_rel));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["setId"], first->set_id);
  // The set file lists the images that were left out too, so index 1 is the job's second image and
  // not the second one filed.
  EXPECT_EQ((*doc)["items"][1]["state"], "not_kept");

  // Another file already holds the name of the fourth image: the copy gets "-2".
  add_commit_job(*db, root, "dj-b", {{"ec-hero", 0, "ok", png_bytes(1, 1, "e")}});
  // The copy has the same bytes as the candidate, so the hash part of its future name can be
  // worked out before the commit.
  std::string sha8 = work::sha256_file(root / "素材/物品/.pending/gj-dj-b/0.png")->sha256.substr(0, 8);

  // Again, now keeping the second as well; the first three are skipped with their names.
  auto again = commit_design_job(root, "dj-a", {item_id("dj-a", 1)});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(statuses(*again), (std::vector<std::string>{"skipped", "imported", "skipped", "skipped"}));
  EXPECT_EQ(again->set_id, first->set_id);
  EXPECT_EQ(again->folder_rel, first->folder_rel);
  EXPECT_EQ(again->items[0].file_name, hero.file_name);
  EXPECT_EQ(again->items[0].asset_id, hero.asset_id);
  expect_counters_add_up(*again);
  // These counts have no job filter. They hold because dj-b has its rows but is not committed
  // until further down: three assets from the first commit, one from the second, and one set row
  // shared by both.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM assets"), 4);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_sets"), 1);

  // A clash: the name is held by other content.
  std::string clash = "ec-hero-01-" + sha8 + ".jpeg";
  // Committing with nothing kept creates the folder. Its name has to be known before the clashing
  // file can be put there, and the next commit of dj-b goes into the same folder.
  auto set_b_first = commit_design_job(root, "dj-b", {});
  ASSERT_TRUE(set_b_first);
  fs::path dir_b = root / "素材/物品" / set_b_first->folder_rel;
  write_text(dir_b / clash, "someone else's");
  auto set_b = commit_design_job(root, "dj-b", {item_id("dj-b", 0)});
  ASSERT_TRUE(set_b) << set_b.error();
  // The suffix goes before the extension, and the file that held the name first keeps its content.
  EXPECT_EQ(*set_b->items[0].file_name, "ec-hero-01-" + sha8 + "-2.jpeg");
  EXPECT_EQ(read_text(dir_b / clash), "someone else's");
}

TEST(DesignCommit, EdgeCasesPerItem) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  // Items 0 and 1 share these bytes and therefore one content hash, which makes the second a
  // duplicate within the same commit.
  const std::string same = png_bytes(2, 2, "same");
  add_commit_job(*db, root, "dj-e",
                 {{"t", 0, "ok", same},
                  {"t", 1, "ok", same},
                  {"t", 2, "ok", ""},
                  {"t", 3, "fail"},
                  {"t", 4, "cancelled"},
                  {"t", 5, "running"},
                  {"t", 6, "ok", png_bytes(3, 3, "x")},
                  {"t", 7, "ok", png_bytes(4, 4, "y")}});
  // A path of blanks counts as lost and gets its own message, different from that of item 2, whose
  // path is there but whose file is not.
  sql(*db, "UPDATE design_job_items SET pending_path='  ' WHERE id='dj-e-6'");
  // This file really exists, so item 7 is refused for where it lies and not because it is missing.
  write_text(test_root() / "outside.png", png_bytes(5, 5, "outside"));
  sql(*db,
      "UPDATE design_job_items SET pending_path='" + (test_root() / "outside.png").string() + "' WHERE id='dj-e-7'");
  std::vector<std::string> all;
  // Every item is kept, so the two not_kept counts below come from the states of items 4 and 5 and
  // not from the choice.
  for (int n = 0; n < 8; ++n) all.push_back(item_id("dj-e", n));
  auto r = commit_design_job(root, "dj-e", all);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"imported", "skipped", "failed", "failed", "cancelled", "pending",
                                                    "failed", "failed"}));
  EXPECT_EQ(r->items[1].asset_id, r->items[0].asset_id) << "equal content is filed once";
  // A duplicate shares the asset but has no copy of its own, hence no file name. That differs from
  // an image skipped because an earlier commit filed it, which does report its name.
  EXPECT_FALSE(r->items[1].file_name);
  EXPECT_EQ(*r->items[2].error, "候选图已经不在了（可能被清理过），重试这张再保留");
  // An item whose generation failed reports the error of that failure, not a message about its
  // file.
  EXPECT_EQ(*r->items[3].error, "busy: 忙");
  EXPECT_EQ(*r->items[6].error, "候选图路径丢了（可能被清理过），重试这张再保留");
  EXPECT_EQ(*r->items[7].error, "候选图不在素材目录里，重试这张再保留");
  EXPECT_EQ(r->failed, 4u);
  EXPECT_EQ(r->not_kept, 2u);
  expect_counters_add_up(*r);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM assets"), 1);

  // Nothing kept still makes the set.
  add_commit_job(*db, root, "dj-empty", {{"t", 0, "ok", png_bytes(1, 2, "z")}});
  auto none = commit_design_job(root, "dj-empty", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(statuses(*none), std::vector<std::string>{"not_kept"});
  EXPECT_TRUE(fs::exists(root / *none->set_json_rel));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_sets WHERE job_id='dj-empty'"), 1);

  auto missing = commit_design_job(root, "dj-none", {});
  EXPECT_EQ(missing.error(), "任务「dj-none」不存在");
}

TEST(DesignCommit, AnAbortedCommitLeavesNothingBehind) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  add_commit_job(*db, root, "dj-x", {{"t", 0, "ok", png_bytes(1, 1, "1")}, {"t", 1, "ok", png_bytes(1, 1, "2")}});
  // The trigger blocks the insert into design_sets and nothing else. Assets and item rows could
  // still be written, so their zero counts below show that the commit stands or falls as a whole.
  sql(*db, "CREATE TRIGGER no_sets BEFORE INSERT ON design_sets BEGIN SELECT RAISE(ABORT, 'sets are closed'); END");
  // The folder already holds the pending candidates, so the entries are counted before and after
  // instead of being compared with zero.
  auto folders_before = std::distance(fs::directory_iterator(root / "素材/物品"), fs::directory_iterator());
  auto r = commit_design_job(root, "dj-x", {item_id("dj-x", 0), item_id("dj-x", 1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写 design_sets 失败：")) << r.error();
  // The message ends with the database's own text, so the cause survives behind the prefix that
  // names the table.
  EXPECT_TRUE(r.error().ends_with("sets are closed")) << r.error();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_job_items WHERE asset_id IS NOT NULL"), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "素材/物品"), fs::directory_iterator()), folders_before)
      << "no new set folder";

  // The retry files each image once.
  sql(*db, "DROP TRIGGER no_sets");
  auto retry = commit_design_job(root, "dj-x", {item_id("dj-x", 0), item_id("dj-x", 1)});
  ASSERT_TRUE(retry) << retry.error();
  // Two imported and none skipped: the aborted attempt left no link that would make the retry take
  // an image for one already filed.
  EXPECT_EQ(retry->imported, 2u);
  fs::path dir = root / "素材/物品" / retry->folder_rel;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);  // two images and .set.json

  // An abort of a later commit puts the earlier set file back and removes only its own copy.
  std::string before = read_text(dir / ".set.json");
  add_commit_job(*db, root, "dj-y", {{"t", 0, "ok", png_bytes(1, 1, "3")}});
  // The job dj-y serves to get a candidate file and an item row. Moving the row to dj-x gives that
  // job a third, unfiled image, and the id has to follow the pattern item_id expects.
  sql(*db, "UPDATE design_job_items SET job_id='dj-x', id='dj-x-2', shot_index=2 WHERE id='dj-y-0'");
  // The set row exists by now, so this commit updates it. An insert trigger would not be enough to
  // stop it.
  sql(*db, "CREATE TRIGGER no_update BEFORE UPDATE ON design_sets BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto later = commit_design_job(root, "dj-x", {item_id("dj-x", 2)});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().starts_with("写 design_sets 失败：")) << later.error();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_job_items WHERE id='dj-x-2' AND asset_id IS NOT NULL"), 0);
  EXPECT_EQ(read_text(dir / ".set.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

TEST(DesignCommit, CopiesComeBeforeTheWriteLockAndGoWhenItCannotBeHad) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  add_commit_job(*db, root, "dj-l", {{"t", 0, "ok", png_bytes(1, 1, "l")}});
  // Another writer (the engine recording an outcome, say) holds the lock past the busy time-out.
  auto other = work::open_work_db(root);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once but still lets others read, so the commit can
  // look up its job and gets stuck only when it wants to write.
  sql(*other, "BEGIN IMMEDIATE");
  auto r = commit_design_job(root, "dj-l", {item_id("dj-l", 0)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("开事务失败：")) << r.error();
  sql(*other, "ROLLBACK");
  std::size_t folders = 0;
  // The pending folder was there before the commit and is left out; anything else would be a set
  // folder left behind.
  for (const auto& e : fs::directory_iterator(root / "素材/物品")) folders += e.path().filename() != ".pending";
  EXPECT_EQ(folders, 0u) << "the copy and the reserved folder are gone";
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_sets"), 0);
}

TEST(DesignCommit, ADeletedDuplicateIsBroughtBack) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  add_commit_job(*db, root, "dj-d", {{"t", 0, "ok", png_bytes(7, 8, "d")}});
  auto first = commit_design_job(root, "dj-d", {item_id("dj-d", 0)});
  ASSERT_TRUE(first);
  std::string asset = *first->items[0].asset_id;
  fs::path file = root / "素材/物品" / first->folder_rel / *first->items[0].file_name;
  fs::remove(file);
  // Both halves are gone now: the file from the disk and the asset by its deletion mark. The item
  // row still points to the asset.
  sql(*db, "UPDATE assets SET deleted_at='2026-01-02T00:00:00+08:00' WHERE id='" + asset + "'");

  auto again = commit_design_job(root, "dj-d", {item_id("dj-d", 0)});
  ASSERT_TRUE(again) << again.error();
  // The link from the item is not enough to skip it, since its asset is marked deleted. The old
  // row is revived under the same id and the file is written again under its old name.
  EXPECT_EQ(again->items[0].status, "imported");
  EXPECT_EQ(*again->items[0].asset_id, asset);
  EXPECT_EQ(text(*db, "SELECT deleted_at FROM assets WHERE id='" + asset + "'"), "<null>");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(read_text(file), png_bytes(7, 8, "d"));
}

TEST(DesignCommit, TwoCommitsOfOneJobAtOnceGiveOneSet) {
  fs::path root = design_root();
  {
    auto db = work::open_work_db(root);
    ASSERT_TRUE(db);
    add_commit_job(*db, root, "dj-c", {{"t", 0, "ok", png_bytes(1, 1, "c0")}, {"t", 1, "ok", png_bytes(1, 1, "c1")}});
  }
  // The slots exist before the threads start, so each thread writes its own without a lock, and a
  // slot that was not filled would fail the check as an error.
  std::vector<design::Result<design::CommitResult>> results(4, std::unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it. With t % 2, threads 0 and 2 keep the
    // first image and 1 and 3 the second, so commits race both over one image and over different
    // ones.
    threads.emplace_back([&, t] { results[t] = commit_design_job(root, "dj-c", {item_id("dj-c", t % 2)}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->set_id, results[0]->set_id);
  }
  auto db = work::open_work_db(root);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_sets"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM assets"), 2);
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(root / "素材/物品")) folders += e.path().filename() != ".pending";
  // A commit that did not get to create the set must not leave the folder it tried.
  EXPECT_EQ(folders, 1u);
}

TEST(DesignCommit, AStoredFolderOutsideTheTreeIsRefused) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  add_commit_job(*db, root, "dj-h", {{"t", 0, "ok", png_bytes(1, 1, "h")}});
  // With this row the job looks committed already, so the commit has to take its folder from the
  // database. The stored value is checked like foreign input before anything is written.
  sql(*db,
      "INSERT INTO design_sets VALUES ('ds-h','dj-h','../../../escape','素材/物品/../../../escape/.set.json','t')");
  auto r = commit_design_job(root, "dj-h", {item_id("dj-h", 0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "套图记录的路径不合法：../../../escape");
  EXPECT_FALSE(fs::exists(root / "../../escape"));
}

}  // namespace
}  // namespace ostrel::test
