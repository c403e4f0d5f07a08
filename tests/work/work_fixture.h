#pragma once
// A material root for one test: a folder beside the test's HOME, named in the settings
// file as the page would have chosen it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/sqlite.h"
#include "support/desktop_recorder.h"
#include "support/temp_home.h"
#include "work/work.h"

namespace ostrel::test {

namespace fs = std::filesystem;

inline void store_root(const fs::path& root) {
  write_text(work::work_settings_path(), core::Json{{"materialRoot", root.string()}, {"version", 1}}.dump());
}

// A fresh root folder under the test's temporary folder, stored as the material root.
inline fs::path make_root(const std::string& name = "lib") {
  fs::path root = test_root() / name;
  fs::create_directories(root);
  store_root(root);
  return root;
}

inline core::SqliteDb raw_db(const fs::path& file) {
  auto db = core::SqliteDb::open(file, {.busy_timeout = std::chrono::milliseconds(3000)});
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

inline void exec_ok(core::SqliteDb& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
}

inline std::int64_t scalar(core::SqliteDb& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? stmt->column_int64(0) : -1;
}

inline std::string text_of(const core::OrderedJson& j, const char* key) {
  return j.at(key).is_null() ? std::string("<null>") : j.at(key).get<std::string>();
}

// A project named 片子 in a fresh root; its output folder not made yet.
struct Project {
  fs::path root;
  std::string id;
  fs::path output;
};

inline Project make_project() {
  Project p;
  p.root = make_root();
  auto created = work::create_project(p.root, {"片子", "landscape", {}, {}, {}, {}});
  EXPECT_TRUE(created.has_value());
  p.id = text_of(*created, "id");
  p.output = p.root / "项目/片子/output";
  return p;
}

}  // namespace ostrel::test
