#pragma once
// The program's log facility. Every enabled event becomes one line, written at once to
// standard output and, through a bounded queue and a writer thread, to the day's file
// logs/ostrelai.log.YYYY-MM-DD (0600). Both copies pass through redact_secrets.
//
// Line: "<UTC+8 stamp> <LEVEL> <target>: <message> name=value …". The program opens no
// spans, so lines never carry a span context.
//
// Colour: on in both outputs unless NO_COLOR is set and not empty.
//
// Filter: WARN and ERROR from every target; INFO and above from targets beginning
// "ostrelai". Extra directives come from the environment variable OSTRELAI_LOG,
// comma-separated, each "level", "target=level" or a bare "target" (= every level);
// levels are trace, debug, info, warn, error and off. The directive with the longest
// target that prefixes the event's target decides. The built-in "warn" and
// "ostrelai=info" are added after the environment's and replace directives for the same
// targets, so to see the program's DEBUG lines name a longer target, e.g.
// OSTRELAI_LOG=ostrelai_lib=debug or OSTRELAI_LOG=ostrelai_lib::brindlex=trace.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/time.h"

namespace ostrel::app {

inline constexpr const char* kLogFilterEnv = "OSTRELAI_LOG";
inline constexpr std::size_t kLogQueueCapacity = 128'000;
inline constexpr int kLogKeepDays = 7;

// Sets the facility up for `<data root>/logs` and standard output, once per process:
// private folder, pruning, writer thread, panic hook, filter, installation. Throws
// (start-up then ends through the panic path) when the writer thread cannot start or
// a sink is already installed ("failed to set global default subscriber").
void init_logging();
// The same for a given log folder and standard-output descriptor.
void init_logging_at(const std::filesystem::path& log_dir, int stdout_fd);

// Deletes regular files (never folders or links) named "ostrelai.log…", "brindlex.log…",
// "panic.log…" or "frontend-timing.log…" last modified more than seven days before `now`;
// the page's error logs and dm-link.log are never deleted. Returns how many were deleted.
std::size_t prune_old_logs(const std::filesystem::path& folder, core::SystemTime now);

// "2026-12-18T09:15:02.481+08:00" (UTC plus eight hours), or "<unknown time>".
std::string format_log_timestamp(core::SystemTime now);
// One complete line with its line feed. The message and each "name=value" are redacted
// before colour is added, so styling can never split a secret from its field name.
std::string format_log_line(const log::Event& event, core::SystemTime now, bool color);
// Colour unless NO_COLOR is set to a non-empty value.
bool color_from_env();

class LogFilter {
 public:
  // The environment's directives (malformed ones skipped with a notice on standard
  // error), then "warn" and "ostrelai=info".
  static LogFilter standard(std::string_view env_directives);
  static LogFilter from_env();

  // One directive; false when it does not parse. A later directive for the same target
  // replaces the earlier one.
  bool add(std::string_view directive);
  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty = every target
    int min_level;       // a log::Level as int; 5 = off
  };
  std::vector<Directive> directives_;
};

// The daily file sink. Lines are redacted here; text without a final line feed waits
// for the rest of its line.
class DailyLog {
 public:
  // The local date "%Y-%m-%d" of now; replaceable so tests can cross midnight.
  using DateFn = std::function<std::string()>;

  explicit DailyLog(std::filesystem::path dir, std::string prefix = "ostrelai.log", DateFn today = {});
  ~DailyLog();
  DailyLog(const DailyLog&) = delete;
  DailyLog& operator=(const DailyLog&) = delete;

  // Always reports the whole length as accepted; lines without a file are dropped.
  std::size_t write(std::string_view bytes);
  void flush();
  // Opens today's file when needed (closing yesterday's); its path, or none.
  std::optional<std::filesystem::path> current_file();

 private:
  int current_fd_locked();
  void append_line_locked(int fd, std::string_view line);
  // All the lines in one write; when that fails, line by line, so that what fits is whole.
  void append_lines_locked(int fd, const std::vector<std::string>& lines);

  std::filesystem::path dir_;
  std::string prefix_;
  DateFn today_;
  std::mutex mutex_;
  std::string open_date_;
  std::filesystem::path open_path_;
  int fd_ = -1;
  std::string pending_;
  bool failing_ = false;  // the last line could not be written
};

struct LogOptions {
  std::filesystem::path log_dir;
  int stdout_fd = 1;
  bool color = color_from_env();
  LogFilter filter = LogFilter::from_env();
  std::size_t queue_capacity = kLogQueueCapacity;
  DailyLog::DateFn today;    // empty = the local date
  bool start_writer = true;  // tests hold the writer back to fill the queue
};

// Filter plus the two outputs: what init_logging installs as the process-wide sink.
class LogFacility final : public log::Sink {
 public:
  explicit LogFacility(LogOptions options);  // throws std::system_error when the thread cannot start
  ~LogFacility() override;                   // shutdown()

  bool enabled(log::Level level, std::string_view target) const override;
  // Formats once; the standard-output copy is redacted and written on this thread, the
  // file copy is queued without waiting (dropped, and counted, when the queue is full).
  void write(const log::Event& event) override;

  void start_writer();
  // Queues a shutdown item (waiting at most 100 ms for room) and waits at most 1 s for
  // the writer to flush and end.
  void shutdown();
  std::uint64_t dropped_lines() const;

 private:
  struct Shared;
  LogOptions options_;
  std::shared_ptr<Shared> shared_;
};

// Installs the terminate handler and the fatal-signal handlers (SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL): each writes a panic report and ends the process with 101.
// panic.log goes to `log_dir`.
void install_panic_hook(const std::filesystem::path& log_dir);
// "PANIC: <description> Backtrace: <frames>", redacted, to standard error, the recent-log
// ring (source "panic") and panic.log (created 0600) as "[<local time>] <text>". Returns.
void write_panic_report(std::string_view description);

// The page's own error report, appended to logs/frontend.<local date>.log and copied to
// the recent-log ring. CR and LF of the message are escaped so a report is one head
// line; stacks give at most 60 lines each; one entry is at most 64 KiB.
inline constexpr std::size_t kFrontendEntryCap = 64 * 1024;
void log_frontend_error(std::string_view message, std::optional<std::string_view> stack,
                        std::optional<std::string_view> component_stack,
                        core::SystemTime now = std::chrono::system_clock::now());
// The page's timing line (view switches, incoming messages, playback), appended as
// "<the daily log's time stamp> <line>" to logs/frontend-timing.log.<local date>, which is pruned like the
// daily logs; never copied to the recent-log ring, which keeps the last errors.
void log_frontend_timing(std::string_view line, core::SystemTime now = std::chrono::system_clock::now());
// One line in logs/dm-link.log: "<local time> [dm-link] outcome=… bot=… dm=…[ detail=…]".
void append_dm_link_log(std::string_view outcome, std::optional<std::string_view> bot_id,
                        std::optional<std::string_view> dm_id, std::optional<std::string_view> detail,
                        core::SystemTime now = std::chrono::system_clock::now());

}  // namespace ostrel::app
