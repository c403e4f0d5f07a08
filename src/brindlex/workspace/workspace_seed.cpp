/*
 * Seeds an agent workspace in two rounds, each split into planning and writing. A planning
 * function prepares the folder and returns the entries to write; the matching writer replaces
 * those files one by one and stops at the first failure. The base round comes first, so the
 * supervisor's AGENTS.md ends up over the generic one. The only state between runs is in the
 * workspace itself: which files exist and what the marker holds.
 */
#include "brindlex/workspace/workspace_seed.h"

#include "brindlex/config/config_error.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::workspace_seed";
constexpr std::string_view kMarker = ".supervisor-seed-version";

bool is_link(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The workspace and the agent folder above it must be real folders: a link there would
// carry every write below into wherever it points.
std::expected<void, std::string> prepare_folder(const fs::path& workspace) {
  std::error_code ec;
  // This must come before create_directories, which is satisfied by a link to an existing folder.
  // A level that does not exist yet is no link and passes.
  for (const fs::path& dir : {workspace.parent_path(), workspace}) {
    if (!dir.empty() && is_link(dir)) {
      return std::unexpected(fmt::format("创建 {} 失败：{}", display_path(workspace), "路径中有符号链接，拒绝写入"));
    }
  }
  fs::create_directories(workspace, ec);
  if (ec)
    return std::unexpected(fmt::format("创建 {} 失败：{}", display_path(workspace), core::os_error_text(ec.value())));
  return {};
}

// Temporary sibling, then rename over the name: a link at the name is replaced itself.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text) {
  core::AtomicWriteOptions options;
  options.mode = 0644;
  options.exclusive = true;
  // The planning step has already created and checked the folder, so a parent missing now is an
  // error rather than something to recreate.
  options.create_parent = false;
  auto written = core::write_file_atomic(target, text, options);
  if (written) return {};
  const auto& e = written.error();
  std::string reason = core::os_error_text(e.error.value());
  // A failed rename is reported against the final name, earlier steps against the path the error
  // carries, if it has one.
  if (e.step == core::AtomicWriteError::Step::Rename) {
    return std::unexpected(fmt::format("替换 {} 失败：{}", display_path(target), reason));
  }
  return std::unexpected(fmt::format("写入 {} 失败：{}", display_path(e.path.empty() ? target : e.path), reason));
}

}  // namespace

std::expected<std::vector<SeedFile>, std::string> missing_base_seed_files(const fs::path& workspace) {
  OSTREL_CHECK(prepare_folder(workspace));
  std::vector<SeedFile> missing;
  for (const SeedFile& entry : base_seed_files()) {
    const fs::path path = workspace / entry.name;
    struct stat st{};
    // lstat makes a dangling link count as present, so it is left alone. An empty or edited file
    // is kept as well.
    if (::lstat(path.c_str(), &st) != 0) {
      missing.push_back(entry);
    } else {
      log::debug(kLog, "workspace_seed: {} 已存在，跳过", display_path(path));
    }
  }
  return missing;
}

// Existence is not checked again here, so pass only entries just returned by
// missing_base_seed_files; others would overwrite files the agent has changed.
std::expected<void, std::string> write_base_seed_files(const fs::path& workspace,
                                                       const std::vector<SeedFile>& entries) {
  for (const SeedFile& entry : entries) {
    if (auto written = replace_file(workspace / entry.name, entry.text); !written) return written;
  }
  return {};
}

std::expected<std::vector<SeedFile>, std::string> supervisor_seed_plan(const fs::path& workspace) {
  OSTREL_CHECK(prepare_folder(workspace));
  const fs::path marker = workspace / kMarker;
  // A marker that is a link is not believed: the seed is planned again and the final write
  // replaces the link.
  if (!is_link(marker)) {
    // Trimming lets a marker with a trailing newline match. With "supervisor-4" current, a marker
    // holding "supervisor-3" brings the whole edition back, over any edits to its two files.
    if (auto text = core::read_file(marker, 4096); text && core::trim(*text) == kSupervisorSeedVersion) {
      log::debug(kLog, "workspace_seed: 总管版已是 {}，不覆盖", kSupervisorSeedVersion);
      return std::vector<SeedFile>();
    }
  }
  return supervisor_seed_files();
}

std::expected<void, std::string> write_supervisor_seed(const fs::path& workspace,
                                                       const std::vector<SeedFile>& entries) {
  for (const SeedFile& entry : entries) {
    if (auto written = replace_file(workspace / entry.name, entry.text); !written) return written;
  }
  // Last, so that an interrupted seed is redone in full next time.
  if (auto written = replace_file(workspace / kMarker, kSupervisorSeedVersion); !written) return written;
  log::info(kLog, "firstrun: 总管版人设已写入（版本 {}）", kSupervisorSeedVersion);
  return {};
}

std::expected<void, std::string> seed_supervisor_persona(const fs::path& base) {
  const fs::path workspace = base / "config" / "agents" / "ostrel" / "workspace";
  OSTREL_TRY(missing, missing_base_seed_files(workspace));
  if (!missing->empty()) {
    if (auto written = write_base_seed_files(workspace, *missing); !written) return written;
  }
  OSTREL_TRY(plan, supervisor_seed_plan(workspace));
  // An empty plan means the marker is current. Calling the writer anyway would rewrite the marker
  // and log a seeding that did not take place.
  if (!plan->empty()) {
    if (auto written = write_supervisor_seed(workspace, *plan); !written) return written;
  }
  return {};
}

// Acts only where the workspace already exists, so a start does not create the agent's folder by
// itself. A failure is logged and the start goes on.
void seed_supervisor_persona_on_start(const fs::path& data_root) {
  std::error_code ec;
  if (!fs::is_directory(data_root / "config" / "agents" / "ostrel" / "workspace", ec)) return;
  if (auto seeded = seed_supervisor_persona(data_root); !seeded) {
    log::warn(kLog, "启动时补写总管人设失败（不致命）: {}", seeded.error());
  }
}

}  // namespace ostrel::brindlex
