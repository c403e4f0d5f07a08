/*
 * Keeps the pre-batch configuration files in one record on disk, so that a later run can undo a
 * batch that was cut off. `begin` encodes and writes the record, `mark_step` overwrites a
 * fixed-width number inside it, and `finish` deletes it. Recovery decodes the record, decides from
 * pid and start time whether its writer still runs, and if not puts the files back before it
 * deletes the record. A process-wide set of folders under one mutex separates a batch still
 * running in this process from one it left behind. Each step can be repeated after a kill, because
 * the record outlives the restore.
 */
#include "brindlex/config/config_batch.h"

#include "brindlex/config/config.h"
#include "brindlex/config/write_lock.h"
#include "brindlex/supervision/supervise.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::config";
// The decoder compares these bytes exactly, newline included; a record with another first line is
// not applied but set aside.
constexpr std::string_view kMagic = "ostrel-config-batch 1\n";
constexpr std::string_view kStepHead = "step ";
// A record is the configuration twice over; anything far beyond that is not ours.
constexpr std::size_t kRecordLimit = 256u << 20;
// How long a start waits for a killed batch's daemon run that is still on its way out.
constexpr auto kDyingWriterWait = std::chrono::seconds(5);
// The folder is listed again at this interval, so a full wait takes at most about 500 passes.
constexpr auto kDyingWriterPoll = std::chrono::milliseconds(10);

// Decoded names are joined to the folder and then written or unlinked, so the decoder admits just
// these two; a name containing a path fails the comparison.
bool is_batch_file_name(std::string_view name) { return name == "config.toml" || name == "config.toml.bak"; }

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Ten digits hold the largest 32-bit value (4294967295), so the line has the same length at every
// step and can be overwritten in place. Step 3 of 7 gives "0000000003 0000000007".
std::string step_field(std::uint32_t step, std::uint32_t changes) {
  return fmt::format("{:010} {:010}\n", step, changes);
}

// Dirs with a batch of this process in progress: its own record is not a leftover.
std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}
// Guarded by `active_mutex`. Entries are `dir_key` strings, so insert, lookup and erase must all
// go through that function.
std::set<std::string>& active_dirs() {
  static std::set<std::string> dirs;
  return dirs;
}
// Gives different spellings of one folder the same key by resolving links and relative parts. When
// that fails, the path is only tidied as text: "/a/./b/../c" becomes "/a/c".
std::string dir_key(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  return (ec ? dir : canonical).lexically_normal().string();
}
// Takes `active_mutex` itself, so it must not be called with that mutex held.
bool batch_active_here(const fs::path& dir) {
  std::lock_guard lock(active_mutex());
  return active_dirs().contains(dir_key(dir));
}

// Read once and kept. 0 stands for a start time that could not be read; `begin` then refuses,
// since the record could not tell this process from a later one with the same pid.
std::uint64_t own_start_time() {
  static const std::uint64_t ticks = proc_start_time(static_cast<std::uint32_t>(::getpid())).value_or(0);
  return ticks;
}

// Makes earlier renames and unlinks in the folder durable. Best effort: neither a failed open nor
// a failed fsync is reported.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The writer of a temporary file, from the first number in its name: ours
// ".config.toml.tmp-<pid>-<n>", the daemon's ".config.toml.brindlex-<pid>.tmp".
std::optional<std::uint32_t> temporary_writer(std::string_view name) {
  constexpr std::string_view prefix = ".config.toml.";
  if (!name.starts_with(prefix)) return std::nullopt;
  // Tested on the whole name, because the prefix swallows the dot of ".tmp-". The record itself
  // and its ".bad-" copies match neither form, so the cleanup leaves them.
  if (name.find(".tmp-") == std::string_view::npos && !name.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  std::size_t at = rest.find_first_of("0123456789");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = rest.find_first_not_of("0123456789", at);
  // For ".config.toml.brindlex-812.tmp" the rest is "brindlex-812.tmp", the digits span 9 to 12
  // and the writer is 812. The npos case covers a name that ends in its digits.
  return core::parse_u32(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

struct Temporary {
  fs::path path;
  std::uint32_t writer;
};

// Does not report errors: an unreadable folder gives an empty list, and an error midway ends it
// with what was found so far.
std::vector<Temporary> list_temporaries(const fs::path& dir) {
  std::vector<Temporary> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto writer = temporary_writer(name)) found.push_back({it->path(), *writer});
  }
  return found;
}

// This process is left out because it is always alive, and waiting for it would use up the whole
// deadline.
bool writer_running(std::uint32_t pid) { return pid != static_cast<std::uint32_t>(::getpid()) && pid_alive(pid); }

// A killed batch's daemon run gets its parent's death signal but may still be inside a
// write; its file must land (or not) before the batch is put back over it.
void wait_for_dying_writers(const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + kDyingWriterWait;
  for (;;) {
    bool waiting = false;
    for (const Temporary& temp : list_temporaries(dir)) waiting = waiting || writer_running(temp.writer);
    // The folder is listed afresh on each pass, since a writer's file disappears when it is
    // renamed into place. After the deadline the caller goes on even if a writer remains.
    if (!waiting || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kDyingWriterPoll);
  }
}

// Goes by pid alone, so a pid now used by another process keeps the file until a later recovery.
std::vector<std::string> remove_dead_temporaries(const fs::path& dir) {
  std::vector<std::string> removed;
  for (const Temporary& temp : list_temporaries(dir)) {
    // Our own pid is alive by definition: a temporary of ours may belong to a write in progress.
    if (temp.writer == static_cast<std::uint32_t>(::getpid()) || pid_alive(temp.writer)) continue;
    // A file that vanished in the meantime counts as removed.
    if (::unlink(temp.path.c_str()) == 0 || errno == ENOENT) removed.push_back(temp.path.filename().string());
  }
  if (!removed.empty()) sync_folder(dir);
  return removed;
}

// Returns none on success and the error text on failure. Repeating it is harmless: a missing file
// that should be missing is a success, and a rewrite uses the same bytes.
std::optional<std::string> put_back(const fs::path& dir, const BatchFile& file) {
  const fs::path path = dir / file.name;
  if (!file.bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fmt::format("删除 {} 失败：{}", display_path(path), core::os_error_text(errno));
    }
    return std::nullopt;
  }
  if (auto written = write_config_atomic(path, *file.bytes); !written) {
    return fmt::format("写回 {} 失败：{}", display_path(path), core::os_error_text(written.error().value()));
  }
  auto back = core::read_file(path);
  if (!back || *back != *file.bytes) return fmt::format("写回 {} 后读出的内容不一致", display_path(path));
  core::set_mode_nofollow(path, 0600);
  return std::nullopt;
}

}  // namespace

// After a failure the earlier files are already restored and the later ones untouched; a repeat
// starts again from the first.
std::optional<std::string> put_back_batch_files(const fs::path& dir, const std::vector<BatchFile>& files) {
  for (const BatchFile& file : files) {
    if (auto failed = put_back(dir, file)) return failed;
  }
  return std::nullopt;
}

namespace {

// Renames the record without overwriting one kept earlier. In second 1000 the first gets
// ".bad-1000", the next ".bad-1000-1", up to "-99". An empty path means failure, with the reason
// in `detail`.
fs::path keep_aside(const fs::path& record, std::string& detail) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (int n = 0; n < 100; ++n) {
    fs::path aside = record;
    aside += n == 0 ? fmt::format(".bad-{}", now.count()) : fmt::format(".bad-{}-{}", now.count(), n);
    if (::renameat2(AT_FDCWD, record.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(record.parent_path());
      return aside;
    }
    // Only a name clash is worth another number; a different error would come back for each name.
    if (errno != EEXIST) break;
  }
  detail = core::os_error_text(errno);
  return {};
}

}  // namespace

// With 7 changes, 0 is not started, 3 is change 3 of 7, 8 the migrate, 9 the status check, and 10
// or more means passed.
std::string describe_batch_step(std::uint32_t step, std::uint32_t changes) {
  if (step == 0) return fmt::format("尚未开始改动（共 {} 项）", changes);
  if (step <= changes) return fmt::format("第 {}/{} 项改动", step, changes);
  if (step == changes + 1) return fmt::format("{} 项改动之后的 config migrate", changes);
  if (step == changes + 2) return fmt::format("{} 项改动之后的 status 检查", changes);
  return fmt::format("{} 项改动已通过检查、尚未收尾", changes);
}

std::string encode_batch_record(const BatchRecord& record) {
  std::string out(kMagic);
  out += fmt::format("writer {} {}\n", record.pid, record.start_time);
  std::string body;
  for (const BatchFile& file : record.files) {
    if (file.bytes) {
      // The size in front lets the content hold any bytes, even lines that look like record lines.
      // The four bytes "a=1\n" are stored under "file config.toml 4" and followed by one extra
      // newline.
      body += fmt::format("file {} {}\n", file.name, file.bytes->size());
      body += *file.bytes;
      body += '\n';
    } else {
      body += fmt::format("none {}\n", file.name);
    }
  }
  // The step line changes in place while the batch runs, so the check leaves it out.
  const std::string check = core::sha256_hex(out + body);
  // Goes between the two hashed parts only after the hash is taken; the decoder cuts the same line
  // out again.
  out += kStepHead;
  out += step_field(record.step, record.changes);
  out += body;
  out += fmt::format("check {}\n", check);
  return out;
}

// Strict on purpose of restoring: a single deviation rejects the whole record, so no file is put
// back from a partly readable one.
std::optional<BatchRecord> decode_batch_record(std::string_view bytes) {
  BatchRecord record;
  std::string_view rest = bytes;
  // Needs the closing newline, so a record cut off within a line is rejected.
  auto take_line = [&]() -> std::optional<std::string_view> {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return line;
  };
  // Empty pieces are kept: a doubled or trailing space yields an extra word and fails the word
  // counts below.
  auto words = [](std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at <= line.size();) {
      std::size_t sp = line.find(' ', at);
      if (sp == std::string_view::npos) sp = line.size();
      out.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    return out;
  };

  if (!rest.starts_with(kMagic)) return std::nullopt;
  rest.remove_prefix(kMagic.size());
  auto writer = take_line();
  if (!writer) return std::nullopt;
  auto w = words(*writer);
  if (w.size() != 3 || w[0] != "writer") return std::nullopt;
  auto pid = core::parse_u32(w[1]);
  auto start = core::parse_u64(w[2]);
  if (!pid || !start || *pid == 0) return std::nullopt;
  record.pid = *pid;
  record.start_time = *start;
  // The bytes consumed so far, magic and writer line, are the first hashed part.
  const std::size_t head_size = bytes.size() - rest.size();

  auto step = take_line();
  if (!step) return std::nullopt;
  auto s = words(*step);
  if (s.size() != 3 || s[0] != "step") return std::nullopt;
  auto at = core::parse_u32(s[1]);
  auto of = core::parse_u32(s[2]);
  if (!at || !of) return std::nullopt;
  // The check does not cover these two numbers, so they may only feed log texts, never decide what
  // is restored.
  record.step = *at;
  record.changes = *of;
  const std::size_t body_start = bytes.size() - rest.size();

  std::set<std::string, std::less<>> seen;
  for (;;) {
    // Taken before the line is read, so that the check line stays out of its own hash.
    const std::size_t body_end = bytes.size() - rest.size();
    auto line = take_line();
    if (!line) return std::nullopt;
    auto f = words(*line);
    if (f.size() == 2 && f[0] == "check") {
      // The check must be the last line and follow at least one file.
      if (!rest.empty() || record.files.empty()) return std::nullopt;
      std::string covered(bytes.substr(0, head_size));
      covered += bytes.substr(body_start, body_end - body_start);
      if (core::sha256_hex(covered) != f[1]) return std::nullopt;
      return record;
    }
    // `insert` reports a name already seen, so a file listed twice rejects the record.
    if (f.size() < 2 || !is_batch_file_name(f[1]) || !seen.insert(std::string(f[1])).second) return std::nullopt;
    BatchFile file{std::string(f[1]), std::nullopt};
    if (f[0] == "none" && f.size() == 2) {
      record.files.push_back(std::move(file));
      continue;
    }
    if (f[0] != "file" || f.size() != 3) return std::nullopt;
    auto size = core::parse_u64(f[2]);
    // The strict bound comes first: it keeps the index in range and leaves room for the newline.
    // Size 4 needs at least 5 remaining bytes.
    if (!size || *size >= rest.size() || rest[*size] != '\n') return std::nullopt;
    file.bytes = std::string(rest.substr(0, *size));
    rest.remove_prefix(*size + 1);
    record.files.push_back(std::move(file));
  }
}

// Takes over the mark that `begin` has already put in `active_dirs`; `leave` gives it back.
BatchJournal::BatchJournal(fs::path dir, std::size_t step_offset)
    : dir_(std::move(dir)), step_offset_(step_offset), active_(true) {}

// The source turns inactive, so only one object removes the folder's mark.
BatchJournal::BatchJournal(BatchJournal&& other) noexcept
    : dir_(std::move(other.dir_)), step_offset_(other.step_offset_), active_(std::exchange(other.active_, false)) {}

BatchJournal& BatchJournal::operator=(BatchJournal&& other) noexcept {
  if (this != &other) {
    // Has to run before `dir_` is replaced, or the mark of the batch held so far would stay.
    leave();
    dir_ = std::move(other.dir_);
    step_offset_ = other.step_offset_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

BatchJournal::~BatchJournal() { leave(); }

void BatchJournal::leave() {
  if (!active_) return;
  // The record stays: a batch that ended without a verdict is put back by the next one.
  std::lock_guard lock(active_mutex());
  active_dirs().erase(dir_key(dir_));
  active_ = false;
}

std::expected<BatchJournal, std::error_code> BatchJournal::begin(const fs::path& dir, std::vector<BatchFile> files,
                                                                 std::uint32_t changes) {
  BatchRecord record;
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.start_time = own_start_time();
  if (record.start_time == 0) return std::unexpected(errno_code(ESRCH));
  record.changes = changes;
  record.files = std::move(files);
  const std::string bytes = encode_batch_record(record);
  // The first match is the real step line, as only the magic and writer lines precede it and file
  // contents follow. With "writer 812 5000" the newline is at 37, so the digits start at 37 + 1 +
  // 5 = 43.
  const std::size_t step_offset = bytes.find("\nstep ") + 1 + kStepHead.size();

  // Marked before the write, so that no recovery of this process takes the new record
  // for a leftover.
  {
    std::lock_guard lock(active_mutex());
    active_dirs().insert(dir_key(dir));
  }
  // Built before the write, so that leaving early on a failed write runs the destructor and clears
  // the mark.
  BatchJournal journal(dir, step_offset);
  // Named like the other temporaries of the folder, so that a start finds it after a kill.
  static std::atomic<std::uint64_t> seq{0};
  const fs::path temp = dir / fmt::format("{}.tmp-{}-{}", kBatchRecordName, ::getpid(), seq.fetch_add(1));
  OSTREL_CHECK(write_config_atomic(dir / kBatchRecordName, bytes, temp));
  return journal;
}

void BatchJournal::mark_step(std::uint32_t step) {
  if (!active_) return;
  const fs::path path = dir_ / kBatchRecordName;
  // Without O_CREAT a record that is gone is not created anew, and O_NOFOLLOW refuses a symbolic
  // link in its place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // Must keep the width used in `step_field`; the number of changes after it stays as written.
  const std::string field = fmt::format("{:010}", step);
  (void)::pwrite(fd, field.data(), field.size(), static_cast<off_t>(step_offset_));
  ::close(fd);
}

// An inactive journal or a record already gone is a success. On a failed unlink the mark is
// dropped all the same, so the remaining record counts as a leftover and the next recovery would
// put it back.
std::expected<void, std::error_code> BatchJournal::finish() {
  if (!active_) return {};
  const fs::path path = dir_ / kBatchRecordName;
  std::error_code failed;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) failed = errno_code(errno);
  sync_folder(dir_);
  leave();
  if (failed) return std::unexpected(failed);
  return {};
}

BatchRecovery recover_interrupted_batch(const fs::path& dir) {
  using Outcome = BatchRecovery::Outcome;
  BatchRecovery result;
  const fs::path path = dir / kBatchRecordName;

  // Every return below goes through here, so dead temporaries are cleared whatever became of the
  // record.
  auto finish = [&]() -> BatchRecovery {
    result.removed_temporaries = remove_dead_temporaries(dir);
    if (!result.removed_temporaries.empty()) {
      log::info(kLog, "config: 清理了中断写入留下的临时文件 {}", core::debug_list(result.removed_temporaries));
    }
    return result;
  };
  // An unreadable record leaves the configuration files as they are. Moving it away keeps it for
  // inspection and stops the next start from meeting it again.
  auto set_aside = [&](std::string_view why) {
    std::string detail;
    result.kept_as = keep_aside(path, detail);
    if (result.kept_as.empty()) {
      result.outcome = Outcome::KeepAsideFailed;
      result.detail = fmt::format("{}；移开也失败：{}", why, detail);
      log::error(kLog, "config: 配置批次快照 {} 无法读取（{}），未套用", display_path(path), result.detail);
    } else {
      result.outcome = Outcome::KeptAside;
      log::warn(kLog, "config: 配置批次快照 {} 无法读取（{}），未套用，已移到 {}", display_path(path), why,
                display_path(result.kept_as));
    }
  };

  struct stat st{};
  // `lstat` looks at the entry itself, so a symbolic link fails the regular-file test instead of
  // being followed. With no record the outcome stays Nothing.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) set_aside(core::os_error_text(errno));
    return finish();
  }
  if (!S_ISREG(st.st_mode)) {
    set_aside("不是普通文件");
    return finish();
  }
  auto bytes = core::read_file(path, kRecordLimit);
  if (!bytes) {
    set_aside(core::os_error_text(bytes.error().value()));
    return finish();
  }
  auto record = decode_batch_record(*bytes);
  if (!record) {
    set_aside(bytes->size() > kRecordLimit ? "文件过大" : "内容不完整或已损坏");
    return finish();
  }

  // A record of this process outlives its batch only when that batch's restore failed:
  // it is put back as soon as no batch of ours runs on the folder.
  const bool ours = record->pid == static_cast<std::uint32_t>(::getpid()) && record->start_time == own_start_time();
  // A live pid is not enough, since pids are reused: a record of 812 started at 5000 is a leftover
  // if 812 now started at 9000. An unreadable start time also counts as gone. For this process the
  // set of active folders decides.
  const bool writer_alive =
      ours ? batch_active_here(dir) : pid_alive(record->pid) && proc_start_time(record->pid) == record->start_time;
  if (writer_alive) {
    log::info(kLog, "config: 配置批次快照 {} 属于仍在运行的 pid {}，不动它", display_path(path), record->pid);
    result.outcome = Outcome::LeftAlone;
    result.record = std::move(record);
    return finish();
  }

  wait_for_dying_writers(dir);
  if (auto failed = put_back_batch_files(dir, record->files)) {
    result.outcome = Outcome::RestoreFailed;
    result.detail = *failed;
    log::error(kLog, "config: 中断的配置批次（pid {}，停在{}）恢复失败：{}；快照保留在 {}", record->pid,
               describe_batch_step(record->step, record->changes), *failed, display_path(path));
    result.record = std::move(record);
    return finish();
  }
  // Deleted only after the files are back: a kill in between just repeats the restore. A failed
  // delete is logged, and the outcome is still Restored.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::warn(kLog, "config: 删除已恢复的配置批次快照 {} 失败：{}", display_path(path), core::os_error_text(errno));
  }
  sync_folder(dir);
  log::warn(kLog, "config: 上次的配置批次被中断（pid {}，停在{}），已把 config.toml 恢复为批次前的内容（{}）",
            record->pid, describe_batch_step(record->step, record->changes), display_path(dir / "config.toml"));
  result.outcome = Outcome::Restored;
  result.record = std::move(record);
  return finish();
}

// The lock lives until the function returns and so covers the whole recovery. Without it nothing
// is touched, and the result reads Nothing, the same as when no record exists.
BatchRecovery recover_config_at_start(const fs::path& dir) {
  auto lock = acquire_write_lock(dir);
  if (!lock) {
    log::warn(kLog, "config: 启动时检查中断的配置批次未能加锁，跳过：{}",
              lock.error().kind == WriteLockError::Kind::Timeout ? "配置正在被占用" : lock.error().text);
    return {};
  }
  return recover_interrupted_batch(dir);
}

}  // namespace ostrel::brindlex
