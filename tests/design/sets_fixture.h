/*
 * Writes finished design jobs straight into the database, so that tests of commits and sets need
 * no engine run. add_commit_job adds one job row and then a row for each FixtureItem, with a
 * candidate file on disk where content is given; png_bytes can supply that content and item_id
 * gives the id of a row. The database must already have its tables, and each job id may be used
 * once per database, since the item ids are built from it.
 */
#pragma once
// Design jobs whose items have real candidate files, for commits and what reads sets.
#include <thread>

#include "design_fixture.h"

namespace ostrel::test {

// A PNG header of the given size; `tag` makes the content distinct.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height, const std::string& tag) {
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    // Highest byte first, as PNG stores its numbers: 300 becomes 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  s += std::string("\x08\x02\0\0\0", 5);
  return s + tag;
}

struct FixtureItem {
  std::string tpl;
  int shot;
  std::string status = "ok";
  std::string content;  // candidate bytes; "" = no file written
  std::optional<std::int64_t> ms = 100;
};

// A job of `kind` with the items given; ok items get a candidate under 素材/物品/.pending.
inline void add_commit_job(core::SqliteDb& db, const fs::path& root, const std::string& id,
                           const std::vector<FixtureItem>& items, const std::string& vars = R"({"kind":"ecommerce"})",
                           const std::string& product = "杯子") {
  auto stmt = db.prepare(
      "INSERT INTO design_jobs (id, category, kind, product_name, vars_json, status, total, created_at, started_at, ended_at) "
      "VALUES (?1,'ec','ecommerce',?2,?3,'done',?4,'2026-01-01T10:00:00+08:00','2026-01-01T10:00:00+08:00',"
      "'2026-01-01T10:00:02+08:00')");
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_TRUE(stmt);
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, product);
  (void)stmt->bind_text(3, vars);
  (void)stmt->bind_int64(4, static_cast<std::int64_t>(items.size()));
  ASSERT_TRUE(stmt->run());
  for (std::size_t n = 0; n < items.size(); ++n) {
    const auto& it = items[n];
    fs::path pending = root / "素材/物品/.pending" / ("gj-" + id) / (std::to_string(n) + ".png");
    if (!it.content.empty()) write_text(pending, it.content, 0644);
    auto ins = db.prepare(
        "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size, status, attempts, pending_path, ms, "
        "error_code, error_message) VALUES (?1,?2,?3,?4,?5,'1:1',?6,1,?7,?8,?9,?10)");
    ASSERT_TRUE(ins);
    (void)ins->bind_text(1, id + "-" + std::to_string(n));
    (void)ins->bind_text(2, id);
    (void)ins->bind_text(3, it.tpl);
    (void)ins->bind_int64(4, it.shot);
    (void)ins->bind_text(5, "prompt " + std::to_string(n));
    (void)ins->bind_text(6, it.status);
    // The path is recorded even when content is empty, which makes an ok item whose candidate file
    // is not there.
    if (it.status == "ok") {
      (void)ins->bind_text(7, pending.string());
    } else {
      (void)ins->bind_null(7);
    }
    if (it.ms) {
      (void)ins->bind_int64(8, *it.ms);
    } else {
      (void)ins->bind_null(8);
    }
    // Only the status "fail" carries an error code and message.
    if (it.status == "fail") {
      (void)ins->bind_text(9, "busy");
      (void)ins->bind_text(10, "忙");
    } else {
      (void)ins->bind_null(9);
      (void)ins->bind_null(10);
    }
    ASSERT_TRUE(ins->run());
  }
}

// Must build the same id as the insert above: job "dj-1" and index 2 give "dj-1-2".
inline std::string item_id(const std::string& job, int n) { return job + "-" + std::to_string(n); }

}  // namespace ostrel::test
