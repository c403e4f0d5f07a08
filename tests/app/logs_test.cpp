/*
 * Checks the logging code from single formatted lines up to whole processes that exit or crash.
 * Formatter, filter and recent-log tests call their functions directly with a fixed time. File
 * tests write under the per-test root and read the result back, taking the day from an injected
 * function or argument where they can. Anything that may be installed only once, or that ends the
 * process, runs in a forked child, and the parent judges it by exit status and by the files left
 * behind. Masking of secrets is checked again on each route a line can take: standard output, day
 * file, panic report, page logs and the in-memory ring.
 */
#include "app/logs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/page_call.h"
#include "core/log.h"
#include "core/recent_log.h"
#include "core/time.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::core::SystemTime;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace ostrel;
using namespace ostrel::app;
using ostrel::test::file_mode;
using ostrel::test::read_text;
using ostrel::test::test_root;
using ostrel::test::write_text;

// 2026-12-18T09:15:02.481+08:00
const SystemTime kMorning = SystemTime(std::chrono::milliseconds(1797556502481));

// Sends one descriptor into a file for the life of the object.
class CaptureFd {
 public:
  // The counter gives each capture its own file, so a second capture of the same descriptor in one
  // process does not truncate the first one's text.
  explicit CaptureFd(int fd) : fd_(fd), path_(test_root() / fmt::format("capture-{}-{}", fd, counter_++)) {
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The original target has to be duplicated before dup2 replaces it; otherwise nothing would be
    // left to restore.
    saved_ = ::dup(fd_);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~CaptureFd() { restore(); }
  // Reading ends the capture: the descriptor is put back first, so anything written to it
  // afterwards goes to the original target. A second call just reads the same file again.
  std::string text() {
    restore();
    return read_text(path_);
  }

 private:
  // Runs from both text() and the destructor. Setting saved_ to -1 makes the later run do nothing,
  // so a descriptor number that has since been reused is not closed by mistake.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  static inline int counter_ = 0;
  int fd_;
  fs::path path_;
  int saved_ = -1;
};

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Takes times at or after the epoch, since an earlier one would give a negative nanosecond part.
// The ASSERT leaves only this helper; the calling test carries on, marked as failed.
void set_mtime(const fs::path& p, SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // Without AT_SYMLINK_NOFOLLOW the stamp would land on a link's target, and the pruning test
  // could not make the link itself look old.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Compares the targets of the links in /proc/self/fd with the path. Linux appends " (deleted)" to
// the target of an unlinked file, so this finds only files that still exist under that name.
bool fd_open_on(const fs::path& file) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == file) return true;
  }
  return false;
}

// Folds both ways a child can end into one number. Exit codes stop at 255, so adding 1000 keeps
// signals apart: exit(101) gives 101, death by SIGSEGV (11) gives 1011.
int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

log::Event make_event(log::Level level, std::string_view target, std::string message,
                      std::vector<log::Field> fields = {}) {
  return log::Event{level, target, std::move(message), std::move(fields)};
}

TEST(LogLine, PlainLayout) {
  struct Case {
    log::Event e;
    std::string line;
  };
  // Levels are right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR. Text values are quoted and escaped while display values are printed as they are, the
  // log.line field is left out, and an empty message leaves no extra space before the first field.
  const Case cases[] = {
      {make_event(log::Level::Info, "ostrelai_lib", "hello"),
       "2026-12-18T09:15:02.481+08:00  INFO ostrelai_lib: hello\n"},
      {make_event(log::Level::Warn, "hyper", "w"), "2026-12-18T09:15:02.481+08:00  WARN hyper: w\n"},
      {make_event(log::Level::Error, "x", "e"), "2026-12-18T09:15:02.481+08:00 ERROR x: e\n"},
      {make_event(log::Level::Debug, "x", "d"), "2026-12-18T09:15:02.481+08:00 DEBUG x: d\n"},
      {make_event(log::Level::Trace, "x", "t"), "2026-12-18T09:15:02.481+08:00 TRACE x: t\n"},
      {make_event(log::Level::Info, "ostrelai_lib::boot", "boot: 启动",
                  {log::text("dir", "/a \"b\""), log::display("pid", "42"), log::display("log.line", "7")}),
       "2026-12-18T09:15:02.481+08:00  INFO ostrelai_lib::boot: boot: 启动 dir=\"/a \\\"b\\\"\" pid=42\n"},
      {make_event(log::Level::Info, "t", "", {log::display("n", "1")}), "2026-12-18T09:15:02.481+08:00  INFO t: n=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.e, kMorning, false), c.line);
}

// With colour on, escape codes stand between a field's name, its equals sign and its value. A
// search for "password=" in the finished line would find nothing, so the value has to be masked
// before the styling is added.
TEST(LogLine, ColouredFieldsAreRedactedBeforeStyling) {
  auto e = make_event(log::Level::Info, "ostrelai_lib::pair", "pair: key sk-abcdefgh",
                      {log::text("password", "x"), log::display("token", "bq_0123"), log::display("port", "8080")});
  std::string line = format_log_line(e, kMorning, true);
  EXPECT_THAT(line, HasSubstr("\x1b["));
  EXPECT_THAT(line, HasSubstr("sk-***"));
  // The mask replaces what is inside the quotes of a text value; the display value checked next
  // gets a bare mask.
  EXPECT_THAT(line, HasSubstr("password\x1b[0m\x1b[2m=\x1b[0m\"***\""));
  EXPECT_THAT(line, HasSubstr("=\x1b[0m***"));
  EXPECT_THAT(line, Not(HasSubstr("\"x\"")));
  EXPECT_THAT(line, Not(HasSubstr("bq_0123")));
  EXPECT_THAT(line, HasSubstr("8080"));
}

TEST(LogLine, ColourFollowsNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied because the pointer from getenv may stop being valid once the variable is changed
  // below.
  std::string keep = saved ? saved : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(color_from_env());
  ::setenv("NO_COLOR", "", 1);
  // An empty NO_COLOR counts as not set; only a value with content turns colour off.
  EXPECT_TRUE(color_from_env());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(color_from_env());
  if (saved) ::setenv("NO_COLOR", keep.c_str(), 1);
}

TEST(LogFilter, DefaultsAndEnvironmentDirectives) {
  struct Case {
    const char* env;
    log::Level level;
    const char* target;
    bool passes;
  };
  // Each row builds a fresh filter from env and asks about one level and target. With no
  // directives, ostrelai_lib passes from Info and other targets from Warn. "ostrelai=debug" leaves
  // ostrelai_lib at Info, yet "ostrelai_lib=debug" lowers it. A target without a level lets Trace
  // through, off stops even Error, blanks and letter case do not matter, and of two directives for
  // the same target the later one wins.
  const Case cases[] = {
      {"", log::Level::Info, "ostrelai_lib", true},
      {"", log::Level::Info, "ostrelai_lib::gateway", true},
      {"", log::Level::Debug, "ostrelai_lib", false},
      {"", log::Level::Info, "hyper::client", false},
      {"", log::Level::Warn, "hyper::client", true},
      {"", log::Level::Error, "anything", true},
      // The built-in directives replace the environment's for the same targets.
      {"debug", log::Level::Debug, "hyper", false},
      {"ostrelai=debug", log::Level::Debug, "ostrelai_lib", false},
      // A more specific target still applies.
      {"hyper=debug", log::Level::Debug, "hyper::client", true},
      {"hyper=debug", log::Level::Trace, "hyper", false},
      {"ostrelai_lib::brindlex=trace", log::Level::Trace, "ostrelai_lib::brindlex::boot", true},
      {"ostrelai_lib::brindlex=trace", log::Level::Debug, "ostrelai_lib::gateway", false},
      {"ostrelai_lib=off", log::Level::Error, "ostrelai_lib::boot", false},
      {"ostrelai_lib=debug", log::Level::Debug, "ostrelai_lib::keys", true},
      {"ostrelai_lib", log::Level::Trace, "ostrelai_lib::keys", true},
      {" hyper = DEBUG , ,ostrelai_lib=warn", log::Level::Info, "ostrelai_lib::x", false},
      {" hyper = DEBUG , ,ostrelai_lib=warn", log::Level::Debug, "hyper", true},
      {"hyper=debug,hyper=error", log::Level::Warn, "hyper", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::standard(c.env).enabled(c.level, c.target), c.passes) << c.env << " / " << c.target;
  }
}

TEST(LogFilter, MalformedDirectivesAreSkippedWithANotice) {
  CaptureFd err(STDERR_FILENO);
  // Three directives are bad in different ways: no target, an unknown level, and a space inside
  // the target. The good one at the end must still take effect.
  LogFilter f = LogFilter::standard("=info,hyper=loud,a b=info,hyper=debug");
  std::string notice = err.text();
  EXPECT_THAT(notice, HasSubstr("\"=info\""));
  EXPECT_THAT(notice, HasSubstr("\"hyper=loud\""));
  EXPECT_THAT(notice, HasSubstr("\"a b=info\""));
  EXPECT_THAT(notice, HasSubstr("OSTRELAI_LOG"));
  // One line for each bad directive and none for the good one.
  EXPECT_EQ(count_lines(notice), 3u);
  EXPECT_TRUE(f.enabled(log::Level::Debug, "hyper"));
}

TEST(DailyLog, OpensNothingBeforeTheFirstLineThenAPrivateDayFile) {
  fs::path dir = test_root() / "logs";
  DailyLog daily(dir, "ostrelai.log", [] { return std::string("2026-12-18"); });
  EXPECT_FALSE(fs::exists(dir));
  // The return value counts the bytes taken in, not those stored: 36 go in, while the masked text
  // in the file is 31 bytes long.
  EXPECT_EQ(daily.write("a key sk-abcdefgh\nsecond Bearer tok\n"), 36u);
  fs::path file = dir / "ostrelai.log.2026-12-18";
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(read_text(file), "a key sk-***\nsecond Bearer ***\n");

  // Text without its line feed waits; flush writes what is there.
  daily.write("part password=");
  // The unfinished line must be held back. Were "password=" written at once, "hunter2" would
  // arrive in the next call with no key beside it and could not be recognised as a secret.
  EXPECT_EQ(read_text(file), "a key sk-***\nsecond Bearer ***\n");
  daily.write("hunter2 rest\ntail token=abc");
  EXPECT_THAT(read_text(file), HasSubstr("part password=*** rest\n"));
  // A flushed tail is masked too, although its line was never finished.
  daily.flush();
  EXPECT_THAT(read_text(file), testing::EndsWith("tail token=***"));
}

TEST(DailyLog, SwitchesFilesAtLocalMidnight) {
  fs::path dir = test_root() / "logs";
  std::string today = "2026-12-18";
  // The lambda reads today by reference, so assigning to the variable is all it takes to move the
  // log to another day.
  DailyLog daily(dir, "ostrelai.log", [&] { return today; });
  daily.write("before\n");
  fs::path first = dir / "ostrelai.log.2026-12-18";
  // Shows that the helper does find the open file; without this, the later check that the first
  // file was closed could pass for the wrong reason.
  EXPECT_TRUE(fd_open_on(first));
  today = "2026-12-19";
  daily.write("after\n");
  fs::path second = dir / "ostrelai.log.2026-12-19";
  EXPECT_EQ(read_text(first), "before\n");
  EXPECT_EQ(read_text(second), "after\n");
  EXPECT_FALSE(fd_open_on(first));
  EXPECT_EQ(daily.current_file(), second);
}

TEST(DailyLog, FolderRemovedWhileRunning) {
  fs::path dir = test_root() / "logs";
  std::string today = "2026-12-18";
  DailyLog daily(dir, "ostrelai.log", [&] { return today; });
  daily.write("one\n");
  fs::remove_all(dir);
  CaptureFd err(STDERR_FILENO);
  daily.write("same day\n");  // still goes to the open (now unlinked) file
  EXPECT_FALSE(fs::exists(dir));
  // The changed day makes the next write open a new file, and that is when the missing folder is
  // created again, private and without a message on standard error.
  today = "2026-12-19";
  daily.write("next day\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(read_text(dir / "ostrelai.log.2026-12-19"), "next day\n");
}

TEST(DailyLog, FailuresAreReportedAndTheLineDropped) {
  fs::path blocked = test_root() / "not-a-folder";
  write_text(blocked, "x");
  {
    DailyLog daily(blocked, "ostrelai.log", [] { return std::string("2026-12-18"); });
    CaptureFd err(STDERR_FILENO);
    // The caller still gets the full length, 5 for "lost\n", so a failing log does not look like a
    // short write.
    EXPECT_EQ(daily.write("lost\n"), 5u);
    EXPECT_FALSE(daily.current_file());
    EXPECT_THAT(err.text(), StartsWith("DailyLog: 创建日志目录失败 " + blocked.string() + ": "));
  }
  // The day's file name taken by a folder: opening fails, and is retried next line.
  fs::path dir = test_root() / "logs";
  // A folder cannot be opened for writing, so this makes the open step fail while the log folder
  // itself is fine.
  fs::create_directories(dir / "ostrelai.log.2026-12-18");
  DailyLog daily(dir, "ostrelai.log", [] { return std::string("2026-12-18"); });
  {
    CaptureFd err(STDERR_FILENO);
    daily.write("lost\n");
    EXPECT_THAT(err.text(), StartsWith("DailyLog: 打开日志失败 " + (dir / "ostrelai.log.2026-12-18").string() + ": "));
  }
  fs::remove(dir / "ostrelai.log.2026-12-18");
  // The same object recovers as soon as the obstacle is gone. The file then holds only "kept\n",
  // because the earlier line was dropped and not stored for later.
  daily.write("kept\n");
  EXPECT_EQ(read_text(dir / "ostrelai.log.2026-12-18"), "kept\n");
}

TEST(PruneOldLogs, DeletesOnlyOldLogFilesByPrefix) {
  fs::path dir = test_root() / "logs";
  fs::create_directories(dir);
  const SystemTime now = std::chrono::system_clock::now();
  // 7 × 24 × 3600 seconds. A file must be strictly older than this to go: the entry aged exactly
  // one week stays, the one a nanosecond older is deleted.
  const auto week = std::chrono::seconds(604'800);
  struct Entry {
    const char* name;
    SystemTime mtime;
    bool deleted;
  };
  // Age comes from the modification time; the date in the name plays no part. Files with a
  // matching prefix go once they are old, whatever follows the prefix, as with panic.log.bak and
  // brindlex.log.1, and a time in the future counts as fresh.
  const Entry files[] = {
      {"ostrelai.log.2026-11-01", now - 8 * 24h, true},
      {"ostrelai.log.2026-11-02", now - week, false},
      {"ostrelai.log.2026-11-03", now - week - 1ns, true},
      {"ostrelai.log.2026-12-18", now - 1h, false},
      {"ostrelai.log.2099-01-01", now + 24h, false},
      {"panic.log", now - 10 * 24h, true},
      {"panic.log.bak", now - 10 * 24h, true},
      {"brindlex.log.1", now - 8 * 24h, true},
      // The page's timing lines age like the daily logs.
      {"frontend-timing.log.2026-11-01", now - 8 * 24h, true},
      {"frontend-timing.log.2026-12-18", now - 1h, false},
      // The page's error log and the DM-link log stay however old they are.
      {"frontend.2026-01-01.log", now - 300 * 24h, false},
      {"frontend.2026-12-18.log", now - 1h, false},
      {"dm-link.log", now - 300 * 24h, false},
      {"notes.txt", now - 300 * 24h, false},
  };
  for (const auto& f : files) {
    write_text(dir / f.name, "x");
    set_mtime(dir / f.name, f.mtime);
  }
  // A folder and a symbolic link, both with matching names and both 30 days old, must survive,
  // since only regular files may be deleted. The link's target lies outside the log folder and is
  // old as well, so following the link would show.
  fs::create_directories(dir / "ostrelai.log.d");
  set_mtime(dir / "ostrelai.log.d", now - 30 * 24h);
  write_text(test_root() / "elsewhere.log", "x");
  set_mtime(test_root() / "elsewhere.log", now - 30 * 24h);
  fs::create_symlink(test_root() / "elsewhere.log", dir / "panic.log.link");
  set_mtime(dir / "panic.log.link", now - 30 * 24h);

  // The six are the entries marked true above; the folder and the link are not counted.
  EXPECT_EQ(prune_old_logs(dir, now), 6u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.deleted) << f.name;
  EXPECT_TRUE(fs::is_directory(dir / "ostrelai.log.d"));
  EXPECT_TRUE(fs::is_symlink(dir / "panic.log.link"));
  EXPECT_TRUE(fs::exists(test_root() / "elsewhere.log"));
  EXPECT_EQ(prune_old_logs(test_root() / "missing", now), 0u);
}

// The members depend on their order, as out opens the path set just before it. A facility made in
// a test body is destroyed before this fixture, so the descriptor stays open for as long as the
// facility may write to it.
struct FacilityFixture : ::testing::Test {
  fs::path dir = test_root() / "logs";
  fs::path out_path = test_root() / "stdout.txt";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ~FacilityFixture() override { ::close(out); }

  LogOptions options(bool color) {
    LogOptions o;
    o.log_dir = dir;
    o.stdout_fd = out;
    o.color = color;
    // An empty directive string gives the default filter, so the environment of the machine
    // running the tests has no influence.
    o.filter = LogFilter::standard("");
    o.today = [] { return std::string("2026-12-18"); };
    return o;
  }
  fs::path day_file() const { return dir / "ostrelai.log.2026-12-18"; }
};

// The inner block matters: the file is filled from a queue, and destroying the facility has to
// bring the queued lines to disk before they are read. A line feed inside a message is kept, and
// the text after it is still masked.
TEST_F(FacilityFixture, BothOutputsCarryTheRedactedLine) {
  {
    LogFacility facility(options(false));
    facility.write(make_event(log::Level::Info, "ostrelai_lib", "key sk-abcdefgh"));
    facility.write(make_event(log::Level::Warn, "ostrelai_lib", "two\nlines password=hunter2"));
  }
  std::string file = read_text(day_file());
  EXPECT_EQ(file, read_text(out_path));
  EXPECT_THAT(file, HasSubstr(" INFO ostrelai_lib: key sk-***\n"));
  EXPECT_THAT(file, HasSubstr(" WARN ostrelai_lib: two\nlines password=***\n"));
  EXPECT_THAT(file, Not(HasSubstr("hunter2")));
  EXPECT_EQ(file_mode(day_file()), 0600u);
}

// Colour is part of the line given to both outputs, so the day file contains escape codes too. The
// second facility appends uncoloured text to the same file.
TEST_F(FacilityFixture, ColourReachesTheFileWithFieldsStillMasked) {
  {
    LogFacility facility(options(true));
    facility.write(make_event(log::Level::Info, "ostrelai_lib", "login", {log::text("password", "x")}));
  }
  std::string file = read_text(day_file());
  EXPECT_THAT(file, HasSubstr("\x1b[32m INFO\x1b[0m"));
  EXPECT_THAT(file, HasSubstr("\"***\""));
  EXPECT_THAT(file, Not(HasSubstr("\"x\"")));
  EXPECT_THAT(read_text(out_path), Not(HasSubstr("\"x\"")));
  {
    LogFacility facility(options(false));
    facility.write(make_event(log::Level::Info, "ostrelai_lib", "plain"));
  }
  EXPECT_THAT(read_text(day_file()), testing::EndsWith("  INFO ostrelai_lib: plain\n"));
}

TEST_F(FacilityFixture, FullQueueDropsFromTheFileOnly) {
  LogOptions o = options(false);
  // With no writer running nothing leaves the queue, so the number of lines that fit is exact and
  // does not depend on timing.
  o.start_writer = false;
  LogFacility facility(std::move(o));
  for (std::size_t i = 0; i <= kLogQueueCapacity; ++i) {
    facility.write(make_event(log::Level::Info, "ostrelai_lib", fmt::format("line {}", i)));
  }
  EXPECT_EQ(facility.dropped_lines(), 1u);
  facility.start_writer();
  // Draining 128,000 lines may outlast shutdown's bounded waits on a loaded machine.
  std::string file;
  // Waits at most 6000 × 10 ms, one minute, and stops as soon as every queued line is in the file.
  for (int i = 0; i < 6000 && count_lines(file) < kLogQueueCapacity; ++i) {
    std::this_thread::sleep_for(10ms);
    file = read_text(day_file());
  }
  facility.shutdown();
  std::string shown = read_text(out_path);
  EXPECT_EQ(count_lines(file), kLogQueueCapacity);
  EXPECT_EQ(count_lines(shown), kLogQueueCapacity + 1);
  EXPECT_THAT(file, HasSubstr(fmt::format("line {}\n", kLogQueueCapacity - 1)));
  EXPECT_THAT(file, Not(HasSubstr(fmt::format("line {}\n", kLogQueueCapacity))));
  EXPECT_THAT(shown, HasSubstr(fmt::format("line {}\n", kLogQueueCapacity)));
}

TEST_F(FacilityFixture, FilterDecidesWhatIsEnabled) {
  LogFacility facility(options(false));
  EXPECT_TRUE(facility.enabled(log::Level::Info, "ostrelai_lib::boot"));
  EXPECT_FALSE(facility.enabled(log::Level::Debug, "ostrelai_lib::boot"));
  EXPECT_FALSE(facility.enabled(log::Level::Info, "hyper"));
  EXPECT_TRUE(facility.enabled(log::Level::Warn, "hyper"));
}

// The whole installed path, once per process: a child sets it up for the test home.
TEST(InitLogging, InstalledFacilityWritesTheStartLineToTheDayFile) {
  fs::path logs = test_root() / "home" / ".ostrelai" / "logs";
  const SystemTime old = std::chrono::system_clock::now() - 10 * 24h;
  // These three, aged ten days, are the files that the clean-up message checked below must count.
  for (const char* name : {"ostrelai.log.2026-01-01", "brindlex.log", "panic.log"}) {
    write_text(logs / name, "old\n", 0644);
    set_mtime(logs / name, old);
  }
  fs::path out_path = test_root() / "stdout.txt";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each of its paths, so it never goes on to run the parent's
  // remaining tests. Its status tells what went wrong: 2 when a second init_logging succeeds, 3
  // when it throws another message, 4 when the start line does not arrive.
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    init_logging();
    log::info("ostrelai_lib", "Starting OstrelAI...");
    log::debug("ostrelai_lib", "not shown");
    try {
      init_logging();
      ::_exit(2);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "failed to set global default subscriber") ::_exit(3);
    }
    fs::path day = logs / ("ostrelai.log." + core::local_date(std::chrono::system_clock::now()));
    // The line is written in the background and _exit would not flush it, so the child polls the
    // file for up to 500 × 10 ms, five seconds.
    for (int i = 0; i < 500; ++i) {
      if (read_text(day).find("Starting OstrelAI...") != std::string::npos) ::_exit(0);
      std::this_thread::sleep_for(10ms);
    }
    ::_exit(4);
  }
  ASSERT_EQ(wait_status(pid), 0);

  fs::path day = logs / ("ostrelai.log." + core::local_date(std::chrono::system_clock::now()));
  EXPECT_EQ(file_mode(logs), 0700u);
  EXPECT_EQ(file_mode(day), 0600u);
  std::string text = read_text(day);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(
                R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00  INFO ostrelai_lib: Starting OstrelAI\.\.\.\n)")))
      << text;
  // The clean-up reports itself through the log it has just set up, so its line lands in the new
  // day file.
  EXPECT_THAT(text, HasSubstr("  INFO ostrelai_lib::logs: logs: 清理过期日志 3 个（保留 7 天）\n"));
  EXPECT_THAT(text, Not(HasSubstr("not shown")));
  EXPECT_THAT(read_text(out_path), HasSubstr("  INFO ostrelai_lib: Starting OstrelAI...\n"));
  EXPECT_FALSE(fs::exists(logs / "panic.log"));
  EXPECT_FALSE(fs::exists(logs / "brindlex.log"));
}

// Lines still queued when the program exits reach the file: exit gives the writer its
// bounded flush (both ways out: exit and quick_exit). The burst is one a busy exit makes;
// a far larger one need not fit the bound on a loaded machine, by design.
TEST(InitLogging, ExitFlushesQueuedLines) {
  for (bool quick : {false, true}) {
    // Each way out gets a home of its own, so the second run cannot pass on lines left by the
    // first. HOME is set before the fork for the child to inherit, two levels above the logs
    // folder.
    fs::path logs = test_root() / (quick ? "quick" : "plain") / ".ostrelai" / "logs";
    ::setenv("HOME", logs.parent_path().parent_path().c_str(), 1);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      init_logging();
      for (int i = 0; i < 2000; ++i) log::info("ostrelai_lib", "burst {}", i);
      // Queued after the 2000 burst lines, so finding it shows that the flush reached the end of
      // the queue.
      log::info("ostrelai_lib", "exit: 退出流程结束");
      // quick_exit runs only the handlers registered with at_quick_exit, not those of atexit, so
      // the flush has to be in place for both.
      if (quick) std::quick_exit(0);
      std::exit(0);
    }
    ASSERT_EQ(wait_status(pid), 0);
    fs::path day = logs / ("ostrelai.log." + core::local_date(std::chrono::system_clock::now()));
    EXPECT_THAT(read_text(day), HasSubstr("exit: 退出流程结束\n")) << (quick ? "quick_exit" : "exit");
  }
}

// Runs `body` in a child with standard error in `err_path`; returns its exit status.
template <typename F>
int in_child(const fs::path& err_path, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    // A body that returns gives status 0, so a 101 must come from what the body set off. Failed
    // expectations inside the body would be lost with the child; checks belong in the parent.
    body();
    ::_exit(0);
  }
  return wait_status(pid);
}

TEST(PanicReport, UncaughtExceptionEndsWith101AndARedactedReport) {
  fs::path dir = test_root() / "logs";
  fs::create_directories(dir);
  fs::path err = test_root() / "stderr.txt";
  int status = in_child(err, [&] {
    install_panic_hook(dir);
    // An exception that leaves a thread's function ends in std::terminate; join cannot pass it on.
    // Naming the thread first lets the report be checked for the name.
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "design-worker");
      throw std::runtime_error("boom password=hunter2 sk-abcdefghij");
    }).join();
  });
  EXPECT_EQ(status, 101);
  std::string shown = read_text(err);
  // The report carries the exception's readable type name, the thread's name and id, and its text
  // with both secrets masked.
  EXPECT_TRUE(std::regex_search(
      shown,
      std::regex(
          R"(^PANIC: panicked at uncaught exception std::runtime_error in thread 'design-worker' \(tid \d+\):\nboom password=\*\*\* sk-\*\*\* Backtrace: )")))
      << shown;
  EXPECT_THAT(shown, Not(HasSubstr("hunter2")));

  fs::path panic_log = dir / "panic.log";
  EXPECT_EQ(file_mode(panic_log), 0600u);
  // The entry in the file begins with a time stamp, which the copy on standard error does not
  // have.
  std::string logged = read_text(panic_log);
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] PANIC: panicked at )")))
      << logged;
  EXPECT_THAT(logged, HasSubstr("boom password=*** sk-*** Backtrace: "));
  EXPECT_THAT(logged, Not(HasSubstr("hunter2")));
}

TEST(PanicReport, FatalSignalEndsWith101) {
  fs::path dir = test_root() / "logs";
  fs::create_directories(dir);
  fs::path err = test_root() / "stderr.txt";
  for (int sig : {SIGSEGV, SIGABRT}) {
    // Reports are matched from the start of the file, so the one from the previous signal has to
    // be removed first.
    fs::remove(dir / "panic.log");
    int status = in_child(err, [&] {
      install_panic_hook(dir);
      ::raise(sig);
    });
    // Without the handler these children would die from the signal itself, which wait_status
    // reports as 1011 for SIGSEGV and 1006 for SIGABRT.
    EXPECT_EQ(status, 101) << sig;
    std::string name = sig == SIGSEGV ? "SIGSEGV" : "SIGABRT";
    EXPECT_THAT(read_text(err), StartsWith("PANIC: panicked at fatal signal " + name));
    std::string logged = read_text(dir / "panic.log");
    // The handler cannot ask the time zone; its stamp must still be today's local date.
    std::string before = core::local_date(std::chrono::system_clock::now());
    EXPECT_TRUE(std::regex_search(
        logged, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] PANIC: panicked at fatal signal )")))
        << logged;
    // Midnight may pass between the report and this check. If the child writes at 23:59:59 and the
    // check runs at 00:00:01, the date one minute back is the one that matches.
    EXPECT_TRUE(logged.starts_with("[" + before) ||
                logged.starts_with("[" + core::local_date(std::chrono::system_clock::now() - std::chrono::minutes(1))))
        << logged;
  }
  // An abort in a worker thread: the report names that thread and keeps its frames.
  fs::remove(dir / "panic.log");
  int status = in_child(err, [&] {
    install_panic_hook(dir);
    // Linux limits a thread name to 15 characters, and "superagent-tick" uses all of them; a
    // longer one would be refused and the name check below would fail.
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "superagent-tick");
      std::abort();
    }).join();
  });
  EXPECT_EQ(status, 101);
  std::string logged = read_text(dir / "panic.log");
  EXPECT_THAT(logged, HasSubstr("fatal signal SIGABRT (6) in thread 'superagent-tick' (tid "));
  // The match is case-sensitive, so SIGABRT in the heading does not satisfy it; the word has to
  // come from the backtrace. The next check looks for numbered frame lines.
  EXPECT_THAT(logged, HasSubstr("abort"));
  EXPECT_THAT(logged, ContainsRegex("\n +[0-9]+: "));
}

// Calls the report function directly, without a crash, because the ring lives in memory and could
// not be read after a child has ended.
TEST(PanicReport, FeedsTheRecentLogRing) {
  CaptureFd err(STDERR_FILENO);
  write_panic_report("panicked at here:\nboom Bearer abc123");
  EXPECT_THAT(err.text(), StartsWith("PANIC: panicked at here:\nboom Bearer *** Backtrace: "));
  auto ring = core::recent_log_snapshot();
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.back().source, "panic");
  EXPECT_THAT(ring.back().message, StartsWith("PANIC: panicked at here:\nboom Bearer *** Backtrace: "));
}

TEST(RecentLog, KeepsTheLastTwentyRedacted) {
  // One push more than the ring holds, so "tag-1" falls out and "tag-2" becomes the oldest. It
  // also clears whatever earlier tests in the process left there.
  for (int i = 1; i <= 21; ++i) core::push_recent_log(fmt::format("tag-{}", i), fmt::format("push {}", i));
  auto ring = core::recent_log_snapshot();
  ASSERT_EQ(ring.size(), 20u);
  EXPECT_EQ(ring.front().source, "tag-2");
  EXPECT_EQ(ring.back().message, "push 21");
  EXPECT_TRUE(std::regex_match(ring.back().at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  core::push_recent_log("Pairing", "Authorization: Bearer abc.def");
  EXPECT_EQ(core::recent_log_snapshot().back().source, "Pairing");
  EXPECT_EQ(core::recent_log_snapshot().back().message, "Authorization: Bearer ***");
}

struct PageLogFixture : ::testing::Test {
  fs::path logs = test_root() / "home" / ".ostrelai" / "logs";
  std::string at = core::local_datetime(kMorning);
  fs::path frontend_file(SystemTime t = kMorning) const { return logs / ("frontend." + core::local_date(t) + ".log"); }
};

TEST_F(PageLogFixture, FrontendEntryLayouts) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += fmt::format("at f{} (app.js:{})\r\n", i, i);
  struct Case {
    const char* what;
    std::string message;
    std::optional<std::string> stack, component;
    std::string entry_tail;  // after "<time> [frontend] "
  };
  std::string sixty;
  // What should remain of the 100-line stack: its first 60 lines, each indented by two spaces and
  // with the carriage returns gone.
  for (int i = 1; i <= 60; ++i) sixty += fmt::format("  at f{} (app.js:{})\n", i, i);
  // An absent component stack adds nothing, while an empty one still prints its heading. Stack
  // lines gain two spaces on top of their own indent, so "  in App" ends up with four. The last
  // row needs masking to come before line breaks are escaped, or the token would no longer follow
  // "Bearer" and white space.
  const Case cases[] = {
      {"message only", "boom", {}, {}, "boom\n"},
      {"stack of 100 lines, CRLF", "e", hundred, {}, "e\n" + sixty},
      {"empty component stack", "e", {}, "", "e\n  --- componentStack ---\n"},
      {"both stacks", "e", "a\nb\n", "  in App\n", "e\n  a\n  b\n  --- componentStack ---\n    in App\n"},
      {"line breaks in the message are escaped", "one\r\ntwo\nthree", {}, {}, "one\\r\\ntwo\\nthree\n"},
      {"secrets masked", "key sk-abcdefgh", "Bearer\ttoken123\n", {}, "key sk-***\n  Bearer ***\n"},
      {"bearer split by a line break", "Bearer\nabc123", {}, {}, "Bearer ***\n"},
  };
  for (const auto& c : cases) {
    // Entries are appended, so the file is removed for each case to be compared on its own.
    fs::remove(frontend_file());
    log_frontend_error(c.message, c.stack, c.component, kMorning);
    EXPECT_EQ(read_text(frontend_file()), at + " [frontend] " + c.entry_tail) << c.what;
  }
  EXPECT_EQ(file_mode(frontend_file()), 0600u);
  EXPECT_EQ(file_mode(logs), 0700u);
  auto ring = core::recent_log_snapshot();
  EXPECT_EQ(ring.back().source, "frontend");
  EXPECT_EQ(ring.back().message, "Bearer ***");
}

TEST_F(PageLogFixture, FrontendEntryIsCappedAndDaysGetTheirOwnFile) {
  // The message alone is 204,800 bytes and the stack adds 60 × 4001 = 240,060. The stack has
  // exactly the 60 lines allowed, so it is the size cap that shortens this entry, not the line
  // limit.
  std::string huge(200 * 1024, 'x');
  std::string stack;
  for (int i = 0; i < 60; ++i) stack += std::string(4000, 'y') + "\n";
  log_frontend_error(huge, stack, {}, kMorning);
  std::string entry = read_text(frontend_file());
  // The cap includes the closing [truncated] line, and the copy in the ring has to respect it as
  // well.
  EXPECT_LE(entry.size(), kFrontendEntryCap);
  EXPECT_THAT(entry, testing::EndsWith("\n  [truncated]\n"));
  EXPECT_LE(core::recent_log_snapshot().back().message.size(), kFrontendEntryCap);

  const SystemTime next_day = kMorning + 24h;
  log_frontend_error("later", {}, {}, next_day);
  EXPECT_NE(frontend_file(next_day), frontend_file());
  EXPECT_EQ(read_text(frontend_file(next_day)), core::local_datetime(next_day) + " [frontend] later\n");
}

TEST_F(PageLogFixture, FrontendWriteFailureLeavesTheRingAlone) {
  fs::create_directories(frontend_file());  // a folder where the file should be
  // A known last entry: if it is still last afterwards, the failed write added nothing to the
  // ring.
  core::push_recent_log("marker", "before");
  CaptureFd err(STDERR_FILENO);
  log_frontend_error("boom", {}, {}, kMorning);
  EXPECT_THAT(err.text(), StartsWith("log_frontend_error: 写日志失败："));
  EXPECT_EQ(core::recent_log_snapshot().back().source, "marker");
}

TEST_F(PageLogFixture, TimingLinesAndErrorsGoToTheirOwnLogs) {
  // The page commands take no time argument, so unlike the rest of this fixture the names are
  // worked out from the real clock.
  fs::path timing_file = logs / ("frontend-timing.log." + core::local_date(std::chrono::system_clock::now()));
  fs::path error_file = logs / ("frontend." + core::local_date(std::chrono::system_clock::now()) + ".log");
  core::push_recent_log("marker", "before");
  auto timing = test::page_call("log_frontend_timing", {{"message", "[timing] ws-recv dt=3"}});
  EXPECT_TRUE(timing.ok) << test::reply_text(timing);
  std::string line = read_text(timing_file);
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00 \[timing\] ws-recv dt=3\n)")))
      << line;
  EXPECT_FALSE(fs::exists(error_file));
  EXPECT_EQ(core::recent_log_snapshot().back().source, "marker");  // the ring keeps errors

  auto error = test::page_call("log_frontend_error", {{"message", "TypeError: x is undefined"}});
  EXPECT_TRUE(error.ok) << test::reply_text(error);
  EXPECT_THAT(read_text(error_file), HasSubstr("[frontend] TypeError: x is undefined\n"));
  EXPECT_THAT(read_text(timing_file), Not(HasSubstr("TypeError")));
  EXPECT_EQ(file_mode(timing_file), 0600u);

  // One line per call, secrets masked, a new file each day.
  log_frontend_timing("[timing] a\nkey sk-abcdefgh", kMorning + 24h);
  // The line feed in the message becomes a backslash and an n, which keeps one call to one line.
  // The stamp here has milliseconds and an offset, unlike the one in the error log.
  EXPECT_EQ(read_text(logs / ("frontend-timing.log." + core::local_date(kMorning + 24h))),
            core::log_timestamp(kMorning + 24h) + " [timing] a\\nkey sk-***\n");
}

TEST_F(PageLogFixture, DmLinkLines) {
  using O = std::optional<std::string_view>;
  struct Case {
    const char* what;
    std::string_view outcome;
    O bot, dm, detail;
    std::string tail;  // after "<time> [dm-link] "
  };
  // A missing or empty id is shown as a dash, but an empty outcome stays empty. Line breaks become
  // spaces, so the id "\n" is not empty and prints as one space. A detail of blanks is left out
  // together with its key; any other keeps its outer spaces.
  const Case cases[] = {
      {"outcome only", "ok", {}, {}, {}, "outcome=ok bot=- dm=-\n"},
      {"all parts", "linked", "bot-1", "dm-9", "via qr", "outcome=linked bot=bot-1 dm=dm-9 detail=via qr\n"},
      {"two-line detail", "failed", "b", "d", "first\nsecond", "outcome=failed bot=b dm=d detail=first second\n"},
      {"blank detail left out", "ok", "b", "d", "   ", "outcome=ok bot=b dm=d\n"},
      {"empty ids", "ok", "", "\n", {}, "outcome=ok bot=- dm= \n"},
      {"empty outcome kept", "", {}, {}, {}, "outcome= bot=- dm=-\n"},
      {"detail not trimmed", "ok", {}, {}, " x ", "outcome=ok bot=- dm=- detail= x \n"},
      {"secret in detail", "ok", {}, {}, "api-key=abc123", "outcome=ok bot=- dm=- detail=api-key=***\n"},
  };
  // Collects all entries, because this log is one file that keeps growing: the entry for the next
  // day, added after the loop, must follow the others in the same dm-link.log.
  std::string expected;
  for (const auto& c : cases) {
    append_dm_link_log(c.outcome, c.bot, c.dm, c.detail, kMorning);
    expected += at + " [dm-link] " + c.tail;
  }
  append_dm_link_log("ok", {}, {}, {}, kMorning + 24h);
  expected += core::local_datetime(kMorning + 24h) + " [dm-link] outcome=ok bot=- dm=-\n";
  EXPECT_EQ(read_text(logs / "dm-link.log"), expected);
  EXPECT_EQ(file_mode(logs / "dm-link.log"), 0600u);
}

TEST_F(PageLogFixture, DmLinkWriteFailureIsReported) {
  // A folder in the file's place makes the write fail, and the only sign of it is the message on
  // standard error.
  fs::create_directories(logs / "dm-link.log");
  CaptureFd err(STDERR_FILENO);
  append_dm_link_log("ok", {}, {}, {}, kMorning);
  EXPECT_THAT(err.text(), StartsWith("log_dm_link: 写日志失败："));
}

}  // namespace
