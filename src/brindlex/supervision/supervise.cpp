/*
 * Decides whether a pid is our daemon from what /proc shows, and keeps the pid record and the
 * folder permissions. classify_pid_owner ties the pieces together: it pins the process with a
 * pidfd, reads its command line, compares program name and config folder, and hands out the pidfd
 * only for a match. The stat helpers supply parent and group numbers for the checks on descendants
 * and group leaders. Unreadable or malformed input yields an empty or negative answer, and trouble
 * with the record or the permissions never stops the caller.
 */
#include "brindlex/supervision/supervise.h"

#include "brindlex/config/config_error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "core/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::supervise";

// Text without a ')' is refused here because stat_fields counts its fields from that character.
std::optional<std::string> read_stat(std::uint32_t pid) {
  auto text = core::read_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  if (text->find(')') == std::string::npos) return std::nullopt;
  return *text;
}

// Stat fields are ASCII; the kernel separates them with single spaces.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// The process name stands in parentheses and may itself hold spaces or ')', so counting starts
// after the last one. "42 (a) b) S 1 42" gives S, 1, 42: state, parent, process group. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> stat_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = text.substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    if (is_space(rest[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    out.push_back(rest.substr(start, i - start));
  }
  return out;
}

bool pid_alive(std::uint32_t pid) { return core::pid_alive(pid); }

// Splits at the NUL after each argument and drops empty arguments. The loop runs one step past the
// end so that a last argument without a NUL is kept. An empty file, as kernel threads have, gives
// none, while a file of NULs alone gives an empty list.
std::optional<std::vector<std::string>> read_proc_cmdline(std::uint32_t pid) {
  if (!pid_alive(pid)) return std::nullopt;
  auto bytes = core::read_file(fmt::format("/proc/{}/cmdline", pid), 1 << 20);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= bytes->size(); ++i) {
    if (i == bytes->size() || (*bytes)[i] == '\0') {
      if (i > start) args.push_back(core::utf8_lossy(std::string_view(*bytes).substr(start, i - start)));
      start = i + 1;
    }
  }
  return args;
}

std::optional<std::pair<char, std::uint32_t>> proc_state_and_pgrp(std::uint32_t pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  auto fields = stat_fields(*stat);
  if (fields.size() < 3 || fields[0].empty()) return std::nullopt;
  auto pgrp = core::parse_u32(fields[2]);
  if (!pgrp) return std::nullopt;
  return std::pair{fields[0][0], *pgrp};
}

// A group carries the pid of its leader. An unreadable process counts as no leader, so callers
// then list no group for it.
bool is_group_leader(std::uint32_t pid) {
  auto s = proc_state_and_pgrp(pid);
  return s && s->second == pid;
}

// Climbs from parent to parent, and a process counts as its own descendant. With 500 started by
// 400 and 400 by 300, ancestor 300 is found in the third round. The bound of 32 rounds reaches 31
// parents up and ends the walk even if reused pids form a loop between reads.
bool is_descendant_of(std::uint32_t pid, std::uint32_t ancestor) {
  for (int step = 0; step < 32; ++step) {
    if (pid == ancestor) return true;
    if (pid < 2) return false;
    auto stat = read_stat(pid);
    if (!stat) return false;
    auto fields = stat_fields(*stat);
    if (fields.size() < 2) return false;
    auto parent = core::parse_u32(fields[1]);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

std::optional<std::uint64_t> proc_start_time(std::uint32_t pid) { return core::proc_start_time(pid); }

// Existing paths are compared with symlinks and dots resolved. A path that cannot be resolved is
// compared as text without trailing slashes, so a missing "/a/b/" still equals "/a/b". Relative
// paths resolve against this process's working directory.
bool same_path(std::string_view a, std::string_view b) {
  auto comparable = [](std::string_view p) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(p), ec);
    if (!ec) return display_path(canonical);
    std::string s(p);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  return comparable(a) == comparable(b);
}

std::string debug_ownership(const PidOwnership& o) {
  switch (o.kind) {
    case PidOwnership::Kind::Dead: return "Dead";
    case PidOwnership::Kind::Ours: return "Ours";
    case PidOwnership::Kind::Foreign: return fmt::format("Foreign {{ cmdline: {} }}", core::quote_debug(o.cmdline));
    case PidOwnership::Kind::Unknown: return fmt::format("Unknown {{ cmdline: {} }}", core::quote_debug(o.cmdline));
  }
  return {};
}

// Both signs are needed: a program name that begins with "brindlex", and the folder as the
// argument right after "--config-dir". The joined form "--config-dir=/a" does not match. The bound
// i + 1 keeps a trailing flag from reading past the end.
bool is_our_daemon_cmdline(const std::vector<std::string>& args, const fs::path& config_dir) {
  if (args.empty()) return false;
  fs::path program(args[0]);
  std::string name = display_path(program.filename());
  if (name.empty() || name == "." || name == ".." || !name.starts_with("brindlex")) return false;
  std::string expected = display_path(config_dir);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config-dir" && same_path(args[i + 1], expected)) return true;
  }
  return false;
}

PidOwnership classify_pid_owner(std::uint32_t pid, const fs::path& expected_config_dir) {
  // Pid 0 or one beyond pid_t is nobody's number.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return {PidOwnership::Kind::Dead, {}};
  }
  // Opened before /proc is read by number. A number is not given out again while its process
  // exists, so if this process still runs at the last check, the lines read in between were its
  // own.
  auto process = core::ProcessFd::open(static_cast<pid_t>(pid));
  if (!process || !process->running()) return {PidOwnership::Kind::Dead, {}};
  auto first = read_proc_cmdline(pid);
  if (!first) return {PidOwnership::Kind::Unknown, "无法读取命令行"};
  std::string cmdline = fmt::format("{}", fmt::join(*first, " "));
  // The verdict rests on this second reading; the first supplies only the text shown for a foreign
  // process.
  auto args = read_proc_cmdline(pid);
  if (!args || args->empty()) return {PidOwnership::Kind::Foreign, cmdline};
  if (!is_our_daemon_cmdline(*args, expected_config_dir)) return {PidOwnership::Kind::Foreign, cmdline};
  // Ended while we read: the line may have been a successor's, and there is nothing to stop.
  if (!process->running()) return {PidOwnership::Kind::Dead, {}};
  return {PidOwnership::Kind::Ours, {}, std::make_shared<const core::ProcessFd>(std::move(*process))};
}

fs::path pid_record_path(const fs::path& app_dir) { return app_dir / "runtime" / "brindlex.pid.json"; }

namespace {

// read_pid_record looks up these five keys by hand, so a renamed or added field must change there
// too.
constexpr core::JsonRecord kPidRecordJson{
    core::Field{"pid", &PidRecord::pid},
    core::Field{"port", &PidRecord::port},
    core::Field{"binary", &PidRecord::binary},
    core::Field{"config_dir", &PidRecord::config_dir},
    core::Field{"started_at", &PidRecord::started_at},
};

}  // namespace

std::string encode_pid_record(const PidRecord& r) { return core::to_pretty(kPidRecordJson.of(r)); }

// Failures are logged and not returned, since the daemon runs without its record. The folder is
// closed to others before the record is written into it.
void write_pid_record(const fs::path& app_dir, const PidRecord& record) {
  fs::path path = pid_record_path(app_dir);
  fs::path dir = path.parent_path();
  auto fail = [](const std::string& message) {
    log::warn(kLog, "supervise: 写 pid 文件失败（不影响运行）：{}", message);
  };
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("建目录 {} 失败：{}", display_path(dir), core::os_error_text(ec.value())));
  ::chmod(dir.c_str(), 0700);

  // The temporary file lies beside the target so that the rename stays within one file system and
  // readers see the old record or the whole new one. Without fsync a power loss may leave a
  // damaged record, which read_pid_record treats as absent.
  core::AtomicWriteOptions options;
  options.temp_path = dir / "brindlex.pid.json.tmp";
  options.mode = 0600;
  options.fsync = false;
  options.create_parent = false;
  options.remove_temp_on_failure = false;
  auto written = core::write_file_atomic(path, encode_pid_record(record), options);
  if (!written) {
    const auto& e = written.error();
    std::string os = core::os_error_text(e.error.value());
    // Names the path that failed: the final one for the rename, the temporary one for the earlier
    // steps.
    if (e.step == core::AtomicWriteError::Step::Rename) {
      return fail(fmt::format("替换 {} 失败：{}", display_path(path), os));
    }
    return fail(fmt::format("写 {} 失败：{}", display_path(options.temp_path), os));
  }
  ::chmod(path.c_str(), 0600);
}

// A record that cannot be read gives none silently, a malformed one gives none with a warning. All
// five fields must be present and valid; extra keys are ignored.
std::optional<PidRecord> read_pid_record(const fs::path& app_dir) {
  fs::path path = pid_record_path(app_dir);
  auto bytes = core::read_file(path, 1 << 20);
  if (!bytes) return std::nullopt;
  auto malformed = [&](const std::string& why) -> std::optional<PidRecord> {
    log::warn(kLog, "supervise: pid 文件 {} 解析失败（当作不存在）：{}", display_path(path), why);
    return std::nullopt;
  };
  auto value = core::parse_strict_json(*bytes);
  if (!value) return malformed(value.error().text());
  if (!value->is_object()) return malformed("expected struct PidRecord");
  PidRecord r;
  // The upper bound makes the narrowing casts below lossless: port 70000 is refused instead of
  // becoming 4464. Negative numbers and fractions fail the unsigned test.
  auto unsigned_field = [&](const char* key, std::uint64_t max) -> std::expected<std::uint64_t, std::string> {
    auto it = value->find(key);
    if (it == value->end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
      return std::unexpected(fmt::format("invalid value for field `{}`", key));
    }
    return it->get<std::uint64_t>();
  };
  auto string_field = [&](const char* key) -> std::expected<std::string, std::string> {
    auto it = value->find(key);
    if (it == value->end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`, expected a string", key));
    return it->get<std::string>();
  };
  auto pid = unsigned_field("pid", std::numeric_limits<std::uint32_t>::max());
  if (!pid) return malformed(pid.error());
  auto port = unsigned_field("port", std::numeric_limits<std::uint16_t>::max());
  if (!port) return malformed(port.error());
  auto binary = string_field("binary");
  if (!binary) return malformed(binary.error());
  auto config_dir = string_field("config_dir");
  if (!config_dir) return malformed(config_dir.error());
  auto started = value->find("started_at");
  if (started == value->end()) return malformed("missing field `started_at`");
  // Checked first because is_number_integer also accepts unsigned values: 9223372036854775808
  // would pass it and turn negative as int64. Negative times themselves are accepted.
  if (started->is_number_unsigned() &&
      started->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return malformed("invalid value for field `started_at`");
  }
  if (!started->is_number_integer()) return malformed("invalid value for field `started_at`");
  r.pid = static_cast<std::uint32_t>(*pid);
  r.port = static_cast<std::uint16_t>(*port);
  r.binary = std::move(*binary);
  r.config_dir = std::move(*config_dir);
  r.started_at = started->get<std::int64_t>();
  return r;
}

void delete_pid_file(const fs::path& app_dir) {
  fs::path path = pid_record_path(app_dir);
  struct stat st{};
  // lstat finds a dangling symlink too, and the removal then takes the link itself. A missing file
  // returns without a log line.
  if (::lstat(path.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log::warn(kLog, "supervise: 删除 pid 文件失败 {}：{}", display_path(path), core::os_error_text(ec.value()));
    return;
  }
  log::info(kLog, "supervise: 已清理 pid 文件 {}", display_path(path));
}

// Walks the tree with its own stack instead of recursion. The result counts the folders and
// regular files visited, not those changed.
std::pair<std::uint64_t, std::uint64_t> harden_permissions_tree(const fs::path& root) {
  std::uint64_t dirs = 0;
  std::uint64_t files = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat st{};
    // stat lets the root be a symlink; deeper folders were seen by lstat before they were pushed.
    // The mode is set before listing, so a folder of ours without read permission can be opened
    // afterwards.
    if (::stat(dir.c_str(), &st) == 0) {
      ++dirs;
      if ((st.st_mode & 0777) != 0700) ::chmod(dir.c_str(), 0700);
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error ends the listing of this folder only; those still on the stack are visited.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      struct stat est{};
      if (::lstat(entry.c_str(), &est) != 0) continue;
      // Symlinks match neither branch, so nothing they point to outside the tree is entered or
      // changed.
      if (S_ISDIR(est.st_mode)) {
        stack.push_back(entry);
      } else if (S_ISREG(est.st_mode)) {
        ++files;
        // For example 0755 becomes 0700, 0555 becomes 0500 and 0644 becomes 0600.
        mode_t bits = est.st_mode & 0777;
        // Executables keep only their owner bits; hardening never widens a mode.
        mode_t target = (bits & 0111) != 0 ? (bits & 0700) : 0600;
        // Must not follow links, as the entry may have been replaced by one since the lstat.
        if (bits != target) core::set_mode_nofollow(entry, target);
      }
    }
  }
  return {dirs, files};
}

}  // namespace ostrel::brindlex
