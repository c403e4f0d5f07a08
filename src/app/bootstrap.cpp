#include "bootstrap.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "manifest/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

std::string marker_text() {
  core::Json marker = {
      {"dirs", core::Json::array({"config", "logs", "runtime", "agents"})},
      {"initializedAt", core::rfc3339_local(std::chrono::system_clock::now())},
      {"version", std::string(manifest::app_version())},
  };
  return core::to_compact(marker);
}

// The marker's own atomic write: fixed temporary name, private mode, no fsync.
std::optional<std::string> write_marker(const fs::path& root) {
  fs::path target = root / ".init-ok";
  core::AtomicWriteOptions opts;
  opts.temp_path = root / "..init-ok.tmp";
  opts.mode = 0600;
  opts.fsync = false;
  opts.remove_temp_on_failure = false;
  auto written = core::write_file_atomic(target, marker_text(), opts);
  if (written) return std::nullopt;
  const auto& e = written.error();
  using Step = core::AtomicWriteError::Step;
  switch (e.step) {
    case Step::CreateParent: return fmt::format("建目录失败: {}", core::os_error_text(e.error));
    case Step::BadName: return std::string("无效的文件名");
    case Step::Open: return fmt::format("打开 {} 失败: {}", e.path.string(), core::os_error_text(e.error));
    case Step::Write:
    case Step::Sync: return fmt::format("写入失败: {}", core::os_error_text(e.error));
    case Step::Rename: ::unlink(e.path.c_str()); return fmt::format("rename 失败: {}", core::os_error_text(e.error));
  }
  return std::string("写入失败");
}

}  // namespace

BootstrapReport run_bootstrap() { return run_bootstrap_at(core::data_root()); }

BootstrapReport run_bootstrap_at(const fs::path& root) {
  BootstrapReport report;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    report.errors.push_back(fmt::format("创建配置目录失败 {}: {}", root.string(), core::os_error_text(ec)));
    return report;
  }
  core::set_mode_nofollow(root, 0700);

  for (const char* name : kPrivateFolders) {
    fs::path p = root / name;
    bool existed = core::exists_following(p);
    fs::create_directories(p, ec);
    if (!ec && !fs::is_directory(p)) ec = std::make_error_code(std::errc::file_exists);
    if (ec) {
      report.errors.push_back(fmt::format("创建 {} 失败: {}", p.string(), core::os_error_text(ec)));
      ec.clear();
      continue;
    }
    core::set_mode_nofollow(p, 0700);
    (existed ? report.existed : report.created).emplace_back(name);
  }
  if (!report.errors.empty()) return report;

  if (auto failure = write_marker(root)) {
    report.errors.push_back(fmt::format("写入初始化标记失败: {}", *failure));
    return report;
  }
  report.init_ok = true;
  return report;
}

void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  struct stat st{};
  // A link in the folder's place is left alone: chmod through it would change its target.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  fs::create_directories(dir, ec);
  core::set_mode_nofollow(dir, 0700);
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat est{};
    if (::lstat(it->path().c_str(), &est) != 0 || !S_ISREG(est.st_mode)) continue;
    core::set_mode_nofollow(it->path(), 0600);
  }
}

std::string bootstrap_incomplete_line(const BootstrapReport& report) {
  return "bootstrap: 初始化未完成: " + core::debug_list(report.errors);
}

}  // namespace ostrel::app
