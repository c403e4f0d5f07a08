#pragma once
// The durable side of a configuration batch. Before its first change a batch writes the
// pre-batch bytes of every file it rewrites (config.toml, config.toml.bak) to
// "<dir>/.config.toml.batch", together with the writer's pid and that pid's start time;
// the record goes once the batch has passed its checks or has been restored in memory.
// A record left by a writer that is gone marks a batch a kill interrupted: it is put back
// before anything else reads the configuration (at the daemon's start and before every
// later batch), together with the temporary files killed writes leave.
//
// Everything here blocks on the disk. Only one batch of the folder runs at a time: the
// callers hold the folder's write lock (recover_config_at_start takes it itself).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::brindlex {

inline constexpr std::string_view kBatchRecordName = ".config.toml.batch";

// One file of the batch as it was before: its bytes, or none when it did not exist.
struct BatchFile {
  std::string name;  // "config.toml" or "config.toml.bak", inside the configuration folder
  std::optional<std::string> bytes;
};

struct BatchRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, /proc/<pid>/stat
  std::uint32_t step = 0;        // 0 before the first change, k while change k runs, then
  std::uint32_t changes = 0;     // changes + 1 (migrate), + 2 (status), + 3 (checks passed)
  std::vector<BatchFile> files;
};

// The record's bytes, and their reading back; none for anything but a whole, intact record
// naming only the files a batch may rewrite.
std::string encode_batch_record(const BatchRecord& record);
std::optional<BatchRecord> decode_batch_record(std::string_view bytes);

// The record of one batch in progress. Destroying it leaves the file in place: only
// `finish` removes it, so a batch that ends without a verdict stays recoverable.
class BatchJournal {
 public:
  // Writes the record durably (temporary name, 0600, fsync, rename, fsync of the folder)
  // with this process as the writer and the batch at step 0.
  static std::expected<BatchJournal, std::error_code> begin(const std::filesystem::path& dir,
                                                            std::vector<BatchFile> files, std::uint32_t changes);
  BatchJournal(BatchJournal&&) noexcept;
  BatchJournal& operator=(BatchJournal&&) noexcept;
  BatchJournal(const BatchJournal&) = delete;
  BatchJournal& operator=(const BatchJournal&) = delete;
  ~BatchJournal();

  // Records how far the batch got. Only what the start-up log says depends on it, so it
  // is written in place and not flushed.
  void mark_step(std::uint32_t step);
  // The batch has its verdict: the record goes, and the folder is flushed.
  std::expected<void, std::error_code> finish();

 private:
  BatchJournal(std::filesystem::path dir, std::size_t step_offset);
  void leave();
  std::filesystem::path dir_;
  std::size_t step_offset_ = 0;
  bool active_ = false;
};

// Writes each file back as it was (atomically, read back, 0600) or removes it when it did
// not exist; the first failure, as a text, stops it.
std::optional<std::string> put_back_batch_files(const std::filesystem::path& dir, const std::vector<BatchFile>& files);

struct BatchRecovery {
  enum class Outcome {
    Nothing,        // no record
    Restored,       // a gone writer's record was put back and removed
    KeptAside,      // the record could not be read: renamed to ".config.toml.batch.bad-<time>"
    LeftAlone,      // its writer still runs (another process, or a batch of ours in progress)
    RestoreFailed,  // putting it back failed; the record stays for the next attempt
    KeepAsideFailed,
  };
  Outcome outcome = Outcome::Nothing;
  std::optional<BatchRecord> record;  // Restored, LeftAlone, RestoreFailed
  std::filesystem::path kept_as;      // KeptAside
  std::string detail;                 // RestoreFailed, KeepAsideFailed: what went wrong
  std::vector<std::string> removed_temporaries;
};

// Puts back a batch a kill interrupted and removes the temporary files of writers that are
// gone (".config.toml.*tmp*": ours, the backup's, the record's and the daemon's). Logs the
// restore once at warn with the step the batch had reached. The caller holds the lock.
BatchRecovery recover_interrupted_batch(const std::filesystem::path& dir);

// The daemon's start: the same under the folder's write lock, before anything reads the
// configuration. Failures are logged, never fatal to the start.
BatchRecovery recover_config_at_start(const std::filesystem::path& dir);

// What the log says of a batch's step, e.g. "第 3/7 项改动（共 7 项）".
std::string describe_batch_step(std::uint32_t step, std::uint32_t changes);

}  // namespace ostrel::brindlex
