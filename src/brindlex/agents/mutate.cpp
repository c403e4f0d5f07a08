/*
 * Handles what surrounds the deletion of an agent: it words daemon failures, drops the risk
 * profile through a patch file, finds the quarantined workspace, copies it back and removes
 * folders. A caller takes list_quarantine_entries before the daemon deletes and hands that set to
 * locate_quarantined_workspace afterwards, which compares it with the folder's new state. Paths
 * for removal or restore are resolved and must be direct children of their root. The functions
 * share no state in memory; they work on the folders below config_dir.
 */
#include "brindlex/agents/mutate.h"

#include "brindlex/config/alias.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::mutate";

// The root that finding, restoring and purging share; they must agree on it or entries would be
// refused.
fs::path quarantine_root(const fs::path& config_dir) { return config_dir / "data" / "agents" / "_deleted"; }

std::string ec_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

// The refusal is recognised by its wording inside a longer text, so the error functions below must
// search before they replace that text.
bool mentions_lifecycle_lock(std::string_view text) { return text.find(kLifecycleRefusal) != std::string_view::npos; }

// lstat looks at the link itself, so a link to a folder is not S_IFDIR here. A missing path gives
// false for any type.
bool lstat_is(const fs::path& path, mode_t type) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Compares whole components: "/c/agents2" is not under "/c/agents", though a string prefix test
// would say so. The root itself counts as inside, which guarded_remove rules out in its next test.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// The canonical entry when `path` resolves to a direct child of the quarantine folder
// whose name begins "<alias>-"; a path from the daemon's output is used only then.
std::optional<fs::path> checked_quarantine_entry(const fs::path& config_dir, std::string_view alias,
                                                 const fs::path& path) {
  std::error_code ec;
  // Both sides are made canonical, so a link somewhere above config_dir does not spoil the
  // comparison. A quarantine folder that does not exist yet gives no entry.
  const fs::path root = fs::canonical(quarantine_root(config_dir), ec);
  if (ec) return std::nullopt;
  fs::path entry = fs::canonical(path, ec);
  // Comparing the parent refuses both deeper paths and links that lead out of the folder.
  if (ec || entry.parent_path() != root) return std::nullopt;
  // The dash belongs to the test: for alias "ana", "ana-17" passes and "anatol-17" does not.
  if (!core::utf8_lossy(entry.filename().native()).starts_with(fmt::format("{}-", alias))) return std::nullopt;
  return entry;
}

// Format strings for guarded_remove. They go through fmt::runtime, so the compiler does not check
// them: the number of "{}" in each must fit the arguments noted beside it, or formatting throws.
struct GuardTexts {
  std::string_view outside;  // (resolved, root)
  std::string_view depth;    // (resolved)
  std::string_view link;     // (as passed)
};

// Removal of a first-level folder under `root_path`, resolved and checked first.
std::expected<bool, std::string> guarded_remove(const fs::path& root_path, const fs::path& target,
                                                const GuardTexts& texts) {
  struct stat st{};
  // Nothing to remove is `false`, not an error. stat follows links, so a dangling link also ends
  // here.
  if (::stat(target.c_str(), &st) != 0) return false;
  std::error_code ec;
  const fs::path root = fs::canonical(root_path, ec);
  if (ec) return std::unexpected(fmt::format("无法解析 {}：{}", display_path(root_path), ec_text(ec)));
  const fs::path resolved = fs::canonical(target, ec);
  if (ec) return std::unexpected(fmt::format("无法解析 {}：{}", display_path(target), ec_text(ec)));
  // Both paths are canonical by now, so ".." parts and links have been resolved before the
  // comparison.
  if (!starts_with_components(resolved, root)) {
    return std::unexpected(fmt::format(fmt::runtime(texts.outside), display_path(resolved), display_path(root)));
  }
  // One level exactly: under agents, "agents/ana" passes, while "agents" and
  // "agents/ana/workspace" are refused.
  if (resolved == root || resolved.parent_path() != root) {
    return std::unexpected(fmt::format(fmt::runtime(texts.depth), display_path(resolved)));
  }
  // A link inside the root may point at a sibling: removing its target would delete the
  // wrong folder.
  if (lstat_is(target, S_IFLNK)) return std::unexpected(fmt::format(fmt::runtime(texts.link), display_path(target)));
  // remove_all deletes links found inside the folder without following them.
  fs::remove_all(resolved, ec);
  if (ec) return std::unexpected(fmt::format("删除 {} 失败：{}", display_path(resolved), ec_text(ec)));
  return true;
}

// Copies one regular file; a link at the destination is replaced, never written through.
std::expected<void, std::string> copy_file_nofollow(const fs::path& source, const fs::path& destination) {
  auto fail = [&](int errnum) {
    return std::unexpected(fmt::format("复制 {} 失败：{}", display_path(destination), core::os_error_text(errnum)));
  };
  // O_NOFOLLOW makes the open fail if the source has become a link since copy_entries looked at
  // it.
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(errno);
  struct stat st{};
  ::fstat(in, &st);
  // The link has to go first, because the O_NOFOLLOW open below would fail on it.
  if (lstat_is(destination, S_IFLNK)) ::unlink(destination.c_str());
  // The mask passes on the permission bits but not setuid, setgid or sticky. The mode applies to a
  // newly created file; an existing one is truncated and keeps its own.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // Saved at once, since close may overwrite errno.
    int e = errno;
    ::close(in);
    return fail(e);
  }
  if (int e = core::copy_fd(in, out)) {
    ::close(in);
    ::close(out);
    return fail(e);
  }
  ::close(in);
  // A delayed write error can show up as late as close, so its result decides whether the copy
  // succeeded.
  if (::close(out) != 0) return fail(errno);
  return {};
}

// An existing real folder is accepted, so a copy merges into it.
std::expected<void, std::string> make_folder(const fs::path& dir) {
  std::error_code ec;
  // A link where a folder belongs is replaced by a real folder.
  if (lstat_is(dir, S_IFLNK)) ::unlink(dir.c_str());
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("创建 {} 失败：{}", display_path(dir), ec_text(ec)));
  return {};
}

// Merges the source into a destination that must already exist. Subfolders go back through
// copy_dir_recursive, so the two call each other down the tree. The first error stops the copy and
// what was copied by then stays.
std::expected<void, std::string> copy_entries(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec_text(ec));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    struct stat st{};
    // lstat, so that a link is recreated as a link and a linked folder is not walked into.
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(core::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto copied = copy_dir_recursive(from, to); !copied) return copied;
    } else if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file_nofollow(from, to); !copied) return copied;
    } else if (S_ISLNK(st.st_mode)) {
      // The target text is copied unchanged; a relative link therefore resolves from its new
      // place.
      fs::path link_target = fs::read_symlink(from, ec);
      if (ec) return std::unexpected(fmt::format("复制 {} 失败：{}", display_path(to), ec_text(ec)));
      // A real folder at the destination wins over the link: unlink cannot remove a folder, so
      // creating the link would fail.
      if (lstat_is(to, S_IFDIR)) {
        log::debug(kLog, "quarantine: {} 已是目录，不用链接覆盖", display_path(to));
        continue;
      }
      ::unlink(to.c_str());
      fs::create_symlink(link_target, to, ec);
      if (ec) return std::unexpected(fmt::format("复制 {} 失败：{}", display_path(to), ec_text(ec)));
    } else {
      // Pipes, sockets and devices: opening a pipe would block the copy for ever.
      log::debug(kLog, "quarantine: 跳过特殊文件 {}", display_path(from));
    }
  }
  return {};
}

}  // namespace

// For these two kinds the raw output is added, which lets delete_command_error find a lock refusal
// printed there.
std::string daemon_failure_text(const ConfigWriteError& error) {
  std::string text = fmt_config_write_error(error);
  if (error.kind == ConfigWriteError::Kind::Usage || error.kind == ConfigWriteError::Kind::CliError)
    text += error.output;
  return text;
}

std::string lifecycle_lock_message(const fs::path& config_dir, std::string_view alias) {
  return fmt::format("运行时仍持有配置生命周期锁（{}），无法删除 {}。请先停止 AI 运行时。",
                     display_path(config_dir / "data" / ".lifecycle" / "config-lifecycle.lock"), alias);
}

ConfigEditError delete_command_error(const fs::path& config_dir, std::string_view alias,
                                     const ConfigWriteError& error) {
  std::string text = daemon_failure_text(error);
  // A lock refusal becomes GatewayRunning with advice to stop the runtime; other failures keep the
  // daemon's own text.
  if (mentions_lifecycle_lock(text)) {
    return ConfigEditError::of(ConfigEditError::Kind::GatewayRunning, lifecycle_lock_message(config_dir, alias));
  }
  return ConfigEditError::cli(std::move(text));
}

// Like delete_command_error, but with the failed step in front and without the raw output. When
// the lock is the cause, the lock message replaces the step as well.
ConfigEditError config_step_error(const fs::path& config_dir, std::string_view alias, std::string_view context,
                                  const ConfigWriteError& error) {
  std::string text = fmt::format("{}：{}", context, fmt_config_write_error(error));
  if (mentions_lifecycle_lock(text)) {
    return ConfigEditError::of(ConfigEditError::Kind::GatewayRunning, lifecycle_lock_message(config_dir, alias));
  }
  return ConfigEditError::cli(std::move(text));
}

ConfigEditError clear_key_error(const fs::path& config_dir, std::string_view alias, std::string_view key,
                                const ConfigWriteError& error) {
  return config_step_error(config_dir, alias, fmt::format("清空 {} 失败", key), error);
}

ConfigEditError update_key_error(const fs::path& config_dir, std::string_view alias, std::string_view key,
                                 const ConfigWriteError& error) {
  return config_step_error(config_dir, alias, fmt::format("更新 {} 失败", key), error);
}

std::expected<bool, ConfigEditError> remove_risk_profile(const CliTarget& target, std::string_view alias) {
  // The alias goes into a JSON pointer unescaped; a valid one holds neither "~" nor "/".
  OSTREL_CHECK(validate_alias(alias));
  core::OrderedJson op = core::OrderedJson::object();
  op["op"] = "remove";
  op["path"] = fmt::format("/risk_profiles/{}", alias);
  // The operation is wrapped in an array, as JSON Patch expects: for "ana" it is
  // [{"op":"remove","path":"/risk_profiles/ana"}].
  const std::string patch = core::to_compact(core::OrderedJson::array({op}));

  // The process id keeps two processes apart, but calls within one process share the name and so
  // must not overlap.
  const fs::path file = target.config_dir / fmt::format(".riskpatch-{}.json", ::getpid());
  auto write_error = [](int errnum) {
    return std::unexpected(ConfigEditError::cli(fmt::format("写 patch 文件失败：{}", core::os_error_text(errnum))));
  };
  // A leftover (or planted) file of that name is removed, never written through.
  ::unlink(file.c_str());
  // O_EXCL makes the open fail if something appears under that name after the unlink.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return write_error(errno);
  // A short write counts as a failure, so the daemon is not handed half a patch.
  bool written = ::write(fd, patch.data(), patch.size()) == static_cast<ssize_t>(patch.size());
  // Kept because the close and unlink that follow may change errno.
  int e = errno;
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    return write_error(e);
  }
  // The file must stay until the command has returned; it is then removed whatever the outcome.
  auto run = run_brindlex_subcommand(target, "config patch", {"config", "patch", file.string()});
  ::unlink(file.c_str());
  // A command that did not run or did not succeed gives `false`. The error value is left for a bad
  // alias or a patch file that could not be written.
  return run && run->success;
}

// Snapshot of the quarantine folder, empty when the folder cannot be opened, for instance before
// the first deletion.
std::set<fs::path> list_quarantine_entries(const fs::path& config_dir) {
  std::set<fs::path> entries;
  std::error_code ec;
  const fs::path root = quarantine_root(config_dir);
  fs::directory_iterator it(root, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Built from the root as passed, not resolved, so snapshots taken with the same config_dir
    // compare equal entry by entry.
    entries.insert(root / it->path().filename());
  }
  return entries;
}

// Tries the path printed by the daemon first. If no line gives a usable one, it falls back to
// entries that were not in `before` and carry the alias prefix.
std::optional<std::string> locate_quarantined_workspace(const fs::path& config_dir, std::string_view alias,
                                                        std::string_view daemon_output,
                                                        const std::set<fs::path>& before) {
  constexpr std::string_view arrow = "→ ";
  for (std::string_view raw : core::split_lines(daemon_output)) {
    std::string_view line = core::trim(raw);
    std::size_t at = line.find(arrow);
    if (at == std::string_view::npos) continue;
    // size() counts bytes, and the arrow takes three in UTF-8, so the cut falls right behind the
    // blank. "x → /c/data/agents/_deleted/ana-17" leaves the path.
    std::string_view rest = core::trim(line.substr(at + arrow.size()));
    // Arrows in other output lines are passed over without a warning.
    if (rest.find("_deleted") == std::string_view::npos) continue;
    if (auto entry = checked_quarantine_entry(config_dir, alias, fs::path(std::string(rest))))
      return display_path(*entry);
    log::warn(kLog, "quarantine: 守护进程给出的路径不在隔离目录内，忽略：{}", core::quote_debug(rest));
  }

  std::vector<fs::path> candidates;
  const std::string prefix = fmt::format("{}-", alias);
  for (const fs::path& entry : list_quarantine_entries(config_dir)) {
    // Older entries of the same alias are left out, so an earlier deletion is not taken for this
    // one.
    if (before.contains(entry)) continue;
    if (core::utf8_lossy(entry.filename().native()).starts_with(prefix)) candidates.push_back(entry);
  }
  if (candidates.empty()) return std::nullopt;
  // With several new entries the greatest path wins. The order is textual: "ana-20" beats
  // "ana-19", but "ana-9" beats "ana-10".
  return display_path(*std::max_element(candidates.begin(), candidates.end()));
}

// `true` means removed and `false` that the folder was already gone, so a repeated call does no
// harm.
std::expected<bool, std::string> remove_agent_folder(const fs::path& config_dir, const fs::path& folder) {
  return guarded_remove(
      config_dir / "agents", folder,
      {"拒绝删除 {}：不在 {} 之内", "拒绝删除 {}：不是 agents 下的一级目录", "拒绝删除 {}：是符号链接"});
}

// Same checks as remove_agent_folder with the quarantine folder as root, so an entry is removed
// whole and not in part.
std::expected<bool, std::string> purge_quarantine_entry(const fs::path& config_dir, const fs::path& entry) {
  return guarded_remove(quarantine_root(config_dir), entry,
                        {"拒绝删除隔离目录 {}：不在 {} 之内", "拒绝删除隔离目录 {}：不是 _deleted 下的一级目录",
                         "拒绝删除隔离目录 {}：是符号链接"});
}

// Copies and does not move: the quarantine entry stays until purge_quarantine_entry removes it.
// `false` means that the entry holds no real workspace folder.
std::expected<bool, std::string> restore_workspace_from_quarantine(const fs::path& config_dir, std::string_view alias,
                                                                   const fs::path& entry) {
  if (auto valid = validate_alias(alias); !valid) return std::unexpected(fmt_config_edit_error(valid.error()));
  // The work goes on with the canonical path returned here, not with the one passed in.
  auto checked = checked_quarantine_entry(config_dir, alias, entry);
  if (!checked) {
    return std::unexpected(fmt::format("拒绝从 {} 恢复：不是 {} 下以「{}-」开头的一级目录", display_path(entry),
                                       display_path(quarantine_root(config_dir)), alias));
  }
  const fs::path source = *checked / "workspace";
  // A link named workspace would carry the copy into whatever it points at.
  if (!lstat_is(source, S_IFDIR)) return false;

  const fs::path agent_dir = config_dir / "agents" / std::string(alias);
  const fs::path destination = agent_dir / "workspace";
  // Must come before create_directories, which would follow a link and let the copy land outside
  // the agent's folder.
  if (lstat_is(agent_dir, S_IFLNK) || lstat_is(destination, S_IFLNK)) {
    return std::unexpected(fmt::format("创建 {} 失败：{}", display_path(destination), "路径中有符号链接，拒绝写入"));
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(fmt::format("创建 {} 失败：{}", display_path(destination), ec_text(ec)));
  // Merges into what is there: files of the same name are overwritten, others stay, and an error
  // leaves a partial copy behind.
  OSTREL_CHECK(copy_entries(source, destination));
  return true;
}

// Unlike the restore, which refuses a link at its destination, this replaces one with a real
// folder through make_folder before copying.
std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  if (auto made = make_folder(destination); !made) return made;
  return copy_entries(source, destination);
}

}  // namespace ostrel::brindlex
