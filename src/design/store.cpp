// The template store: the built-in templates and styles written where their files are
// missing (an edited file is never replaced), and the design_templates cache rebuilt
// from the files, which stay the truth.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::design::templates";

std::string counts_text(const InstallCounts& c) { return fmt::format("写入 {} 条 / 跳过 {} 条", c.written, c.skipped); }

// Written through "<id>.json.tmp": a stale one is removed first and the new one is created
// exclusively and without following links, since bots write into this folder too.
Result<bool> write_builtin(const fs::path& dir, const std::string& id, const std::string& text) {
  // Returns true when the file was written and false when something already has that name; the
  // callers count on this to keep the two totals.
  fs::path target = dir / fmt::format("{}.json", id);
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) return false;
  OSTREL_CHECK(core::write_through_temp(target, dir / fmt::format("{}.json.tmp", id), text + "\n"));
  return true;
}

Result<void> make_dir(const fs::path& dir, const char* what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories may report no error although the path is no folder, so the result is
  // checked too, and ENOTDIR stands in for the missing error code.
  if (ec || !fs::is_directory(dir)) {
    return std::unexpected(
        fmt::format("{} {} 失败：{}", what, core::display_path(dir), core::os_error_text(ec ? ec.value() : ENOTDIR)));
  }
  return {};
}

}  // namespace

// Each built-in text is validated even if its file is already there. The first failure ends the
// run, and files written before it stay.
Result<InstallCounts> install_builtin_templates(const fs::path& root) {
  fs::path dir = templates_dir(root);
  OSTREL_CHECK(make_dir(dir, "建模板目录"));
  InstallCounts counts;
  for (const auto& entry : builtin_templates()) {
    if (auto v = validate_template_text(entry.text); !v.empty()) {
      return std::unexpected(fmt::format("内置模板 {} 校验不过：{}", entry.id, violations_debug(v)));
    }
    OSTREL_TRY(written, write_builtin(dir, entry.id, entry.text));
    // The conditional yields the counter itself, so the increment lands in one of the two.
    ++(*written ? counts.written : counts.skipped);
  }
  return counts;
}

Result<InstallCounts> install_builtin_styles(const fs::path& root) {
  fs::path dir = work::styles_dir(root);
  OSTREL_CHECK(make_dir(dir, "建风格目录"));
  InstallCounts counts;
  for (const auto& entry : builtin_styles()) {
    auto style = work::read_style_json(entry.text);
    if (!style) return std::unexpected(fmt::format("内置风格 {} 解析失败：{}", entry.id, style.error()));
    // The file is named after entry.id, so an id in the text that differs from it would make the
    // name and the content disagree.
    if (style->id != entry.id)
      return std::unexpected(fmt::format("内置风格 {} 的 id（{}）与文件名不一致", entry.id, style->id));
    OSTREL_TRY(written, write_builtin(dir, entry.id, entry.text));
    ++(*written ? counts.written : counts.skipped);
  }
  return counts;
}

// Returns how many files were stored. Files that are skipped get no row, and an unreadable or
// invalid one is passed over without a message; only database, folder and style errors end the
// rebuild.
Result<std::size_t> rebuild_template_cache(SqliteDb& db, const fs::path& root) {
  OSTREL_CHECK(install_builtin_styles(root));
  if (auto r = db.exec("DELETE FROM design_templates"); !r) {
    return std::unexpected(fmt::format("清空 design_templates 失败：{}", r.error().text()));
  }
  OSTREL_TRY(files, template_dir_entries(root));
  std::size_t count = 0;
  for (const fs::path& p : *files) {
    std::string name = p.filename().string();
    // Looks at the last extension only: "a.json" is taken, "a.json.tmp" is not, and ".json" is
    // refused because its dot comes first.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    struct stat st{};
    // stat follows links, so a link to a regular file counts, while a folder named "x.json" does
    // not. The same result supplies the mtime column.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = core::read_file(p);
    if (!text || !core::is_valid_utf8(*text)) continue;
    auto t = parse_template_json(*text);
    if (!t) continue;
    // The id comes from the text of the file, not from its name, so two files can carry the same
    // one; OR REPLACE keeps such a clash on a unique column from failing the rebuild.
    auto stmt = db.prepare(
        "INSERT OR REPLACE INTO design_templates (id, name, category, builtin, author, mtime, path) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7)");
    if (!stmt) return std::unexpected(fmt::format("写索引 {} 失败：{}", core::display_path(p), stmt.error().text()));
    (void)stmt->bind_text(1, t->id);
    (void)stmt->bind_text(2, t->name);
    (void)stmt->bind_text(3, t->category);
    (void)stmt->bind_int64(4, t->builtin ? 1 : 0);
    (void)stmt->bind_text(5, t->author);
    (void)stmt->bind_text(6, work::time_text(st.st_mtime));
    (void)stmt->bind_text(7, core::utf8_lossy(p.string()));
    if (auto r = stmt->run(); !r)
      return std::unexpected(fmt::format("写索引 {} 失败：{}", core::display_path(p), r.error().text()));
    ++count;
  }
  return count;
}

void sync_design_templates(const fs::path& root) {
  // The lambda gives the early-return macros a Result to return, while the outer function returns
  // nothing and only logs, so a failure does not reach the caller.
  auto run = [&]() -> Result<std::string> {
    OSTREL_TRY(db, work::open_work_db(root));
    OSTREL_TRY(templates, install_builtin_templates(root));
    // This call supplies the counts for the log; rebuild_template_cache installs the styles again,
    // finds the files in place and drops its own counts.
    OSTREL_TRY(styles, install_builtin_styles(root));
    OSTREL_CHECK(rebuild_template_cache(*db, root));
    return fmt::format("模板（{}）；风格（{}）", counts_text(*templates), counts_text(*styles));
  };
  auto result = run();
  if (result) {
    log::debug(kTarget, "design templates: 启动同步完成，{}", *result);
  } else {
    log::warn(kTarget, "design templates: 启动同步失败：{}", result.error());
  }
}

// The hook works on the database its caller passes in instead of opening one. Files are installed
// before the rebuild, so the cache includes built-ins that were just written.
void install_template_store_hook() {
  work::set_template_installer([](SqliteDb& db, const fs::path& root) -> work::Result<void> {
    OSTREL_CHECK(install_builtin_templates(root));
    OSTREL_CHECK(install_builtin_styles(root));
    OSTREL_CHECK(rebuild_template_cache(db, root));
    return {};
  });
}

}  // namespace ostrel::design
