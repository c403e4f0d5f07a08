#pragma once
// Child processes: spawn with argv/env/cwd/stdio, a session of its own and a
// parent-death signal, a kill-on-drop handle, and runs that capture both output
// streams while the child is running. Processes that are not our children are named
// by a pidfd (`ProcessFd`) from the moment they are identified.
//
// A process number is reused once its process has been reaped, and on a busy machine
// that happens within seconds. So a process is only ever signalled through a pidfd
// taken when it was identified, and a process group only while its leader is a child
// of ours that has not been reaped (which keeps the number), or member by member.
//
// Every fork happens on one long-lived spawner thread: the kernel sends the
// parent-death signal when the *thread* that forked the child ends, so children
// spawned from a short-lived worker would otherwise be signalled at random.
#include <sys/types.h>
#include <time.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrel::core {

// A file descriptor closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Fd, AppendFile, SameAsStdout };
  Kind kind = Kind::Inherit;
  int fd = -1;                 // Fd: duplicated for the child; the caller keeps its own
  std::filesystem::path path;  // AppendFile: opened for appending, created when missing
  mode_t create_mode = 0600;   // AppendFile: mode of a newly created file (before umask)

  static Stdio inherit() { return {}; }
  static Stdio null() { return {.kind = Kind::Null}; }
  static Stdio pipe() { return {.kind = Kind::Pipe}; }
  static Stdio from_fd(int fd) { return {.kind = Kind::Fd, .fd = fd}; }
  static Stdio append_to(std::filesystem::path path, mode_t mode = 0600) {
    return {.kind = Kind::AppendFile, .path = std::move(path), .create_mode = mode};
  }
  // Only for the standard error: the same open file as the standard output.
  static Stdio same_as_stdout() { return {.kind = Kind::SameAsStdout}; }
};

struct SpawnSpec {
  // Program and arguments; a program without '/' is looked up on PATH (the child's
  // PATH when this SpawnSpec sets or removes it). Empty PATH entries are skipped, so the
  // current folder is never searched by accident.
  std::vector<std::string> argv;

  // Environment: the program's own (or nothing, with clear_env), then `env_remove`
  // taken out, then `env` set in order (a later entry wins).
  bool clear_env = false;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env;

  std::filesystem::path cwd;  // empty: inherited

  Stdio in;
  Stdio out;
  Stdio err;

  bool new_session = false;                // setsid(): own session and process group
  std::optional<int> parent_death_signal;  // PR_SET_PDEATHSIG; the child exits 1 at
                                           // once when its parent is already gone

  // A start that fails with ETXTBSY (the file is still open for writing, e.g. right
  // after an update) is retried: `etxtbsy_tries` starts in all, paused by this much.
  int etxtbsy_tries = 5;
  std::chrono::milliseconds etxtbsy_pause{40};
};

struct SpawnError {
  enum class Step { BadSpec, OpenStdio, Pipe, Fork, Setsid, ParentDeath, Redirect, Chdir, Exec };
  Step step;
  int errnum = 0;
  std::string program;

  // The system error text alone, e.g. "No such file or directory (os error 2)".
  std::string os_text() const;
  // "exec /usr/bin/x: No such file or directory (os error 2)".
  std::string text() const;
};

struct ExitStatus {
  int raw = 0;  // the wait status as waitpid() gives it

  std::optional<int> code() const;    // exit code when the child exited normally
  std::optional<int> signal() const;  // signal number when a signal ended it
  bool success() const { return code() == 0; }
  // "exit status 3" or "signal 9 (SIGKILL)".
  std::string text() const;
};

// A running (or finished) child. Dropping it SIGKILLs and reaps a child that was
// neither reaped nor detached. Safe to use from several threads at once.
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // The pid while it still names this child; none once the child has been reaped.
  std::optional<pid_t> id() const;

  // Reaps the child when it has exited; none while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Tests for exit every `poll` until `timeout` has passed; none when still running.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_for(
      std::chrono::milliseconds timeout, std::chrono::milliseconds poll = std::chrono::milliseconds(20));
  // Blocks until the child exits.
  std::expected<ExitStatus, std::error_code> wait();

  // Whether the child has exited, without reaping it: until it is reaped its number
  // stays ours, and so does the number of the group it leads.
  std::expected<bool, std::error_code> has_exited();

  // Sends `signal` through the pidfd taken at spawn (a no-op once reaped: the pid may
  // belong to someone else by now). After SIGKILL the child is reaped and its status
  // returned; after other signals the status is returned only when the child is already gone.
  std::expected<std::optional<ExitStatus>, std::error_code> kill(int signal = SIGKILL);

  // Sends `signal` to the process group the child leads (spawned with `new_session`),
  // and only while the child is not yet reaped: the group's number is then still its.
  // ESRCH once reaped, or when nothing is left in the group.
  std::expected<void, std::error_code> signal_group(int signal);

  // Gives up ownership: the child is neither killed nor reaped by this handle.
  void detach();
  // Gives up ownership like detach(), but a thread of ours waits for the child, so that
  // one ending while this program runs leaves no zombie behind (a resident server that
  // outlives the request that started it). Its exit status is dropped.
  void detach_reaped();

  // Parent ends of the pipes the SpawnSpec asked for (invalid otherwise).
  OwnedFd take_stdin();
  OwnedFd take_stdout();
  OwnedFd take_stderr();

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  friend std::expected<Child, SpawnError> spawn(const SpawnSpec& spec);
  std::unique_ptr<State> state_;
};

std::expected<Child, SpawnError> spawn(const SpawnSpec& spec);

struct CaptureOptions {
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds poll{20};  // how often the child's exit is tested
  std::optional<std::string> input;    // written to the standard input, then closed
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct CaptureError {
  enum class Kind { Spawn, TimedOut, Wait, Io };
  Kind kind;
  std::optional<SpawnError> spawn;  // Kind::Spawn
  int errnum = 0;                   // Kind::Spawn, Wait, Io
  pid_t pid = 0;                    // the child, when one was started
  std::chrono::milliseconds timeout{0};
  std::string out;  // what was captured before the failure
  std::string err;

  std::string text() const;
};

// Runs a child to completion, reading its standard output and error while it runs
// (a child that fills a pipe never stalls), with standard input from `input` or the
// null device. When `timeout` passes, the child is SIGKILLed and reaped and the
// result is TimedOut with the output so far. Output that a grandchild keeps writing
// after the child exited is not waited for.
std::expected<Captured, CaptureError> run_capture(SpawnSpec spec, const CaptureOptions& options = {});

// A process named by a pidfd: whatever becomes of its number, the pidfd goes on naming
// the process it was opened for, so a signal or liveness check through it never reaches
// another program that got the number since.
class ProcessFd {
 public:
  ProcessFd() = default;

  // The process that has `pid` now; none when there is none (or no pidfd could be had).
  // Pid 0, 1 and negative numbers, which kill(2) reads as groups or everyone, are refused.
  static std::optional<ProcessFd> open(pid_t pid);
  // Opens the pidfd first, then asks `is_it` about the number (its command line, start
  // time, executable …) and keeps the pidfd only when the process is still running
  // after the answer: what `is_it` read was then this process's, not a successor's.
  static std::optional<ProcessFd> identify(pid_t pid, const std::function<bool(pid_t)>& is_it);

  bool valid() const { return fd_.valid(); }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }

  // Not yet exited (a zombie has exited, reaped or not).
  bool running() const;
  // pidfd_send_signal(2); false with errno set (ESRCH once the process is gone).
  bool send(int signal) const;
  // Sleeps on the pidfd until the process exits or `timeout` passes; whether it exited.
  bool wait_exit(std::chrono::milliseconds timeout) const;

 private:
  OwnedFd fd_;
  pid_t pid_ = 0;
};

// How `end_process` ended a process.
enum class Ended { AlreadyGone, ByTerm, ByKill, Survived };

// SIGTERM, up to `grace` for the exit, then SIGKILL and up to `kill_wait`: every signal
// and every wait through the same pidfd.
Ended end_process(const ProcessFd& process, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);

// A live process: /proc/<pid>/stat is readable and its state is neither zombie ('Z')
// nor dead ('X'). Pid 0 is never alive. Only for a look at a number not yet identified;
// once a process is, `ProcessFd::running` answers for it.
bool pid_alive(std::uint32_t pid);

// When the process started, in clock ticks since boot (field 22 of /proc/<pid>/stat);
// none when it cannot be read.
std::optional<std::uint64_t> proc_start_time(std::uint32_t pid);

// Whether the process that put its pid into a temporary file's name can no longer be
// writing it: no live process has the pid (a zombie writes nothing), or the live one
// started after the file was last written, so the pid has been reused since. Sweeps of
// leftovers use it to tell a killed write from one in flight.
bool temp_writer_gone(std::uint32_t pid, const struct timespec& file_written);

// Removes `file`, a temporary that `writer` put its pid into the name of, when it is a
// regular file and its writer is gone. Whether it went.
bool remove_ended_temp(const std::filesystem::path& file, std::uint32_t writer);

// Removes the temporary siblings of `target` (".<name>.tmp-<pid>-<seq>", `unique_temp_sibling`)
// whose writer is gone: what an atomic write killed before its rename left behind. Returns
// how many went.
std::size_t remove_ended_temp_siblings(const std::filesystem::path& target);

}  // namespace ostrel::core
