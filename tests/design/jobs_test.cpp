// Job records, cancel and retry, and the role-image gatekeeper against real SQLite files.
#include "design_fixture.h"

namespace ostrel::test {
namespace {

// The answer is compared as one string, so the order of its keys is held as well as their values.
// Unset columns appear as null keys instead of being left out, and the vars come back with their
// keys sorted at each level although they were stored with z before a.
TEST(DesignJobs, SummaryKeysNullsAndSortedVars) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  add_job(*db, "dj-s", "queued", {{"ok", 1}, {"queued", 0}}, "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}");
  // The first item gets shot index 7 while the second keeps 1. It is still listed first below, so
  // the items do not come back in shot order.
  sql(*db, "UPDATE design_job_items SET shot_index = 7 WHERE id = 'dj-s-0'");
  auto got = design::get_design_job(root, "dj-s");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(
      got->dump(),
      "{\"id\":\"dj-s\",\"projectId\":null,\"category\":\"ec\",\"kind\":\"ecommerce\",\"productAssetId\":null,"
      "\"productName\":null,\"vars\":{\"a\":{\"b\":3,\"y\":2},\"z\":1},\"status\":\"queued\",\"total\":2,"
      "\"okCount\":0,\"failCount\":0,\"createdAt\":\"2026-01-01T00:00:00+08:00\",\"startedAt\":null,"
      "\"endedAt\":null,\"error\":null,\"items\":["
      "{\"id\":\"dj-s-0\",\"templateId\":\"ec-hero\",\"shotIndex\":7,\"size\":\"1:1\",\"status\":\"ok\","
      "\"attempts\":1,\"pendingPath\":null,\"assetId\":null,\"errorCode\":null,\"errorMessage\":null,\"ms\":null},"
      "{\"id\":\"dj-s-1\",\"templateId\":\"ec-hero\",\"shotIndex\":1,\"size\":\"1:1\",\"status\":\"queued\","
      "\"attempts\":0,\"pendingPath\":null,\"assetId\":null,\"errorCode\":null,\"errorMessage\":null,\"ms\":null}]}");
  EXPECT_EQ(design::get_design_job(root, "dj-none").error(), "任务「dj-none」不存在");
  sql(*db,
      "PRAGMA ignore_check_constraints=1; UPDATE design_jobs SET vars_json='not json', kind='odd' WHERE id='dj-s'");
  auto odd = design::get_design_job(root, "dj-s");
  EXPECT_EQ((*odd)["vars"].dump(), "{}");
  EXPECT_EQ((*odd)["kind"], "odd");
}

// The read commands have their own connection in WAL mode: a write transaction of the
// engine's connection, even an exclusive one, does not hold them up, and they never
// read a file that has been replaced under them.
TEST(DesignJobs, ReadsGoOnBesideAnOpenWriteAndFollowAReplacedFile) {
  fs::path root = design_root();
  {
    auto db = work::open_work_db(root);
    ASSERT_TRUE(db);
    add_job(*db, "dj-w", "queued", {{"queued", 0}});
    ASSERT_TRUE(design::get_design_job(root, "dj-w"));
    // WAL mode is stored in the database file, so a second connection that sets nothing itself can
    // confirm it.
    auto other = core::SqliteDb::open(work::work_db_path(root));
    ASSERT_TRUE(other);
    EXPECT_EQ(text(*other, "PRAGMA journal_mode"), "wal");

    // In WAL mode an exclusive transaction shuts out other writers but not readers, who keep the
    // last committed state. A read that shared this connection would see "running" before the
    // COMMIT, so the "queued" below shows that it has its own.
    sql(*db, "BEGIN EXCLUSIVE; UPDATE design_jobs SET status = 'running' WHERE id = 'dj-w'");
    auto during = design::get_design_job(root, "dj-w");
    ASSERT_TRUE(during) << during.error();
    EXPECT_EQ((*during)["status"], "queued");  // what was committed
    auto recent = design::load_recent_design_outputs(root, "ecommerce", 10);
    EXPECT_TRUE(recent) << recent.error();
    sql(*db, "COMMIT");
    EXPECT_EQ((*design::get_design_job(root, "dj-w"))["status"], "running");
  }
  // The log and the shared-memory index belong to the old database file and must go with it. A
  // reader still holding a connection to the removed file could go on finding dj-w there, so the
  // "not found" answer shows that the new file was opened.
  for (const char* tail : {"", "-wal", "-shm"}) fs::remove(work::work_db_path(root).string() + tail);
  ASSERT_TRUE(work::open_work_db(root));
  EXPECT_EQ(design::get_design_job(root, "dj-w").error(), "任务「dj-w」不存在");
}

// The cases run in order on one database. The last repeats the first, so cancelling a cancelled
// job must succeed and change nothing.
TEST(DesignJobs, CancelTable) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  add_job(*db, "dj-q", "queued", {{"queued", 0}, {"queued", 0}});
  add_job(*db, "dj-r", "running", {{"running", 1}, {"queued", 0}, {"ok", 1}});
  add_job(*db, "dj-d", "done", {{"ok", 1}}, "{}", "ended_at='e'");
  struct Case {
    std::string job, status;
    bool ended;
    std::vector<std::string> items;
  };
  // Only queued items are cancelled. In dj-r the running item stays "running" and the finished one
  // "ok", and the job is "cancelled" with no end time because one item is still under way. In dj-q
  // nothing is running, so the end time is set at once.
  const Case cases[] = {
      {"dj-q", "cancelled", true, {"cancelled", "cancelled"}},
      {"dj-r", "cancelled", false, {"running", "cancelled", "ok"}},
      {"dj-d", "done", true, {"ok"}},
      {"dj-q", "cancelled", true, {"cancelled", "cancelled"}},
  };
  for (const auto& c : cases) {
    auto r = design::cancel_design_job(root, c.job);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["status"], c.status) << c.job;
    EXPECT_EQ(!(*r)["endedAt"].is_null(), c.ended) << c.job;
    std::vector<std::string> items;
    for (const auto& i : (*r)["items"]) items.push_back(i["status"]);
    EXPECT_EQ(items, c.items) << c.job;
  }
  // Cancelling a finished job answers with its state and leaves the end time it already had.
  EXPECT_EQ(text(*db, "SELECT ended_at FROM design_jobs WHERE id='dj-d'"), "e");
  EXPECT_EQ(design::cancel_design_job(root, "dj-x").error(), "任务「dj-x」不存在");
}

TEST(DesignJobs, RetryTable) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  // Item ids end in the position within this list, so dj-a-1 has used 3 attempts, dj-a-2 has used
  // 2, and dj-a-3 and dj-a-4 one each.
  add_job(*db, "dj-a", "running", {{"ok", 1}, {"fail", 3}, {"fail", 2}, {"fail", 1}, {"fail", 1}});
  sql(*db, "UPDATE design_job_items SET error_code='key_invalid' WHERE id='dj-a-3'");
  sql(*db,
      "UPDATE design_job_items SET error_code='sensitive', error_message='m', ms=5, pending_path='p' WHERE id='dj-a-4'");
  add_job(*db, "dj-c", "cancelled", {{"fail", 1}});
  add_job(*db, "dj-d", "done", {{"ok", 1}, {"fail", 1}}, "{}", "ended_at='e', error='gen_failed: x'");
  struct Case {
    std::string job, item, error;
  };
  // Two rows show how the checks are ordered and scoped. A cancelled job is refused before its
  // item is looked up, so "no-such-item" gets the cancellation message. The item dj-c-0 exists but
  // under another job, so asking for it through dj-a finds nothing.
  const Case refused[] = {
      {"dj-a", "dj-a-0", "只有失败的张能重试（当前状态：ok）"},
      {"dj-a", "dj-a-1", "这张已经试过 3 次，不再重试"},
      {"dj-a", "dj-a-3", "这是任务级错误（key_invalid），重试这一张也不会成功；先修好再重新开始"},
      {"dj-a", "dj-c-0", "这一张不存在"},
      {"dj-c", "no-such-item", "任务已经取消，不能再重试；重新点「开始生成」"},
      {"dj-x", "dj-x-0", "任务「dj-x」不存在"},
  };
  for (const auto& c : refused) {
    auto r = design::reset_failed_item(root, c.job, c.item);
    ASSERT_FALSE(r.has_value()) << c.item;
    EXPECT_EQ(r.error(), c.error);
  }
  // Two attempts are still below the limit of three, so this item may have its last one.
  EXPECT_TRUE(design::reset_failed_item(root, "dj-a", "dj-a-2").has_value());
  auto again = design::reset_failed_item(root, "dj-a", "dj-a-4");
  ASSERT_TRUE(again.has_value()) << again.error();
  // A retry clears the error, the message, the time and the pending path but keeps the attempt
  // count at 1. Resetting the count as well would let an item be retried without end.
  auto item = design::write_design_job_json(*again)["items"][4];
  EXPECT_EQ(item.dump(),
            "{\"id\":\"dj-a-4\",\"templateId\":\"ec-hero\",\"shotIndex\":4,\"size\":\"1:1\",\"status\":"
            "\"queued\",\"attempts\":1,\"pendingPath\":null,\"assetId\":null,\"errorCode\":null,"
            "\"errorMessage\":null,\"ms\":null}");
  // Retrying an item of a finished job makes the job "running" again and drops its end time. The
  // job's earlier error text stays.
  auto reopened = design::reset_failed_item(root, "dj-d", "dj-d-1");
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->status, "running");
  EXPECT_FALSE(reopened->ended_at.has_value());
  EXPECT_EQ(reopened->error, std::optional<std::string>("gen_failed: x"));
}

TEST(DesignJobs, RoleImageChecksInOrder) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  fs::create_directories(root / "素材/物品");
  fs::create_directories(root / "素材/人物");
  // Each file holds a single byte. The size limit is therefore tested on the bytes recorded in the
  // asset row, not on the file.
  for (const char* f : {"素材/物品/p.png", "素材/人物/c.png", "素材/物品/big.png", "素材/物品/edge.png"}) {
    std::ofstream(root / f) << "x";
  }
  fs::path outside = test_root() / "outside.png";
  std::ofstream(outside) << "x";
  // The link lies inside the material folder but leads out of the root, and it must be answered
  // like a missing file even though its target exists.
  fs::create_symlink(outside, root / "素材/物品/link.png");
  // The sizes sit on either side of the limit: 8 * 1024 * 1024 = 8388608 bytes is accepted for
  // as-edge, and one byte more is refused for as-big, whose message still rounds to 8.00 MB. The
  // path of as-up reaches an existing picture through "..", so its refusal is not for want of a
  // file.
  sql(*db,
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "created_at, deleted_at) VALUES "
      "('as-p','prop','','p.png','p.png','素材/物品/p.png','/elsewhere','hp',1,'image','t',NULL),"
      "('as-c','character','','c.png','c.png','素材/人物/c.png','/x','hc',1,'image','t',NULL),"
      "('as-a','character','','a.wav','a.wav','素材/人物/a.wav','/x','ha',1,'audio','t',NULL),"
      "('as-big','prop','','big.png','big.png','素材/物品/big.png','/x','hb',8388609,'image','t',NULL),"
      "('as-edge','prop','','edge.png','edge.png','素材/物品/edge.png','/x','he',8388608,'image','t',NULL),"
      "('as-gone','prop','','g.png','g.png','素材/物品/g.png','/x','hg',1,'image','t',NULL),"
      "('as-link','prop','','l.png','l.png','素材/物品/link.png','/x','hl',1,'image','t',NULL),"
      "('as-up','prop','','u.png','u.png','素材/物品/../人物/c.png','/x','hu',1,'image','t',NULL),"
      "('as-del','prop','','d.png','d.png','素材/物品/p.png','/x','hd',1,'image','t','t')");
  struct Case {
    std::string id, category, label, error;
  };
  // No file is created for as-a, yet the answer is that it is not an image, so the media kind is
  // checked before the disk.
  const Case cases[] = {
      {"  ", "prop", "商品图", "bad_request: 请先选一张商品图"},
      {"as-none", "prop", "商品图", "product_not_found: 商品图找不到了（可能被删了），重新选一张"},
      {"as-del", "prop", "商品图", "product_not_found: 商品图找不到了（可能被删了），重新选一张"},
      {"as-a", "character", "人物素材", "person_not_image: 人物素材必须是一张图片"},
      {"as-p", "character", "人物素材", "person_wrong_category: 人物素材要从「人物」类别里选"},
      {"as-big", "prop", "商品图",
       "image_too_large: 商品图 8.00 MB，超过 8 MB 上限；换一张尺寸小点的（长边 2048 左右就够）"},
      {"as-gone", "prop", "商品图", "product_missing_file: 商品图的文件不在磁盘上了，重新导入一张"},
      {"as-link", "prop", "商品图", "product_missing_file: 商品图的文件不在磁盘上了，重新导入一张"},
      {"as-up", "prop", "商品图", "product_missing_file: 商品图的文件不在磁盘上了，重新导入一张"},
  };
  for (const auto& c : cases) {
    auto r = design::load_role_image(*db, root, c.id, c.category, c.label);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = design::load_role_image(*db, root, " as-p ", "prop", "商品图");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->asset_id, "as-p");
  // The path is built from the root and the relative path; the absolute path stored in the row,
  // "/elsewhere", is ignored.
  EXPECT_EQ(ok->abs_path, (root / "素材/物品/p.png").string());
  EXPECT_TRUE(design::load_role_image(*db, root, "as-edge", "prop", "商品图").has_value());
}

}  // namespace
}  // namespace ostrel::test
