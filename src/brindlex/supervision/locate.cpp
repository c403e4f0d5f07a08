/*
 * Finds the daemon's executable, runs it to learn its version, and yields either the accepted file
 * or an error with a reason. An environment override stands alone; otherwise the resource folder,
 * the user folder and PATH are tried in that order. The first candidate that exists decides, so a
 * broken or wrong version is reported instead of being passed over for a later one. Two memos save
 * work, one for the whole search keyed by its inputs and one for version probes keyed by path and
 * file stamp; both keep successes only, each under its own mutex.
 */
#include "brindlex/supervision/locate.h"
#include "brindlex/brindlex.h"

#include "brindlex/config/config_error.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

// Where the resource folder keeps the daemon, per platform; only "linux" is used here.
constexpr std::string_view kPlatformMap =
    R"({"linux":"runtime/brindlex/linux/brindlex","macos":"runtime/brindlex/macos/brindlex","windows":"runtime/brindlex/windows/brindlex.exe"})";

// search_runtime_binary compares a reason with this text to recognise the one fault that can be
// repaired, so check_candidate must return it unaltered.
constexpr const char* kNoExecBit = "文件没有可执行权限";

bool optional_path_equal(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  // Two absent paths are equal, and an absent one never equals a present one. Present paths are
  // compared by component rather than as text.
  if (a.has_value() != b.has_value()) return false;
  return !a || core::same_components(*a, *b);
}

std::string resource_relative_path() {
  auto map = core::parse_json(kPlatformMap);
  if (map && map->is_object()) {
    if (auto linux_path = core::get_string(*map, "linux")) return *linux_path;
  }
  return "runtime/brindlex/linux/brindlex";
}

struct Check {
  enum class Kind { NotFound, Usable, Unusable };
  Kind kind;
  std::string reason;
};

Check check_candidate(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT lets the search move on to the next candidate. Other failures, such as a folder
    // that may not be entered, count as a present but unusable file. stat follows symbolic links,
    // so a dangling link also lands here as not found.
    if (errno == ENOENT) return {Check::Kind::NotFound, {}};
    return {Check::Kind::Unusable, fmt::format("无法读取元数据：{}", core::os_error_text(errno))};
  }
  if (!S_ISREG(st.st_mode)) return {Check::Kind::Unusable, "不是普通文件"};
  // One execute bit of the three is enough: 0744 & 0111 is 0100 and passes, 0644 & 0111 is 0 and
  // does not. Whether this user may really run the file shows only in the version probe.
  if ((st.st_mode & 0111) != 0) return {Check::Kind::Usable, {}};
  return {Check::Kind::Unusable, kNoExecBit};
}

std::optional<std::uint32_t> mode_bits(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the permission bits: 0100755 becomes 0755.
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

std::string octal(std::uint32_t mode) { return fmt::format("{:o}", mode); }

LocateError version_unsupported(const Candidate& c, std::string reported, bool unrunnable = false) {
  LocateError e;
  e.kind = LocateError::Kind::VersionUnsupported;
  e.path = c.path;
  e.reason = std::move(reported);
  e.source = c.source;
  // True when the file could not be run to an answer, false when it ran and reported something
  // unacceptable. It selects the message in fmt_locate_error and is handed on in the BootError.
  e.unrunnable = unrunnable;
  return e;
}

LocateError env_invalid(const fs::path& path, std::string reason) {
  LocateError e;
  e.kind = LocateError::Kind::EnvInvalid;
  e.path = path;
  e.reason = std::move(reason);
  return e;
}

LocateError not_executable(const fs::path& path, std::string error, std::optional<std::uint32_t> mode) {
  LocateError e;
  e.kind = LocateError::Kind::NotExecutable;
  e.path = path;
  e.reason = std::move(error);
  e.mode = mode;
  return e;
}

// What tells one file apart from its later versions: a write changes the size or the times,
// a replacement the inode, a chmod the mode and the change time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const struct timespec& t) {
  // Seconds and nanoseconds are joined so that changes within one second still differ: 2 s and 5
  // ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mode, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Accepted versions by file: the first-run status asks on every poll, and each ask ran the
// daemon with --version (a process start, tens of milliseconds on a busy machine) for a
// file that had not changed. A file written less than a second before its probe is not
// remembered (`version_settled`): the file system's clock is coarse, and a rewrite of the
// same size within the same tick would keep its stamp.
struct VersionMemo {
  std::mutex mutex;
  // Keyed by path, with the stamp stored beside the result; an entry whose stamp no longer matches
  // is ignored and later overwritten.
  std::map<std::string, std::pair<FileStamp, LocatedRuntime>> accepted;
};

VersionMemo& version_memo() {
  // Never freed, so threads still running while the process exits can go on using it.
  static VersionMemo* memo = new VersionMemo();
  return *memo;
}

// Bounds the memo. A ninth path empties the whole map before it is added, while refreshing a path
// already held does not.
constexpr std::size_t kMemoFiles = 8;

LocateOutcome run_version_probe(const Candidate& c);

LocateOutcome probe_version(const Candidate& c) {
  // Taken before the probe, so a file replaced while the probe runs shows a different stamp
  // afterwards and is not remembered.
  auto before = stamp_of(c.path);
  if (before) {
    std::lock_guard lock(version_memo().mutex);
    auto it = version_memo().accepted.find(c.path.native());
    if (it != version_memo().accepted.end() && it->second.first == *before) {
      LocatedRuntime found = it->second.second;
      // The same file can turn up under another source than when it was stored, so the label comes
      // from the present candidate.
      found.source = c.source;
      return found;
    }
  }
  const std::int64_t settled =
      std::chrono::duration_cast<std::chrono::nanoseconds>(supervision_timings().version_settled).count();
  // File times are wall-clock times, hence system_clock. With a settle time of 1 s and a probe
  // begun at 100.0 s, a file last changed at 98.9 s can be remembered; one changed at 99.5 s is
  // not and will be probed again on the next request.
  const std::int64_t started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  LocateOutcome outcome = run_version_probe(c);
  const auto* found = std::get_if<LocatedRuntime>(&outcome);
  // Remembered only when the file the probe ran is the one stamped before it, and settled.
  if (found && before && stamp_of(c.path) == before && before->mtime_ns <= started - settled &&
      before->ctime_ns <= started - settled) {
    // The mutex was not held during the probe, so two threads may probe one file at the same time;
    // the later insert simply replaces the earlier.
    std::lock_guard lock(version_memo().mutex);
    auto& accepted = version_memo().accepted;
    if (accepted.size() >= kMemoFiles && !accepted.contains(c.path.native())) accepted.clear();
    accepted.insert_or_assign(c.path.native(), std::pair{*before, *found});
  }
  return outcome;
}

LocateOutcome run_version_probe(const Candidate& c) {
  core::SpawnSpec spec;
  std::string program = c.path.native();
  // A bare name would be looked up on PATH instead of meaning the file we examined.
  if (program.find('/') == std::string::npos) program = "./" + program;
  spec.argv = {program, "--version"};
  spec.in = core::Stdio::null();
  // ETXTBSY means the file is still open for writing somewhere, as just after a copy, and usually
  // passes quickly. The failure message below spells out the number of tries, so change both
  // together.
  spec.etxtbsy_tries = 3;
  spec.etxtbsy_pause = std::chrono::milliseconds(40);
  core::CaptureOptions options;
  options.timeout = supervision_timings().version_probe;
  options.poll = std::chrono::milliseconds(20);
  auto run = core::run_capture(spec, options);
  if (!run) {
    const core::CaptureError& e = run.error();
    switch (e.kind) {
      case core::CaptureError::Kind::Spawn: {
        // The error number of the spawn itself is preferred when there is one.
        int errnum = e.spawn ? e.spawn->errnum : e.errnum;
        std::string os = core::os_error_text(errnum);
        if (errnum == ETXTBSY)
          return version_unsupported(c, fmt::format("无法执行 --version：{}（重试 3 次仍被占用）", os), true);
        return version_unsupported(c, fmt::format("无法执行 --version：{}", os), true);
      }
      case core::CaptureError::Kind::TimedOut:
        return version_unsupported(
            c,
            fmt::format("--version 超过 {} 秒无响应",
                        std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count()),
            true);
      case core::CaptureError::Kind::Wait:
      case core::CaptureError::Kind::Io:
        return version_unsupported(c, fmt::format("等待 --version 失败：{}", core::os_error_text(e.errnum)), true);
    }
  }
  // Output that is not valid UTF-8 is treated as empty. The error stream is read only when
  // standard output is blank, so a stray warning there cannot hide the version.
  std::string text = core::is_valid_utf8(run->out) ? run->out : std::string();
  if (core::trim(text).empty() && core::is_valid_utf8(run->err)) text += run->err;
  // A version found in the output decides alone; how the process ended matters only when none is
  // found.
  if (auto v = scan_version(text)) {
    if (version_supported(*v)) return LocatedRuntime{c.path, v->major, v->minor, v->patch, c.source};
    return version_unsupported(c, fmt::format("{}.{}.{}", v->major, v->minor, v->patch));
  }
  std::string_view trimmed = core::trim(text);
  // Killed by a signal before it said anything: the file does not run, whatever its version.
  bool crashed = run->status.signal().has_value();
  return version_unsupported(c, trimmed.empty() ? std::string("（--version 无输出）") : std::string(trimmed), crashed);
}

// Repair of a missing execute bit, only for files the program installs itself.
LocateOutcome repair_and_probe(const Candidate& c, const std::vector<Candidate>& tried) {
  auto before = mode_bits(c.path);
  if (!before)
    return not_executable(c.path, fmt::format("读取元数据失败：{}", core::os_error_text(errno)), std::nullopt);
  // The earlier check saw no execute bit, but the mode may have changed since then. If all three
  // bits are now present, chmod is not needed.
  if ((*before & 0111) != 0111) {
    if (::chmod(c.path.c_str(), 0755) != 0) {
      return not_executable(c.path, fmt::format("chmod 755 失败：{}", core::os_error_text(errno)), *before & 07777);
    }
    // Read back because some file systems accept chmod without applying it. A mode that cannot be
    // read counts as 0 and therefore as a failure.
    std::uint32_t after = mode_bits(c.path).value_or(0);
    if ((after & 0111) == 0) return not_executable(c.path, fmt::format("chmod 之后 mode 仍是 {}", octal(after)), after);
  }
  // The file is examined afresh, since it may have vanished or been replaced during the repair. If
  // it is gone, the error lists the candidates of the whole search.
  Check again = check_candidate(c.path);
  if (again.kind == Check::Kind::Usable) return probe_version(c);
  if (again.kind == Check::Kind::NotFound) {
    LocateError e;
    e.kind = LocateError::Kind::Missing;
    e.tried = tried;
    return e;
  }
  return not_executable(c.path, fmt::format("chmod 755 之后仍不可执行：{}", again.reason), mode_bits(c.path));
}

bool repair_allowed(const Candidate& c, const LocateInputs& inputs) {
  // The resolved path is tested, not the one listed, so a link in an own folder that leads
  // elsewhere does not get its target's mode changed. Candidates from the environment or PATH are
  // never repaired.
  fs::path real = core::canonical_lenient(c.path);
  if (c.source == CandidateSource::Resource && inputs.resource_dir) return core::is_within(real, *inputs.resource_dir);
  if (c.source == CandidateSource::User && inputs.user_runtime_path) {
    // With the user path at <data root>/runtime/brindlex, the folder allowed is <data
    // root>/runtime.
    return core::is_within(real, inputs.user_runtime_path->parent_path());
  }
  return false;
}

std::mutex& memo_mutex() {
  static std::mutex m;
  return m;
}
// Holds a single entry, the last successful search. memo_mutex must be held for as long as the
// returned reference is used.
std::optional<std::pair<LocateInputs, LocatedRuntime>>& memo() {
  static std::optional<std::pair<LocateInputs, LocatedRuntime>> entry;
  return entry;
}

}  // namespace

bool operator==(const LocateInputs& a, const LocateInputs& b) {
  // Decides whether the search memo applies. PATH is compared as exact text, so even a mere
  // reordering of its folders leads to a new search.
  return optional_path_equal(a.env_override, b.env_override) && optional_path_equal(a.resource_dir, b.resource_dir) &&
         optional_path_equal(a.user_runtime_path, b.user_runtime_path) && a.search_list == b.search_list;
}

std::string_view candidate_source_label(CandidateSource source) {
  switch (source) {
    case CandidateSource::Env: return "env";
    case CandidateSource::Resource: return "resource";
    case CandidateSource::User: return "user";
    case CandidateSource::Path: return "path";
  }
  return {};
}

// These codes leave this code as the detail of a BootError and as the status of a BinaryLookup, so
// renaming one changes what those readers see.
std::string_view locate_error_code(const LocateError& e) {
  switch (e.kind) {
    case LocateError::Kind::Missing: return "missing";
    case LocateError::Kind::EnvInvalid: return "env-invalid";
    case LocateError::Kind::NotExecutable: return "not-executable";
    case LocateError::Kind::VersionUnsupported: return "version-unsupported";
  }
  return {};
}

std::string fmt_locate_error(const LocateError& e) {
  switch (e.kind) {
    case LocateError::Kind::Missing: {
      std::string out = fmt::format("未找到 Brindlex 运行时（需要版本 {}）。已查找：", kRequiredRange);
      for (const Candidate& c : e.tried)
        out += fmt::format("\n  - [{}] {}", candidate_source_label(c.source), display_path(c.path));
      out += fmt::format("\n可通过设置环境变量 {} 指向已有二进制，或等待运行时安装功能（Z2-07）。", kBrindlexEnv);
      return out;
    }
    case LocateError::Kind::EnvInvalid:
      return fmt::format("环境变量 {} 指向的二进制不可用：{}（{}）", kBrindlexEnv, display_path(e.path), e.reason);
    case LocateError::Kind::NotExecutable:
      return fmt::format(
          "运行时文件不可执行：{}（当前权限 {}）。自动加执行权限失败：{}。请检查安装包是否完整（重新安装可修复），或手动执行 chmod 755 {}",
          display_path(e.path), e.mode ? octal(*e.mode) : std::string("未知"), e.reason, display_path(e.path));
    case LocateError::Kind::VersionUnsupported:
      if (e.unrunnable) {
        return fmt::format("Brindlex 运行时无法运行：[{}] {}：{}。请确认安装包完整，不会自动改用其它二进制。",
                           candidate_source_label(e.source), display_path(e.path), e.reason);
      }
      return fmt::format("Brindlex 版本不合规：[{}] {} 报告 {}，要求 {}。不会自动改用其它二进制。",
                         candidate_source_label(e.source), display_path(e.path), e.reason, kRequiredRange);
  }
  return {};
}

LocateInputs runtime_locate_inputs(std::optional<fs::path> resource_dir, const fs::path& data_root) {
  LocateInputs in;
  // A variable set to an empty string counts as unset; otherwise an empty path would become the
  // only candidate.
  if (const char* env = std::getenv(kBrindlexEnv); env != nullptr && *env != '\0') in.env_override = fs::path(env);
  in.resource_dir = std::move(resource_dir);
  in.user_runtime_path = data_root / "runtime" / "brindlex";
  if (const char* path = std::getenv("PATH"); path != nullptr) in.search_list = std::string(path);
  return in;
}

std::vector<Candidate> runtime_candidates(const LocateInputs& in) {
  std::vector<Candidate> list;
  // An override is the whole list, so a mistake in it surfaces as an error instead of being
  // covered by another installed copy.
  if (in.env_override) {
    list.push_back({CandidateSource::Env, *in.env_override});
    return list;
  }
  if (in.resource_dir) list.push_back({CandidateSource::Resource, *in.resource_dir / resource_relative_path()});
  if (in.user_runtime_path) {
    fs::path p = *in.user_runtime_path;
    // A path already ending in "brindlex" is taken as the file itself; otherwise the name is
    // appended as if the path were a folder.
    if (p.filename() != "brindlex") p /= "brindlex";
    list.push_back({CandidateSource::User, p});
  }
  if (in.search_list) {
    // Walks the list colon by colon, and substr with npos takes the last element whole.
    // "/usr/bin::bin:/opt" yields /usr/bin/brindlex and /opt/brindlex.
    std::string_view rest = *in.search_list;
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string_view element = rest.substr(0, colon);
      // An empty or relative element would pick a file from whatever folder we run in.
      if (!element.empty() && element.front() == '/') {
        fs::path candidate = fs::path(std::string(element)) / "brindlex";
        // A path already in the list is not added again, so it keeps its earlier place and source.
        bool seen = false;
        for (const Candidate& c : list) seen = seen || core::same_components(c.path, candidate);
        if (!seen) list.push_back({CandidateSource::Path, candidate});
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return list;
}

LocateOutcome search_runtime_binary(const LocateInputs& inputs) {
  std::vector<Candidate> list = runtime_candidates(inputs);
  for (const Candidate& c : list) {
    Check check = check_candidate(c.path);
    if (check.kind == Check::Kind::NotFound) {
      // For an override, a missing file is an error of its own; for the other sources it only
      // means looking further.
      if (c.source == CandidateSource::Env) return env_invalid(c.path, "文件不存在");
      continue;
    }
    // Returned whatever the probe says: an unsupported version here does not lead on to the next
    // candidate.
    if (check.kind == Check::Kind::Usable) return probe_version(c);
    if (c.source == CandidateSource::Env) return env_invalid(c.path, check.reason);
    if (check.reason == kNoExecBit && repair_allowed(c, inputs)) return repair_and_probe(c, list);
    return env_invalid(c.path, fmt::format("{}（来源 {}）", check.reason, candidate_source_label(c.source)));
  }
  LocateError e;
  e.kind = LocateError::Kind::Missing;
  e.tried = std::move(list);
  return e;
}

LocateOutcome locate_runtime(const LocateInputs& inputs) {
  {
    std::lock_guard lock(memo_mutex());
    // A hit does not look at the disk, so a file replaced or removed since then is noticed only
    // after clear_locate_memo or with different inputs.
    if (memo() && memo()->first == inputs) return memo()->second;
  }
  // Runs without the mutex because the probe can be slow; two callers may search at once, and the
  // last success is kept. Failures are not stored, so the next call searches again.
  LocateOutcome outcome = search_runtime_binary(inputs);
  if (auto* found = std::get_if<LocatedRuntime>(&outcome)) {
    std::lock_guard lock(memo_mutex());
    memo() = std::pair{inputs, *found};
  }
  return outcome;
}

void clear_locate_memo() {
  std::lock_guard lock(memo_mutex());
  // The version memo is left alone, since it checks the file's stamp at each use.
  memo().reset();
}

std::expected<LocatedRuntime, BootError> locate_runtime_for_boot(const LocateOutcome& outcome) {
  if (auto* found = std::get_if<LocatedRuntime>(&outcome)) return *found;
  const LocateError& e = std::get<LocateError>(outcome);
  BootError b{BootError::Kind::Locate, std::string(locate_error_code(e)), fmt_locate_error(e)};
  // Set only for a file that would not run; a file that ran but reported the wrong version leaves
  // it false.
  b.binary_unrunnable = e.kind == LocateError::Kind::VersionUnsupported && e.unrunnable;
  return std::unexpected(std::move(b));
}

// Returns the first token made of exactly three numeric parts. "(v0.8.9-beta+1)," loses its outer
// punctuation, then the v, then everything from the first - or +, leaving 0.8.9. The punctuation
// must go first, because it hides the v.
std::optional<Version> scan_version(std::string_view text) {
  constexpr std::string_view kStrip = "\"'(),:;[]";
  std::size_t i = 0;
  while (i < text.size()) {
    // Tokens split at white space; a version line holds no other kind.
    while (i < text.size() && std::string_view(" \t\n\r\v\f").find(text[i]) != std::string_view::npos) ++i;
    std::size_t start = i;
    while (i < text.size() && std::string_view(" \t\n\r\v\f").find(text[i]) == std::string_view::npos) ++i;
    std::string_view token = text.substr(start, i - start);
    // Happens only when white space ends the text; the outer loop then stops.
    if (token.empty()) continue;
    while (!token.empty() && kStrip.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    while (!token.empty() && kStrip.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    if (!token.empty() && (token.front() == 'v' || token.front() == 'V')) token.remove_prefix(1);
    token = token.substr(0, token.find_first_of("-+"));
    std::uint64_t parts[3];
    int count = 0;
    bool ok = true;
    for (std::string_view rest = token;;) {
      std::size_t dot = rest.find('.');
      std::string_view piece = rest.substr(0, dot);
      bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
      auto n = digits ? core::parse_u64(piece) : std::nullopt;
      if (!n || count == 3) {
        ok = false;
        break;
      }
      parts[count++] = *n;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // A token with fewer parts, such as 0.8, is passed over and the scan goes on.
    if (ok && count == 3) return Version{parts[0], parts[1], parts[2]};
  }
  return std::nullopt;
}

// 0.8.7 and 0.8.12 pass; 0.8.6, 0.9.0 and 1.0.0 do not. The messages quote kRequiredRange for this
// rule, so keep the two in step.
bool version_supported(const Version& v) { return v.major == 0 && v.minor == 8 && v.patch >= 7; }

// Flattens the search result into strings for display. Success fills path, source and version with
// the status "found"; failure fills the error text and uses the error code as the status. It goes
// through the search memo, so repeated calls after a success are cheap.
BinaryLookup look_up_binary(std::optional<fs::path> resource_dir, const fs::path& data_root) {
  BinaryLookup lookup;
  auto outcome = locate_runtime(runtime_locate_inputs(std::move(resource_dir), data_root));
  if (auto* found = std::get_if<LocatedRuntime>(&outcome)) {
    lookup.path = found->path;
    lookup.source = std::string(candidate_source_label(found->source));
    lookup.version = fmt::format("{}.{}.{}", found->major, found->minor, found->patch);
    lookup.status = "found";
  } else {
    const auto& e = std::get<LocateError>(outcome);
    lookup.status = std::string(locate_error_code(e));
    lookup.error = fmt_locate_error(e);
  }
  return lookup;
}

}  // namespace ostrel::brindlex
