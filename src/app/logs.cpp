#include "logs.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bootstrap.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/recent_log.h"
#include "core/redact.h"
#include "core/text.h"

namespace ostrel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::logs";

// Seconds east of UTC for the panic report's time stamp: a signal handler cannot ask the
// time zone, so the log writer notes it as it goes.
std::atomic<long> g_utc_offset{0};

void note_utc_offset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) != nullptr) g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

int write_all(int fd, std::string_view bytes) { return core::write_all_fd(fd, bytes); }

void print_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

// Appends one entry to a private file (created 0600); 0 or the errno. An entry that did
// not fit whole is cut off again, so the next one starts on a line of its own. Only
// calls that are safe in a signal handler: the panic report comes through here.
int append_private(const char* file, std::string_view bytes) {
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat st{};
  const bool sized = ::fstat(fd, &st) == 0;
  int err = write_all(fd, bytes);
  if (err != 0 && sized) (void)!::ftruncate(fd, st.st_size);
  ::close(fd);
  return err;
}

}  // namespace

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return " INFO";
    case log::Level::Warn: return " WARN";
    case log::Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_style(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

std::string format_log_timestamp(core::SystemTime now) { return core::log_timestamp(now); }

bool color_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

std::string format_log_line(const log::Event& event, core::SystemTime now, bool color) {
  std::string out;
  auto styled = [&](std::string_view style, std::string_view text) {
    if (color) out.append(style);
    out.append(text);
    if (color) out.append(kReset);
  };
  styled(kDim, format_log_timestamp(now));
  out += ' ';
  styled(level_style(event.level), level_text(event.level));
  out += ' ';
  styled(kDim, fmt::format("{}:", event.target));
  out += ' ';

  bool first = true;
  if (!event.message.empty()) {
    out += core::redact_secrets(event.message);
    first = false;
  }
  for (const auto& field : event.fields) {
    if (field.name.starts_with("log.")) continue;
    if (!first) out += ' ';
    first = false;
    std::string value = field.kind == log::Field::Kind::Text ? core::quote_debug(field.value) : field.value;
    // The field name is what marks a value as a credential, so name and value are
    // redacted together, before any colour code could come between them.
    std::string unit = core::redact_secrets(field.name + "=" + value);
    std::string_view name = field.name;
    if (color && unit.size() > name.size() && unit.starts_with(name) && unit[name.size()] == '=') {
      styled(kItalic, name);
      styled(kDim, "=");
      out.append(std::string_view(unit).substr(name.size() + 1));
    } else {
      out += unit;
    }
  }
  out += '\n';
  return out;
}

namespace {

constexpr int kOff = 5;

std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower == "trace") return static_cast<int>(log::Level::Trace);
  if (lower == "debug") return static_cast<int>(log::Level::Debug);
  if (lower == "info") return static_cast<int>(log::Level::Info);
  if (lower == "warn") return static_cast<int>(log::Level::Warn);
  if (lower == "error") return static_cast<int>(log::Level::Error);
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') return false;
  }
  return true;
}

}  // namespace

bool LogFilter::add(std::string_view directive) {
  directive = core::trim(directive);
  if (directive.empty()) return false;
  std::string target;
  int level = static_cast<int>(log::Level::Trace);
  std::size_t eq = directive.find('=');
  if (eq == std::string_view::npos) {
    if (auto l = parse_level(directive)) {
      level = *l;
    } else {
      if (!valid_target(directive)) return false;
      target = std::string(directive);
    }
  } else {
    auto l = parse_level(core::trim(directive.substr(eq + 1)));
    std::string_view name = core::trim(directive.substr(0, eq));
    if (!l || !valid_target(name)) return false;
    target = std::string(name);
    level = *l;
  }
  for (auto& d : directives_) {
    if (d.target == target) {
      d.min_level = level;
      return true;
    }
  }
  directives_.push_back({std::move(target), level});
  return true;
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  return best != nullptr && static_cast<int>(level) >= best->min_level;
}

LogFilter LogFilter::standard(std::string_view env_directives) {
  LogFilter filter;
  while (true) {
    std::size_t comma = env_directives.find(',');
    std::string_view entry = core::trim(env_directives.substr(0, comma));
    if (!entry.empty() && !filter.add(entry)) {
      print_stderr(fmt::format("logs: 忽略无法解析的日志过滤指令 \"{}\"（{}）\n", entry, kLogFilterEnv));
    }
    if (comma == std::string_view::npos) break;
    env_directives.remove_prefix(comma + 1);
  }
  filter.add("warn");
  filter.add("ostrelai=info");
  return filter;
}

LogFilter LogFilter::from_env() {
  const char* v = std::getenv(kLogFilterEnv);
  return standard(v == nullptr ? "" : v);
}

DailyLog::DailyLog(fs::path dir, std::string prefix, DateFn today)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), today_(std::move(today)) {
  if (!today_) today_ = [] { return core::local_date(std::chrono::system_clock::now()); };
}

DailyLog::~DailyLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t DailyLog::write(std::string_view bytes) {
  std::string text = core::utf8_lossy(bytes);
  std::lock_guard lock(mutex_);
  pending_ += text;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(core::redact_secrets(std::string_view(pending_).substr(start, nl + 1 - start)));
  }
  pending_.erase(0, start);
  if (lines.empty()) return bytes.size();
  int fd = current_fd_locked();
  if (fd >= 0) append_lines_locked(fd, lines);
  return bytes.size();
}

void DailyLog::flush() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return;
  std::string text = core::redact_secrets(pending_);
  pending_.clear();
  int fd = current_fd_locked();
  if (fd >= 0) append_line_locked(fd, text);
}

void DailyLog::append_line_locked(int fd, std::string_view line) {
  // A line that did not fit whole is taken back: the next one must not be glued onto half
  // a record once space is back.
  struct stat st{};
  const bool sized = ::fstat(fd, &st) == 0;
  int err = write_all(fd, line);
  if (err == 0) {
    failing_ = false;
    return;
  }
  if (sized) (void)!::ftruncate(fd, st.st_size);
  // Once per outage: a full disk would otherwise repeat this for every line.
  if (!failing_) print_stderr(fmt::format("DailyLog: 写日志失败: {}\n", core::os_error_text(err)));
  failing_ = true;
}

void DailyLog::append_lines_locked(int fd, const std::vector<std::string>& lines) {
  if (lines.size() == 1) return append_line_locked(fd, lines.front());
  std::string all;
  for (const auto& line : lines) all += line;
  struct stat st{};
  const bool sized = ::fstat(fd, &st) == 0;
  if (write_all(fd, all) == 0) {
    failing_ = false;
    return;
  }
  if (sized) (void)!::ftruncate(fd, st.st_size);
  for (const auto& line : lines) append_line_locked(fd, line);
}

std::optional<fs::path> DailyLog::current_file() {
  std::lock_guard lock(mutex_);
  if (current_fd_locked() < 0) return std::nullopt;
  return open_path_;
}

int DailyLog::current_fd_locked() {
  std::string today = today_();
  if (today == open_date_ && fd_ >= 0) return fd_;
  std::error_code ec;
  bool made = fs::create_directories(dir_, ec);
  if (ec) {
    print_stderr(fmt::format("DailyLog: 创建日志目录失败 {}: {}\n", dir_.string(), core::os_error_text(ec.value())));
    return -1;
  }
  // A log folder removed while running comes back private.
  if (made) core::set_mode_nofollow(dir_, 0700);
  fs::path path = dir_ / (prefix_ + "." + today);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    print_stderr(fmt::format("DailyLog: 打开日志失败 {}: {}\n", path.string(), core::os_error_text(errno)));
    return -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  open_date_ = std::move(today);
  open_path_ = std::move(path);
  return fd_;
}

struct LogFacility::Shared {
  struct Item {
    std::string line;
    bool stop = false;
  };

  explicit Shared(const LogOptions& o) : daily(o.log_dir, "ostrelai.log", o.today), capacity(o.queue_capacity) {}

  // Never waits: a full queue drops the line from the file only.
  void push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (items.size() >= capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      items.push_back({std::move(line), false});
    }
    ready.notify_one();
  }

  // Writes every burst back to back and flushes once the queue is empty.
  static void run(std::shared_ptr<Shared> self) {
    ::pthread_setname_np(::pthread_self(), "ostrel-log");
    std::deque<Item> batch;
    for (;;) {
      {
        std::unique_lock lock(self->mutex);
        self->ready.wait(lock, [&] { return !self->items.empty(); });
        batch.swap(self->items);
      }
      self->room.notify_all();
      for (;;) {
        // A burst goes to the file in one write, not a write per line: the bounded flush at
        // exit must get through a full queue on a busy machine.
        std::string burst;
        bool stop = false;
        for (auto& item : batch) {
          if (item.stop) {
            stop = true;
            break;
          }
          burst += item.line;
        }
        note_utc_offset();
        try {
          self->daily.write(burst);
        } catch (...) {
          // A burst that cannot be handled (out of memory) must not end the writer.
        }
        if (stop) {
          self->finish();
          return;
        }
        batch.clear();
        {
          std::lock_guard lock(self->mutex);
          if (self->items.empty()) break;
          batch.swap(self->items);
        }
        self->room.notify_all();
      }
      try {
        self->daily.flush();
      } catch (...) {
      }
    }
  }

  void finish() {
    try {
      daily.flush();
    } catch (...) {
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
  }

  DailyLog daily;
  std::size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::condition_variable finished;
  std::deque<Item> items;
  bool done = false;
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;
};

LogFacility::LogFacility(LogOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>(options_)) {
  if (options_.start_writer) start_writer();
}

LogFacility::~LogFacility() { shutdown(); }

void LogFacility::start_writer() {
  if (shared_->thread.joinable()) return;
  shared_->thread = std::thread(&Shared::run, shared_);
}

void LogFacility::shutdown() {
  Shared& s = *shared_;
  if (!s.thread.joinable()) return;
  {
    std::unique_lock lock(s.mutex);
    if (!s.room.wait_for(lock, 100ms, [&] { return s.items.size() < s.capacity; })) {
      lock.unlock();
      s.thread.detach();  // the thread keeps its own reference to the shared state
      return;
    }
    s.items.push_back({{}, true});
  }
  s.ready.notify_one();
  std::unique_lock lock(s.mutex);
  bool done = s.finished.wait_for(lock, 1s, [&] { return s.done; });
  lock.unlock();
  if (done)
    s.thread.join();
  else
    s.thread.detach();
}

std::uint64_t LogFacility::dropped_lines() const { return shared_->dropped.load(std::memory_order_relaxed); }

bool LogFacility::enabled(log::Level level, std::string_view target) const {
  return options_.filter.enabled(level, target);
}

void LogFacility::write(const log::Event& event) {
  std::string line = format_log_line(event, std::chrono::system_clock::now(), options_.color);
  write_all(options_.stdout_fd, core::redact_secrets(line));
  shared_->push(std::move(line));
}

namespace {

// The page's error logs and dm-link.log are not among them: they stay until the user
// deletes them. The page's timing lines come with every message, so they age like the
// daily logs.
constexpr std::string_view kPrunedPrefixes[] = {"ostrelai.log", "brindlex.log", "panic.log", "frontend-timing.log"};
constexpr auto kKeep = std::chrono::seconds(kLogKeepDays * 24 * 3600);

}  // namespace

std::size_t prune_old_logs(const fs::path& folder, core::SystemTime now) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t deleted = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!core::is_valid_utf8(name)) continue;
    bool named = false;
    for (auto prefix : kPrunedPrefixes) named = named || name.starts_with(prefix);
    if (!named) continue;
    fs::path path = folder / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = core::SystemTime(std::chrono::duration_cast<core::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) continue;
    if (now - mtime > kKeep && ::unlink(path.c_str()) == 0) ++deleted;
  }
  ::closedir(dir);
  return deleted;
}

void init_logging() { init_logging_at(core::data_root() / "logs", STDOUT_FILENO); }

namespace {
LogFacility* g_installed = nullptr;

// The exit sequence's own last lines (its elapsed time among them) would otherwise be
// lost in the queue; give the writer its bounded moment to put them in the file.
void flush_installed_at_exit() {
  if (g_installed != nullptr) g_installed->shutdown();
}
}  // namespace

void init_logging_at(const fs::path& log_dir, int stdout_fd) {
  ensure_private_dir(log_dir);
  std::size_t pruned = prune_old_logs(log_dir, std::chrono::system_clock::now());
  LogOptions options;
  options.log_dir = log_dir;
  options.stdout_fd = stdout_fd;
  // Lives until the process ends; at exit the queued lines get a bounded flush.
  auto* facility = new LogFacility(std::move(options));
  install_panic_hook(log_dir);
  if (!log::install_sink(std::shared_ptr<log::Sink>(facility, [](log::Sink*) {}))) {
    throw std::runtime_error("failed to set global default subscriber");
  }
  g_installed = facility;
  std::atexit(flush_installed_at_exit);
  std::at_quick_exit(flush_installed_at_exit);
  if (pruned > 0) log::info(kTarget, "logs: 清理过期日志 {} 个（保留 {} 天）", pruned, kLogKeepDays);
}

namespace {

std::string g_panic_log;  // set before the handlers are installed, read-only after
std::atomic<pid_t> g_panicking{0};
alignas(16) char g_alt_stack[256 * 1024];  // room for the report after a stack overflow

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : name;
  std::free(d);
  return out;
}

// "binary(_ZN3foo3barEv+0x1a) [0x…]" with the symbol demangled.
std::string demangle_frame(std::string_view frame) {
  std::size_t open = frame.find('(');
  std::size_t plus = open == std::string_view::npos ? open : frame.find('+', open);
  if (plus == std::string_view::npos || plus == open + 1) return std::string(frame);
  std::string symbol(frame.substr(open + 1, plus - open - 1));
  return fmt::format("{}{}{}", frame.substr(0, open + 1), demangle(symbol.c_str()), frame.substr(plus));
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string frame = symbols != nullptr ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]);
    fmt::format_to(std::back_inserter(out), "\n{:>4}: {}", i, frame);
  }
  std::free(static_cast<void*>(symbols));  // one block: backtrace_symbols allocates the array and its texts together
  return out;
}

// A report built in a signal handler: a fault may come from inside the allocator or
// while a lock is held, so this text never allocates, locks or formats through a library.
class SignalText {
 public:
  SignalText& add(std::string_view s) {
    std::size_t n = std::min(s.size(), sizeof buf_ - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    return *this;
  }
  SignalText& add(std::uintmax_t v, int width = 0, char fill = ' ') {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) add(std::string_view(&fill, 1));
    while (n > 0) add(std::string_view(&digits[--n], 1));
    return *this;
  }
  SignalText& add_hex(std::uintptr_t v) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    add("0x");
    while (n > 0) add(std::string_view(&digits[--n], 1));
    return *this;
  }
  std::string_view view() const { return {buf_, len_}; }
  void clear() { len_ = 0; }

 private:
  char buf_[32 * 1024];
  std::size_t len_ = 0;
};

SignalText g_signal_text;  // only the one thread that won enter_panic() writes here
SignalText g_signal_frames;

// "[YYYY-MM-DD HH:MM:SS] " in local time, from the offset noted outside the handler.
void add_local_stamp(SignalText& out) {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset.load(std::memory_order_relaxed);
  long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long long secs = local - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  out.add("[").add(static_cast<unsigned>(static_cast<int>(ymd.year())), 4, '0').add("-");
  out.add(static_cast<unsigned>(ymd.month()), 2, '0').add("-").add(static_cast<unsigned>(ymd.day()), 2, '0');
  out.add(" ").add(static_cast<std::uintmax_t>(secs / 3600), 2, '0').add(":");
  out.add(static_cast<std::uintmax_t>(secs / 60 % 60), 2, '0').add(":");
  out.add(static_cast<std::uintmax_t>(secs % 60), 2, '0').add("] ");
}

// The frames as "\n   3: binary(symbol+0x1a) [0x…]". backtrace_symbols_fd writes them without
// allocating; a pipe brings them back into the report. Names stay mangled here.
void add_signal_backtrace(SignalText& out) {
  void* frames[64];
  int n = ::backtrace(frames, 64);  // the unwinder was loaded when the hook was installed
  int fds[2];
  g_signal_frames.clear();
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    ::backtrace_symbols_fd(frames, n, fds[1]);
    ::close(fds[1]);
    char chunk[4096];
    for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) g_signal_frames.add({chunk, std::size_t(got)});
    ::close(fds[0]);
  }
  std::string_view text = g_signal_frames.view();
  for (int i = 0; i < n; ++i) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    out.add("\n").add(static_cast<std::uintmax_t>(i), 4).add(": ");
    if (line.empty())
      out.add_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    else
      out.add(line);
  }
}

// One report per process. A fault inside the report itself ends the process at once;
// another thread faulting meanwhile waits for the first report to end the process.
void enter_panic() {
  pid_t self = ::gettid();
  pid_t expected = 0;
  if (g_panicking.compare_exchange_strong(expected, self)) return;
  if (expected == self) ::_exit(101);
  for (;;) ::pause();
}

// The report after std::terminate takes locks (allocator, ring); should one be held by
// the dying thread, the process still ends with 101.
void arm_watchdog() {
  struct sigaction sa{};
  sa.sa_handler = [](int) { ::_exit(101); };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(5);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

// Which thread died: a report from one of a dozen pools is useless without it.
void add_thread_label(SignalText& out) {
  char name[32] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
  out.add(" in thread '").add(name[0] != '\0' ? name : "?").add("' (tid ");
  out.add(static_cast<std::uintmax_t>(::gettid())).add(")");
}

std::string thread_label() {
  SignalText label;
  add_thread_label(label);
  return std::string(label.view());
}

// Nothing here allocates: the text carries no outside input, so it needs no redaction,
// and the recent-log ring is left out because the process ends before anyone reads it.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  enter_panic();
  arm_watchdog();
  SignalText& report = g_signal_text;
  report.clear();
  report.add("PANIC: panicked at fatal signal ").add(signal_name(sig)).add(" (");
  report.add(static_cast<std::uintmax_t>(sig)).add(")");
  if (sig != SIGABRT && info != nullptr)
    report.add(" at address ").add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  add_thread_label(report);
  report.add(" Backtrace: ");
  add_signal_backtrace(report);
  report.add("\n");
  write_all(STDERR_FILENO, report.view());
  if (!g_panic_log.empty()) {
    SignalText& entry = g_signal_frames;  // the frames are in the report now
    entry.clear();
    add_local_stamp(entry);
    entry.add(report.view());
    append_private(g_panic_log.c_str(), entry.view());
  }
  ::_exit(101);
}

[[noreturn]] void on_terminate() {
  enter_panic();
  arm_watchdog();
  std::string description = "panicked at std::terminate" + thread_label();
  if (std::exception_ptr current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    description = fmt::format("panicked at uncaught exception {}{}", type != nullptr ? demangle(type->name()) : "?",
                              thread_label());
    // Only a payload that is text adds ":", a line feed and the message.
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description += fmt::format(":\n{}", e.what());
    } catch (const std::string& s) {
      description += fmt::format(":\n{}", s);
    } catch (const char* s) {
      description += fmt::format(":\n{}", s);
    } catch (...) {
    }
  }
  write_panic_report(description);
  ::_exit(101);
}

}  // namespace

void write_panic_report(std::string_view description) {
  std::string text = core::redact_secrets(fmt::format("PANIC: {} Backtrace: {}", description, backtrace_text()));
  print_stderr(text + "\n");
  core::push_recent_log("panic", text);
  if (g_panic_log.empty()) return;
  append_private(g_panic_log.c_str(),
                 fmt::format("[{}] {}\n", core::local_datetime(std::chrono::system_clock::now()), text));
}

void install_panic_hook(const fs::path& log_dir) {
  g_panic_log = (log_dir / "panic.log").string();
  note_utc_offset();
  // The first backtrace() loads the unwinder; do that now rather than inside a handler.
  void* warm[1];
  ::backtrace(warm, 1);
  std::set_terminate(on_terminate);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  // NODEFER: a second fault inside the report re-enters and ends the process with 101.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

namespace {

std::string escape_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

void append_stack_lines(std::string& entry, std::string_view stack) {
  auto lines = core::split_lines(stack);
  for (std::size_t i = 0; i < lines.size() && i < 60; ++i)
    fmt::format_to(std::back_inserter(entry), "  {}\n", lines[i]);
}

// A report the page floods with text still ends as one bounded entry.
void cap_entry(std::string& entry) {
  if (entry.size() <= kFrontendEntryCap) return;
  constexpr std::string_view kMark = "  [truncated]\n";
  entry.resize(core::utf8_prefix(entry, kFrontendEntryCap - kMark.size() - 1).size());
  if (!entry.ends_with('\n')) entry += '\n';
  entry += kMark;
}

std::string single_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string id_or_dash(std::optional<std::string_view> id) {
  std::string text = id ? single_line(*id) : std::string();
  return text.empty() ? "-" : text;
}

}  // namespace

namespace {

// One entry of the page's, masked and capped, appended to `file_name` in the private log
// folder; false (and a line on standard error, naming `who`) when it could not be written.
bool append_page_entry(std::string_view file_name, std::string entry, std::string_view who) {
  fs::path dir = core::data_root() / "logs";
  ensure_private_dir(dir);
  entry = core::redact_secrets(entry);
  cap_entry(entry);
  if (int err = append_private((dir / file_name).c_str(), entry)) {
    print_stderr(fmt::format("{}: 写日志失败：{}\n", who, core::os_error_text(err)));
    return false;
  }
  return true;
}

}  // namespace

void log_frontend_error(std::string_view message, std::optional<std::string_view> stack,
                        std::optional<std::string_view> component_stack, core::SystemTime now) {
  // Redacted before escaping: "Bearer\n<token>" must still be seen as a bearer token.
  std::string entry =
      fmt::format("{} [frontend] {}\n", core::local_datetime(now), escape_line_breaks(core::redact_secrets(message)));
  if (stack) append_stack_lines(entry, *stack);
  if (component_stack) {
    entry += "  --- componentStack ---\n";
    append_stack_lines(entry, *component_stack);
  }
  if (!append_page_entry(fmt::format("frontend.{}.log", core::local_date(now)), std::move(entry), "log_frontend_error"))
    return;
  core::push_recent_log("frontend", core::utf8_prefix(message, kFrontendEntryCap));
}

void log_frontend_timing(std::string_view line, core::SystemTime now) {
  // Redacted before escaping, as the error log's entries are.
  append_page_entry(fmt::format("frontend-timing.log.{}", core::local_date(now)),
                    // Stamped as the daily log is, zone included, so the two read side by side.
                    fmt::format("{} {}\n", format_log_timestamp(now), escape_line_breaks(core::redact_secrets(line))),
                    "log_frontend_timing");
}

void append_dm_link_log(std::string_view outcome, std::optional<std::string_view> bot_id,
                        std::optional<std::string_view> dm_id, std::optional<std::string_view> detail,
                        core::SystemTime now) {
  fs::path dir = core::data_root() / "logs";
  ensure_private_dir(dir);

  std::string line = fmt::format("{} [dm-link] outcome={} bot={} dm={}", core::local_datetime(now),
                                 single_line(outcome), id_or_dash(bot_id), id_or_dash(dm_id));
  if (detail) {
    std::string d = single_line(*detail);
    if (!core::trim(d).empty()) line += " detail=" + d;
  }
  line += '\n';
  line = core::redact_secrets(line);

  if (int err = append_private((dir / "dm-link.log").c_str(), line)) {
    print_stderr(fmt::format("log_dm_link: 写日志失败：{}\n", core::os_error_text(err)));
  }
}

}  // namespace ostrel::app
