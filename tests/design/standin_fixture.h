#pragma once
// A material root with a provider key and library pictures, for design work that runs
// against provider-standin through the real engine and the real generation client.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/page_call.h"
#include "core/crypto.h"
#include "design/design.h"
#include "engine_drain.h"
#include "imagegen/standin.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "work/work.h"

namespace ostrel::test {

namespace fs = std::filesystem;
using core::Json;

inline fs::path library(std::string key = "sk-test-0123456789") {
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  write_text(work::work_settings_path(), Json{{"materialRoot", root.string()}, {"version", 1}}.dump());
  write_text(
      work::app_dir_or_default() / "video.json",
      Json{{"models", Json::array({{{"provider", "minimax"}, {"model", "video-01"}, {"name", "v"}, {"apiKey", key}}})}}
          .dump());
  design::sync_design_templates(root);
  return root;
}

// The first bytes of a PNG of that size; enough for the header reader and the stand-in.
inline std::string tiny_png(std::uint32_t w, std::uint32_t h, const std::string& tail) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  return b + tail;
}

// A real PNG made by ffmpeg.
inline std::string ffmpeg_png(int w, int h, const std::string& color) {
  fs::path out = test_root() / fmt::format("ff-{}x{}-{}.png", w, h, color);
  std::string cmd = fmt::format(
      "ffmpeg -loglevel error -y -f lavfi -i color=c=0x{}:s={}x{} -frames:v 1 -f image2 -c:v png '{}' </dev/null",
      color, w, h, out.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_text(out);
}

// A live asset row over a file written at `rel` under the root.
inline std::string add_asset(const fs::path& root, const std::string& category, const std::string& rel,
                             const std::string& bytes, const std::string& kind = "image",
                             const std::string& name = "") {
  fs::path file = root / rel;
  write_text(file, bytes);
  auto db = work::open_work_db(root);
  EXPECT_TRUE(db.has_value());
  std::string id = work::new_work_id("as");
  auto stmt = db->prepare(
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "created_at) VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, ?7, ?8, ?9, '2026-12-19T10:00:00+08:00')");
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, category);
  (void)stmt->bind_text(3, name.empty() ? file.filename().string() : name);
  (void)stmt->bind_text(4, file.filename().string());
  (void)stmt->bind_text(5, rel);
  (void)stmt->bind_text(6, file.string());
  (void)stmt->bind_text(7, core::sha256_hex(bytes));
  (void)stmt->bind_int64(8, static_cast<std::int64_t>(bytes.size()));
  (void)stmt->bind_text(9, kind);
  EXPECT_TRUE(stmt->run());
  return id;
}

inline std::int64_t rows(const fs::path& root, const std::string& query) {
  auto db = work::open_work_db(root);
  auto stmt = db->prepare(query);
  EXPECT_TRUE(stmt.has_value()) << query;
  if (!stmt) return -1;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : -1;
}

inline void exec(const fs::path& root, const std::string& text) {
  auto db = work::open_work_db(root);
  auto r = db->exec(text);
  ASSERT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
}

// The size the stand-in logs for a data URL of these bytes.
inline std::string data_url_length(const std::string& mime, std::size_t bytes) {
  std::size_t prefix = std::string("data:").size() + mime.size() + std::string(";base64,").size();
  return fmt::format("data:{};base64,<{} bytes>", mime, prefix + (bytes + 2) / 3 * 4);
}

// Polls the job until it is done.
inline Json job_when_done(const std::string& id) {
  Json out;
  EXPECT_TRUE(eventually(
      [&] {
        auto got = page_call("design_job_get", {{"jobId", id}});
        if (got.ok && got.value["status"] == "done") out = got.value;
        return !out.is_null();
      },
      std::chrono::seconds(60)));
  return out;
}

}  // namespace ostrel::test
