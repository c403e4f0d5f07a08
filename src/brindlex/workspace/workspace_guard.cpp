/*
 * Readies a data root for a daemon start and moves stray links out of agent workspaces. The
 * preparation helpers copy resource trees, create the first configuration and turn configuration
 * outcomes into BootError values, where an empty optional means there is nothing to stop the
 * start. The guard walks the workspaces and passes each offending link to the quarantine step,
 * which renames it within the data root and so keeps it for inspection. The functions share no
 * state beyond the file system.
 */
#include "brindlex/workspace/workspace_guard.h"

#include "brindlex/config/config_error.h"
#include "brindlex/workspace/tree_sync.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::workspace_guard";

// Component-wise: "/a/b" holds "/a/b/c", not "/a/bc".
bool starts_with_components(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    // A root written with a trailing "/" ends in an empty component; stopping there lets "/a/b/"
    // still hold "/a/b/c".
    if (ri->empty()) break;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

// Without a resource folder there is nothing to copy and the target keeps what it has. The number
// of copied files is dropped here, while sync_supervisor_files returns it.
void sync_official_skills(const fs::path& data_root, const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return;
  sync_tree_changed_files(*resource_dir / "skills" / "official",
                          data_root / "config" / "shared" / "skills" / "official");
}

std::size_t sync_supervisor_files(const fs::path& data_root, const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return 0;
  return sync_tree_changed_files(*resource_dir / "zongguan", data_root / "config" / "shared" / "zongguan");
}

// Failures stay plain text at this stage; boot_error_from_config_step turns them into a BootError.
std::expected<FirstRunOutcome, std::string> prepare_baseline_config(const fs::path& data_root,
                                                                    const fs::path& executable) {
  return firstrun_prepare_config(data_root, executable,
                                 baseline_config_spec(kBaselineFamily, kBaselineModel, kBaselineBaseUrl));
}

std::expected<FirstRunOutcome, BootError> boot_error_from_config_step(
    std::expected<FirstRunOutcome, std::string> outcome) {
  if (!outcome) return std::unexpected(BootError::config(outcome.error()));
  return std::move(*outcome);
}

CliTarget cli_context_new(fs::path executable, const fs::path& config_dir) {
  return cli_target_new(std::move(executable), config_dir);
}

// Follows links, so a dangling link counts as absent, as does a path that cannot be reached.
bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<FieldProblem> clone_field_problems(const std::vector<ConfigProblem>& problems) {
  std::vector<FieldProblem> out;
  out.reserve(problems.size());
  for (const ConfigProblem& p : problems) out.push_back({p.key, p.message});
  return out;
}

// Invalid keeps the problems field by field, while CheckFailed, where the check itself gave no
// verdict, is folded into one "code：message" text.
std::optional<BootError> boot_error_from_validation(const ConfigValidation& v) {
  switch (v.kind) {
    case ConfigValidation::Kind::Valid: return std::nullopt;
    case ConfigValidation::Kind::Invalid: return BootError::config_invalid(clone_field_problems(v.problems));
    case ConfigValidation::Kind::CheckFailed: return BootError::config(fmt::format("{}：{}", v.code, v.message));
  }
  return std::nullopt;
}

std::optional<BootError> boot_error_from_config_write(const std::expected<void, ConfigWriteError>& outcome) {
  if (outcome) return std::nullopt;
  return BootError::config(fmt_config_write_error(outcome.error()));
}

std::string log_tail(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) return {};
  std::string lossy = core::utf8_lossy(*text);
  auto lines = core::split_lines(lossy);
  // With 25 lines the copy starts at index 5; the comparison keeps the unsigned subtraction from
  // wrapping when there are fewer than 20.
  std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

std::expected<fs::path, std::error_code> quarantine_symlink(const fs::path& data_root, const fs::path& link) {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Links moved within the same second share a folder, so two agents' links of the same name can
  // meet here.
  fs::path folder = data_root / "quarantine" / fmt::format("symlinks-{}", seconds);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  std::string name = link.filename().native();
  // The name goes into formatted text, so one that is not valid UTF-8 is replaced by a fixed word.
  if (!core::is_valid_utf8(name)) name = "link";
  std::string base = fmt::format("{}-{}", name, ::getpid());
  // For a link "data" and process 42 the names tried are "data-42", "data-42-2", "data-42-3" and
  // so on. Only a taken name leads to another try, and the 1000th failure is returned.
  for (int n = 1;; ++n) {
    fs::path to = folder / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // The rename acts on the link, not on what it points to. It works only within one file system;
    // otherwise the error is returned and the link stays where it was.
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST || n >= 1000) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

std::vector<QuarantinedLink> run_workspace_guard(const fs::path& data_root) {
  std::vector<QuarantinedLink> moved;
  std::error_code ec;
  fs::directory_iterator agents(data_root / "config" / "agents", ec);
  for (; !ec && agents != fs::directory_iterator(); agents.increment(ec)) {
    fs::path workspace = agents->path() / "workspace";
    std::error_code wec;
    if (!fs::is_directory(workspace, wec)) continue;
    // Link targets are resolved with canonical below, so the root must be too; otherwise a link
    // higher up in the data root's path would make inner links look like escapes.
    fs::path root = fs::canonical(workspace, wec);
    if (wec) continue;
    std::vector<fs::path> stack{workspace};
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      std::error_code lec;
      fs::directory_iterator it(dir, lec);
      for (; !lec && it != fs::directory_iterator(); it.increment(lec)) {
        const fs::path& entry = it->path();
        struct stat st{};
        if (::lstat(entry.c_str(), &st) != 0) continue;
        // lstat reports a linked folder as a link, so only real folders are pushed and the walk
        // cannot circle.
        if (S_ISDIR(st.st_mode)) {
          stack.push_back(entry);
          continue;
        }
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code cec;
        fs::path target = fs::canonical(entry, cec);
        // Resolving also fails for links that form a loop. Such links are recorded with an empty
        // target, and one that could not be moved is left out of the result.
        if (cec) {
          if (quarantine_symlink(data_root, entry)) moved.push_back({entry, {}});
          continue;
        }
        // A link to the workspace root itself also passes, since equal paths count as held.
        if (starts_with_components(target, root)) continue;
        if (quarantine_symlink(data_root, entry)) {
          moved.push_back({entry, target});
          log::warn(kLog, "workspace_guard: 隔离逃逸 symlink {} -> {}", display_path(entry), display_path(target));
        }
      }
    }
  }
  return moved;
}

}  // namespace ostrel::brindlex
