/*
 * Starts child processes, waits for them, signals them, captures their output and clears away
 * temporary files whose writer has ended. spawn checks the spec, prepares a ForkPlan and hands it
 * to a single forking thread; the child reports a failure before exec through a close-on-exec
 * pipe, and without such a report spawn returns a Child. From then on reaping and signalling go
 * through the Child's state under its mutex. run_capture drives a Child with a poll loop.
 * ProcessFd works by pidfd and so also serves processes that are not children.
 */
#include "core/process.h"

#include "core/fs.h"
#include "core/text.h"
#include "core/try.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace ostrel::core {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Takes ownership of `fd` and closes the descriptor held before. The number passed must not be the
// one already held, which would be closed and then kept.
void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

using Clock = std::chrono::steady_clock;
using Step = SpawnError::Step;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Goes through syscall, so no libc wrapper is needed. Gives -1 with errno set on failure, such as
// ENOSYS on a kernel without pidfds.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Everything the forked child needs, prepared before the fork: between fork and exec
// only async-signal-safe calls are allowed, because another thread may have held
// malloc's or stdio's locks at the moment of the fork.
struct ForkPlan {
  // Full paths to try in this order, because execve does no PATH search of its own.
  std::vector<std::string> candidates;
  std::vector<std::string> argv_text;
  // Points into argv_text and ends with a null. The texts must not change or move once these are
  // taken; the same holds for envp and env_text.
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  std::string cwd;
  int child_fds[3] = {-1, -1, -1};  // each >= 3 and close-on-exec; -1 = inherited
  bool stderr_to_stdout = false;
  bool new_session = false;
  int death_signal = 0;
  pid_t parent = 0;
  // The write end of the failure pipe, set anew for each attempt at a fork.
  int report_fd = -1;
};

// Crosses the pipe as raw bytes between two copies of the same program. Two ints are far below
// PIPE_BUF, so the write is not split.
struct ChildFailure {
  int step;
  int errnum;
};

// Ends with _exit, because exit would run the parent's exit handlers and flush its copied stdio
// buffers a second time. Spawn reaps this child and passes on the reported errno, not the exit
// code.
[[noreturn]] void fail_in_child(int report_fd, Step step, int errnum) {
  ChildFailure failure{static_cast<int>(step), errnum};
  ssize_t n;
  do {
    n = ::write(report_fd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Other threads may open descriptors without O_CLOEXEC at any moment; none of them
// may reach the child.
void close_other_fds(int keep) {
  // Two ranges leave out `keep`: for 7 they are 3 to 6 and 8 to the top. For 3 the first range
  // would be empty, which close_range rejects, so it is skipped.
  bool closed = (keep == 3 || ::close_range(3, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0U, 0) == 0;
  if (closed) return;
  rlimit limit{};
  // Where close_range fails, the numbers are closed one by one up to the soft limit, capped at
  // 1048576, or up to 65536 when there is no limit.
  long max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  for (long fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

// The spawner thread blocks every signal; the child starts with none blocked, the
// parent's handlers gone and SIGPIPE at its default (we ignore it ourselves).
void reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old{};
    // libc refuses the few real-time signals it keeps for itself; those are skipped.
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL) continue;
    // An ignored signal stays ignored through exec, so a SIGHUP that nohup switched off stays off
    // in the child too.
    if (old.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  // Unblocked only after the handlers are gone: a signal waiting at this point would otherwise run
  // the parent's handler in the child.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the forked copy and leaves only by exec or _exit. The order matters: the dup2 calls come
// before close_other_fds, which closes their sources, and a failure at any step needs the report
// descriptor still open.
[[noreturn]] void run_child(const ForkPlan& plan) {
  const int report = plan.report_fd;
  if (plan.new_session && ::setsid() < 0) fail_in_child(report, Step::Setsid, errno);
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) < 0) fail_in_child(report, Step::ParentDeath, errno);
    // The parent may have died before the request was in place; then no signal comes.
    if (::getppid() != plan.parent) ::_exit(1);
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.child_fds[target] >= 0 && ::dup2(plan.child_fds[target], target) < 0) {
      fail_in_child(report, Step::Redirect, errno);
    }
  }
  // Done after the loop, when 1 is already the child's own stdout, so 2 follows it as "2>&1"
  // would.
  if (plan.stderr_to_stdout && ::dup2(1, 2) < 0) fail_in_child(report, Step::Redirect, errno);
  // Comes before exec, so a relative program path with a slash, such as "./tool", is looked up
  // from the new folder.
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) < 0) fail_in_child(report, Step::Chdir, errno);
  close_other_fds(report);
  reset_signals();

  // Remains the answer when there is no candidate at all, as with an empty PATH.
  int error = ENOENT;
  bool denied = false;
  for (const std::string& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
      continue;
    }
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) continue;
    break;  // the program is there but cannot start (ETXTBSY, ENOEXEC, E2BIG …)
  }
  // A file found but not permitted says more than a later "not found": with /a/x not executable
  // and /b/x missing, the result is EACCES rather than ENOENT.
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  fail_in_child(report, Step::Exec, error);
}

// One request, living on the stack of the thread that waits in fork_child. The queue holds only a
// pointer to it, which stays good because fork_child does not return before `done` is set.
struct ForkJob {
  const ForkPlan* plan;
  pid_t pid = -1;
  int errnum = 0;
  bool done = false;
};

// The one thread that forks. It is never stopped: a child's parent-death signal is
// tied to the thread that forked it, which must therefore outlive every child.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed, like its thread
    return *spawner;
  }

  ForkJob fork_child(const ForkPlan& plan) {
    ForkJob job{&plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    wake_.notify_one();
    // Several callers may wait on the same condition, so each checks its own job's flag.
    finished_.wait(lock, [&] { return job.done; });
    return job;
  }

 private:
  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // With everything blocked, the parent's handlers run on other threads. The child inherits this
    // mask, so no handler can run in it between fork and reset_signals.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      ForkJob* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      // The mutex is free during the fork, so other threads can queue jobs meanwhile. Jobs are
      // still forked one after another.
      pid_t pid = ::fork();
      if (pid == 0) run_child(*job->plan);
      // Saved at once, since the locking below may change errno.
      int errnum = pid < 0 ? errno : 0;
      {
        std::lock_guard lock(mutex_);
        job->pid = pid;
        job->errnum = errnum;
        // Once this is set and the mutex released, the caller may return and its job is gone;
        // nothing may touch `job` after this block.
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<ForkJob*> queue_;
};

// An entry without "=" is taken whole as the name, since find then gives npos.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A name with a slash is used as it is; otherwise the child's own PATH decides, not the parent's.
// PATH "/a::/b" and program "x" give /a/x and /b/x: the empty part, which execvp would read as the
// working folder, is left out.
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string search = "/bin:/usr/bin";
  for (const std::string& entry : env) {
    if (env_name(entry) == "PATH") search = entry.substr(5);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  // At the last part `end` becomes the size and `start` the size plus one, which ends the loop.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string_view dir(search.data() + start, end - start);
    if (!dir.empty()) out.push_back(fmt::format("{}/{}", dir, program));
    start = end + 1;
  }
  return out;
}

// Close-on-exec and never 0, 1 or 2, so that the child's dup2 onto 0..2 cannot clobber
// another source and always clears the flag on the target.
bool raise_fd(OwnedFd& fd) {
  if (fd.get() >= 3) return true;
  // New descriptors get low numbers when this process itself runs with 0, 1 or 2 closed.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

struct StdioFailure {
  Step step;
  int errnum;
};

// Opens the child's end (and for a pipe the parent's end) of one standard stream.
std::expected<void, StdioFailure> prepare_stdio(const Stdio& stdio, int target, OwnedFd& child_end,
                                                OwnedFd& parent_end) {
  // Reads errno at the moment it is called, so nothing may run between the failing call and this
  // one.
  auto failed = [](Step step) { return std::unexpected(StdioFailure{step, errno}); };
  switch (stdio.kind) {
    case Stdio::Kind::Inherit:
    // No descriptor is prepared, so child_fds keeps -1; for SameAsStdout the child later copies 1
    // onto 2.
    case Stdio::Kind::SameAsStdout: return {};
    case Stdio::Kind::Null:
      child_end.reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!child_end.valid()) return failed(Step::OpenStdio);
      break;
    case Stdio::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) < 0) return failed(Step::Pipe);
      OwnedFd read_end(fds[0]);
      OwnedFd write_end(fds[1]);
      // The child reads its stdin and writes the other two, so the ends swap roles for target 0.
      if (target == 0) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
      }
      break;
    }
    case Stdio::Kind::Fd:
      if (stdio.fd < 0) return std::unexpected(StdioFailure{Step::OpenStdio, EBADF});
      // Duplicates the descriptor, so the caller's own stays open and remains the caller's to
      // close.
      child_end.reset(::fcntl(stdio.fd, F_DUPFD_CLOEXEC, 3));
      if (!child_end.valid()) return failed(Step::OpenStdio);
      break;
    case Stdio::Kind::AppendFile:
      child_end.reset(::open(stdio.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, stdio.create_mode));
      if (!child_end.valid()) return failed(Step::OpenStdio);
      break;
  }
  if (!raise_fd(child_end)) return failed(Step::OpenStdio);
  return {};
}

// Inherits, then removes, then sets. A name listed both in env_remove and in env therefore ends up
// set.
std::vector<std::string> child_environment(const SpawnSpec& spec) {
  std::vector<std::string> env;
  if (!spec.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, [&](const std::string& entry) {
    return std::find(spec.env_remove.begin(), spec.env_remove.end(), env_name(entry)) != spec.env_remove.end();
  });
  for (const auto& [name, value] : spec.env) {
    std::string entry = name + "=" + value;
    // Replaces an inherited entry in place instead of adding a second one, of which getenv would
    // see only the first.
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return env_name(e) == name; });
    if (it != env.end()) {
      *it = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

// A NUL would cut a text short in the C strings passed to execve and chdir, and "=" in a name
// would move the border between name and value. SameAsStdout has a meaning for stderr alone.
bool valid_spec(const SpawnSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return false;
  if (std::any_of(spec.argv.begin(), spec.argv.end(), [](const std::string& a) { return has_nul(a); })) return false;
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) return false;
  }
  if (has_nul(spec.cwd.native())) return false;
  return spec.in.kind != Stdio::Kind::SameAsStdout && spec.out.kind != Stdio::Kind::SameAsStdout;
}

// Reads the failure a child reports before exec; none when exec succeeded (the
// close-on-exec pipe then reaches end of file).
std::optional<ChildFailure> read_child_failure(int fd) {
  ChildFailure failure{};
  auto* p = reinterpret_cast<char*>(&failure);
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(fd, p + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof failure) return std::nullopt;
  return failure;
}

}  // namespace

// Kept behind a pointer, so a Child can move while the mutex, which cannot, stays where it is.
struct Child::State {
  mutable std::mutex mutex;
  pid_t pid = 0;
  // Set once, at the reap. Later calls answer from here, because a second waitpid would find no
  // such child.
  std::optional<ExitStatus> status;
  bool lost = false;  // reaped by someone else: the pid is no longer ours to signal
  // Only stops the destructor and move assignment from killing; waiting and signalling still work.
  bool detached = false;
  OwnedFd pidfd;  // taken right after the fork; invalid only where pidfds are missing
  OwnedFd in;
  OwnedFd out;
  OwnedFd err;

  // With the mutex held: reaping only happens here, so a signal sent under the same
  // mutex can never hit a recycled pid.
  std::expected<std::optional<ExitStatus>, std::error_code> poll_exit(int flags) {
    // `flags` goes to waitpid: with 0 the call blocks while holding the mutex and so holds up
    // other calls on this Child; with WNOHANG it gives nullopt while the child runs.
    if (status) return status;
    if (lost) return std::unexpected(errno_code(ECHILD));
    for (;;) {
      int raw = 0;
      pid_t r = ::waitpid(pid, &raw, flags);
      if (r == pid) {
        status = ExitStatus{raw};
        return status;
      }
      if (r == 0) return std::nullopt;
      if (errno == EINTR) continue;
      int e = errno;
      if (e == ECHILD) lost = true;
      return std::unexpected(errno_code(e));
    }
  }

  // With the mutex held and the child not reaped, so the number is still this child's
  // even without a pidfd.
  int send(int signal) const { return pidfd.valid() ? pidfd_send_signal(pidfd.get(), signal) : ::kill(pid, signal); }

  // Dropping a Child ends its process unless it was detached. The blocking poll_exit after the
  // signal reaps it, so no zombie is left behind.
  void kill_unless_done() {
    std::lock_guard lock(mutex);
    if (detached || status || lost) return;
    send(SIGKILL);
    (void)poll_exit(0);
  }
};

std::string SpawnError::os_text() const { return os_error_text(errnum); }

std::string SpawnError::text() const {
  std::string_view what;
  switch (step) {
    case Step::BadSpec: what = "invalid command"; break;
    case Step::OpenStdio: what = "open standard stream for"; break;
    case Step::Pipe: what = "create pipe for"; break;
    case Step::Fork: what = "fork for"; break;
    case Step::Setsid: what = "setsid in"; break;
    case Step::ParentDeath: what = "set parent-death signal in"; break;
    case Step::Redirect: what = "redirect standard stream in"; break;
    case Step::Chdir: what = "change folder for"; break;
    case Step::Exec: what = "exec"; break;
  }
  return fmt::format("{} {}: {}", what, program, os_text());
}

// Empty for a child ended by a signal, so that such an end cannot pass for exit code 0.
std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(raw)) return std::nullopt;
  return WEXITSTATUS(raw);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(raw)) return std::nullopt;
  return WTERMSIG(raw);
}

std::string ExitStatus::text() const {
  if (auto c = code()) return fmt::format("exit status {}", *c);
  if (auto s = signal()) {
    // Gives "TERM" for 15, hence "signal 15 (SIGTERM)", and null for numbers without a name, such
    // as real-time signals.
    const char* name = ::sigabbrev_np(*s);
    return name != nullptr ? fmt::format("signal {} (SIG{})", *s, name) : fmt::format("signal {}", *s);
  }
  return fmt::format("wait status {:#x}", raw);
}

Child::Child() = default;
Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held until now is treated as in the destructor before its state is replaced.
    if (state_) state_->kill_unless_done();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_) state_->kill_unless_done();
}

// Needs no lock, because the number is set before the Child exists and does not change. It is
// still given after the reap, when another process may carry it; id() is empty then.
pid_t Child::pid() const { return state_ ? state_->pid : 0; }

std::optional<pid_t> Child::id() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->status || state_->lost) return std::nullopt;
  return state_->pid;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (!state_) return std::unexpected(errno_code(EINVAL));
  std::lock_guard lock(state_->mutex);
  return state_->poll_exit(WNOHANG);
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_for(std::chrono::milliseconds timeout,
                                                                          std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + timeout;
  // At least 1 ms, so a poll step of zero does not spin. Sleeping between looks leaves the mutex
  // free for another thread to signal the child.
  const auto step = std::max(poll, std::chrono::milliseconds(1));
  for (;;) {
    auto result = try_wait();
    if (!result || *result) return result;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // The last sleep is cut to the time left: with a 50 ms step and 20 ms to go it sleeps 20 ms,
    // and the loop then looks once more before giving up.
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
  }
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (!state_) return std::unexpected(errno_code(EINVAL));
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      OSTREL_TRY(result, state_->poll_exit(WNOHANG));
      if (*result) return **result;
    }
    // Block without reaping, so that the reap itself stays under the mutex.
    siginfo_t info{};
    // ECHILD can mean that another thread reaped the child meanwhile; the next turn then finds the
    // stored status, or marks the child lost and returns the error.
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR &&
        errno != ECHILD) {
      return std::unexpected(errno_code(errno));
    }
  }
}

// Looks without reaping. The zombie keeps its pid reserved, so signal_group can still reach the
// rest of the group afterwards.
std::expected<bool, std::error_code> Child::has_exited() {
  if (!state_) return std::unexpected(errno_code(EINVAL));
  std::lock_guard lock(state_->mutex);
  if (state_->status) return true;
  if (state_->lost) return std::unexpected(errno_code(ECHILD));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // waitid also returns 0 when nothing has exited yet; si_pid is then 0, so the comparison
      // tells the two apart.
      return info.si_pid == state_->pid;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) state_->lost = true;
    return std::unexpected(errno_code(errno));
  }
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::kill(int signal) {
  if (!state_) return std::unexpected(errno_code(EINVAL));
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  if (state_->lost) return std::unexpected(errno_code(ESRCH));
  if (state_->send(signal) < 0) return std::unexpected(errno_code(errno));
  // SIGKILL cannot be caught, so the call waits for the end and returns the status. After another
  // signal the child may take its time or go on, so there is just one look.
  return state_->poll_exit(signal == SIGKILL ? 0 : WNOHANG);
}

std::expected<void, std::error_code> Child::signal_group(int signal) {
  if (!state_) return std::unexpected(errno_code(EINVAL));
  std::lock_guard lock(state_->mutex);
  // Reaped, the number may lead someone else's group by now.
  if (state_->status || state_->lost) return std::unexpected(errno_code(ESRCH));
  // A negative number addresses a whole process group, and -1 nearly every process, so small
  // numbers are refused. The call reaches a group only if the child leads one, as it does after
  // new_session.
  if (state_->pid <= 1) return std::unexpected(errno_code(EINVAL));
  if (::kill(-state_->pid, signal) < 0) return std::unexpected(errno_code(errno));
  return {};
}

// Afterwards nothing reaps the child unless the caller still waits for it; detach_reaped hands
// that wait to a thread.
void Child::detach() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
}

void Child::detach_reaped() {
  if (!state_) return;
  // The thread owns the state from now on; its wait reaps under the state's mutex.
  std::thread([child = Child(std::move(state_))]() mutable { (void)child.wait(); }).detach();
}

// The caller owns the parent's end from then on. A stream that was not set up as a pipe gives an
// invalid descriptor.
OwnedFd Child::take_stdin() { return state_ ? std::move(state_->in) : OwnedFd(); }
OwnedFd Child::take_stdout() { return state_ ? std::move(state_->out) : OwnedFd(); }
OwnedFd Child::take_stderr() { return state_ ? std::move(state_->err) : OwnedFd(); }

std::expected<Child, SpawnError> spawn(const SpawnSpec& spec) {
  const std::string program = spec.argv.empty() ? std::string() : spec.argv[0];
  auto fail = [&](Step step, int errnum) { return std::unexpected(SpawnError{step, errnum, program}); };
  if (!valid_spec(spec)) return fail(Step::BadSpec, EINVAL);

  ForkPlan plan;
  plan.argv_text = spec.argv;
  // Pointers are taken only once the vector is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (std::string& a : plan.argv_text) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.env_text = child_environment(spec);
  for (std::string& e : plan.env_text) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.candidates = program_candidates(program, plan.env_text);
  plan.cwd = spec.cwd.native();
  plan.new_session = spec.new_session;
  plan.death_signal = spec.parent_death_signal.value_or(0);
  // getppid in the child gives the process id, whichever thread forked, so this value can be
  // compared with it.
  plan.parent = ::getpid();

  // These own the child's ends until spawn returns, so that a retry can use them again. Once they
  // close, a reader of the parent's end can see end of file.
  OwnedFd child_ends[3];
  OwnedFd parent_ends[3];
  const Stdio* streams[3] = {&spec.in, &spec.out, &spec.err};
  for (int i = 0; i < 3; ++i) {
    if (auto r = prepare_stdio(*streams[i], i, child_ends[i], parent_ends[i]); !r) {
      return fail(r.error().step, r.error().errnum);
    }
    plan.child_fds[i] = child_ends[i].get();
  }
  plan.stderr_to_stdout = spec.err.kind == Stdio::Kind::SameAsStdout;

  // A zero or negative setting still means one attempt.
  const int tries = std::max(1, spec.etxtbsy_tries);
  for (int attempt = 1;; ++attempt) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) return fail(Step::Pipe, errno);
    OwnedFd report_read(report[0]);
    OwnedFd report_write(report[1]);
    // close_other_fds also relies on a report number of at least 3.
    if (!raise_fd(report_read) || !raise_fd(report_write)) return fail(Step::Pipe, errno);
    plan.report_fd = report_write.get();

    ForkJob job = Spawner::instance().fork_child(plan);
    // The parent's copy of the write end must be closed before reading, or end of file would never
    // come and the read below would block for good.
    report_write.reset();
    if (job.pid < 0) return fail(Step::Fork, job.errnum);

    std::optional<ChildFailure> failure = read_child_failure(report_read.get());
    if (!failure) {
      auto state = std::make_unique<Child::State>();
      state->pid = job.pid;
      // The child is not reaped yet, so the number is still its own even if it has already exited.
      state->pidfd.reset(pidfd_open(job.pid));
      state->in = std::move(parent_ends[0]);
      state->out = std::move(parent_ends[1]);
      state->err = std::move(parent_ends[2]);
      return Child(std::move(state));
    }
    int raw = 0;
    // A child that reported a failure exits at once and never becomes a Child, so it is reaped
    // here.
    while (::waitpid(job.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    auto step = static_cast<Step>(failure->step);
    // ETXTBSY means the program file is still open for writing somewhere, perhaps in a process
    // another thread has just forked. That tends to pass, so spawn pauses and forks again with a
    // new report pipe.
    if (step == Step::Exec && failure->errnum == ETXTBSY && attempt < tries) {
      std::this_thread::sleep_for(spec.etxtbsy_pause);
      continue;
    }
    return fail(step, failure->errnum);
  }
}

namespace {

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes without raising SIGPIPE in this process when the child closed its end.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old, pending;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::sigpending(&pending);
  // A SIGPIPE already waiting came from elsewhere and must be left for its receiver.
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int e = errno;
  // The signal raised by the write is pending on this thread. It is taken off before the old mask
  // returns, or it would be delivered then.
  if (n < 0 && e == EPIPE && !was_pending) {
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls above may have changed errno, which the caller reads to tell a full pipe from
  // a closed one.
  errno = e;
  return n;
}

// Reads what is there now; closes `fd` at end of file. A read error is returned.
std::expected<void, int> drain(OwnedFd& fd, std::string& into) {
  constexpr std::size_t kMaxPerCall = 1 << 20;  // let the other stream have its turn
  char buf[65536];
  std::size_t taken = 0;
  // Counts on a non-blocking descriptor, as EAGAIN is what ends the loop while the writer lives.
  // The limit is checked before each read, so one call takes at most 1048575 + 65536 bytes. An
  // already closed descriptor returns success at once.
  while (fd.valid() && taken < kMaxPerCall) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      fd.reset();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    int e = errno;
    fd.reset();
    return std::unexpected(e);
  }
  return {};
}

}  // namespace

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::Spawn: return spawn ? spawn->text() : os_error_text(errnum);
    case Kind::TimedOut: return fmt::format("no exit within {} ms", timeout.count());
    case Kind::Wait: return fmt::format("wait for child: {}", os_error_text(errnum));
    case Kind::Io: return fmt::format("read child output: {}", os_error_text(errnum));
  }
  return {};
}

std::expected<Captured, CaptureError> run_capture(SpawnSpec spec, const CaptureOptions& options) {
  // Replaces whatever streams the caller set. Without input the child reads end of file from
  // /dev/null instead of sharing this process's stdin.
  spec.in = options.input ? Stdio::pipe() : Stdio::null();
  spec.out = Stdio::pipe();
  spec.err = Stdio::pipe();
  // Taken before spawn, so the timeout also covers its pauses between attempts.
  const auto started = Clock::now();
  auto child = spawn(spec);
  if (!child) {
    return std::unexpected(
        CaptureError{.kind = CaptureError::Kind::Spawn, .spawn = child.error(), .errnum = child.error().errnum});
  }

  CaptureError failure{.pid = child->pid(), .timeout = options.timeout};
  auto fail = [&](CaptureError::Kind kind, int errnum) {
    failure.kind = kind;
    failure.errnum = errnum;
    return std::unexpected(std::move(failure));
  };
  // The output gathers inside `failure`, so an error returned later carries whatever was read up
  // to then.
  std::string& out = failure.out;
  std::string& err = failure.err;

  OwnedFd in = child->take_stdin();
  OwnedFd out_fd = child->take_stdout();
  OwnedFd err_fd = child->take_stderr();
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  // An empty input closes the pipe at once, which the child sees as end of file.
  if (in.valid() && pending.empty()) in.reset();
  // Readable once the child has exited: its pipes close a moment before it can be reaped,
  // and without this the loop slept a whole poll step then, on every run.
  OwnedFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
  // Blocking on one pipe while the child waits on another would hold up both sides, so all three
  // are served in turn without blocking.
  for (OwnedFd* fd : {&in, &out_fd, &err_fd}) {
    if (fd->valid()) set_nonblocking(fd->get());
  }

  const auto deadline = started + options.timeout;
  const auto poll_step = std::max(options.poll, std::chrono::milliseconds(1));
  for (;;) {
    // Room for out, err, in and the pidfd. The pidfd has no owner entry and, when present, sits at
    // index `count`.
    pollfd fds[4];
    OwnedFd* owners[3];
    nfds_t count = 0;
    for (OwnedFd* fd : {&out_fd, &err_fd}) {
      if (!fd->valid()) continue;
      fds[count] = {fd->get(), POLLIN, 0};
      owners[count++] = fd;
    }
    if (in.valid()) {
      fds[count] = {in.get(), POLLOUT, 0};
      owners[count++] = &in;
    }
    nfds_t watched = count;
    if (exited.valid()) fds[watched++] = {exited.get(), POLLIN, 0};
    auto now = Clock::now();
    // Past the deadline the negative rest becomes zero. Rounding up keeps a rest of 0.4 ms from
    // turning into a zero wait that spins.
    auto wait = std::clamp<Clock::duration>(deadline - now, Clock::duration::zero(), poll_step);
    int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (watched > 0) {
      if (::poll(fds, watched, wait_ms) < 0 && errno != EINTR) {
        // Saved before the kill, whose own system calls may change errno.
        int e = errno;
        (void)child->kill(SIGKILL);
        return fail(CaptureError::Kind::Io, e);
      }
    } else {
      // With the pipes closed and no pidfd there is nothing to poll, just the timed look at the
      // child.
      std::this_thread::sleep_for(wait);
    }

    for (nfds_t i = 0; i < count; ++i) {
      // Also covers a poll interrupted by a signal: revents still holds the zeros set above.
      if (fds[i].revents == 0) continue;
      if (owners[i] == &in) {
        ssize_t n = write_quietly(in.get(), pending.data(), pending.size());
        // A partial write leaves the rest for the next round: of 100000 bytes with 65536 taken,
        // 34464 remain.
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        // A child that closed its input early just did not want the rest.
        if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
        continue;
      }
      std::string& into = owners[i] == &out_fd ? out : err;
      if (auto r = drain(*owners[i], into); !r) {
        (void)child->kill(SIGKILL);
        return fail(CaptureError::Kind::Io, r.error());
      }
    }

    auto status = child->try_wait();
    if (!status) {
      (void)child->kill(SIGKILL);
      return fail(CaptureError::Kind::Wait, status.error().value());
    }
    // The child's exit ends the run, not end of file: a process it started may have inherited the
    // pipes and hold them open much longer.
    if (*status) {
      // What the child wrote before it exited is in the pipes now.
      (void)drain(out_fd, out);
      (void)drain(err_fd, err);
      return Captured{**status, std::move(out), std::move(err)};
    }
    // Said exited yet not reapable: back to the plain poll step rather than a busy loop.
    if (watched > count && fds[count].revents != 0) exited.reset();
    // Checked after the look at the child, so one that has finished by the deadline still counts
    // as a success.
    if (Clock::now() >= deadline) {
      (void)child->kill(SIGKILL);
      (void)drain(out_fd, out);
      (void)drain(err_fd, err);
      return fail(CaptureError::Kind::TimedOut, 0);
    }
  }
}

std::optional<ProcessFd> ProcessFd::open(pid_t pid) {
  // kill(2) reads 0, -1 and below as groups or everyone; 1 is never ours to end.
  if (pid <= 1) return std::nullopt;
  OwnedFd fd(pidfd_open(pid));
  if (!fd.valid()) return std::nullopt;
  ProcessFd process;
  process.fd_ = std::move(fd);
  process.pid_ = pid;
  return process;
}

// Opens first, asks next, then checks that the process still runs. While it runs its pid cannot
// pass to another, so what `is_it` saw under that number belongs to the process held.
std::optional<ProcessFd> ProcessFd::identify(pid_t pid, const std::function<bool(pid_t)>& is_it) {
  auto process = open(pid);
  if (!process || !is_it(pid) || !process->running()) return std::nullopt;
  return process;
}

// A pidfd becomes readable when its process ends, so a poll without an event means it runs. A
// zombie counts as ended, and so does a failed poll.
bool ProcessFd::running() const {
  if (!fd_.valid()) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

bool ProcessFd::send(int signal) const {
  if (!fd_.valid()) {
    // The same errno the kernel gives for a vanished process, so end_process reads both cases
    // alike.
    errno = ESRCH;
    return false;
  }
  return pidfd_send_signal(fd_.get(), signal) == 0;
}

bool ProcessFd::wait_exit(std::chrono::milliseconds timeout) const {
  if (!fd_.valid()) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_.get(), POLLIN, 0};
    // One round waits at most 60 s, which keeps a long timeout within poll's int: 90 s takes a
    // round of 60 and one of 30.
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return !running();
    if (left <= 0) return false;
  }
}

Ended end_process(const ProcessFd& process, std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  if (!process.running()) return Ended::AlreadyGone;
  // The process may end by itself between the check and the signal. Other errors, such as EPERM,
  // do not stop here; the waits below decide.
  if (!process.send(SIGTERM) && errno == ESRCH) return Ended::AlreadyGone;
  if (process.wait_exit(grace)) return Ended::ByTerm;
  (void)process.send(SIGKILL);
  return process.wait_exit(kill_wait) ? Ended::ByKill : Ended::Survived;
}

bool pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  auto stat = read_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return false;
  std::string_view text = *stat;
  // The name in parentheses can itself hold spaces and brackets: in "12 (a) b) S 1" only the last
  // ")" ends it.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = trim(text.substr(close + 1));
  std::string_view state = rest.substr(0, rest.find_first_of(" \t\n"));
  // A zombie (Z) or dead (X) process can still have its entry but no longer runs.
  return state != "Z" && state != "X";
}

std::optional<std::uint64_t> proc_start_time(std::uint32_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  std::string_view rest = *stat;
  std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest = rest.substr(close + 1);
  // The fields after the name: state is the first, the start time the twentieth.
  for (int field = 0;; ++field) {
    std::size_t begin = rest.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest = rest.substr(begin);
    std::size_t end = rest.find_first_of(" \t\n");
    // `field` counts from 0, so 19 is the twentieth after the name.
    if (field == 19) return parse_u64(rest.substr(0, end));
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
}

namespace {

// When the process started, on the wall clock: /proc/<pid>/stat gives clock ticks since
// boot, and the boot moment is now on the wall clock minus now since boot.
std::optional<std::int64_t> process_start_ns(std::uint32_t pid) {
  auto ticks = proc_start_time(pid);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  timespec wall{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  // At 100 ticks a second one tick is 10000000 ns, so 250 ticks put the start 2.5 s after boot.
  return ns(wall) - ns(boot) + std::int64_t(*ticks) * (1'000'000'000 / hz);
}

}  // namespace

// True when the pid no longer runs, or when it now belongs to a process that started too late to
// have written the file.
bool temp_writer_gone(std::uint32_t pid, const struct timespec& file_written) {
  if (!pid_alive(pid)) return true;
  auto started = process_start_ns(pid);
  // With an unknown start time the writer counts as still there, so the file is kept.
  if (!started) return false;
  // The two clocks are read apart and the tick is coarse: a second of slack keeps a
  // writer that started just before its file from ever counting as a stranger.
  constexpr std::int64_t kSlack = 1'000'000'000;
  std::int64_t written = std::int64_t(file_written.tv_sec) * 1'000'000'000 + file_written.tv_nsec;
  // For a file written at second 100, a process started at 100.5 may be the writer, while one
  // started at 105 merely reuses the pid.
  return *started > written + kSlack;
}

bool remove_ended_temp(const std::filesystem::path& file, std::uint32_t writer) {
  struct stat st{};
  // lstat judges a link itself instead of what it leads to, so links, folders and devices are left
  // alone.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return temp_writer_gone(writer, st.st_mtim) && ::unlink(file.c_str()) == 0;
}

std::size_t remove_ended_temp_siblings(const std::filesystem::path& target) {
  // For the target "a.json" this is ".a.json.tmp-". A name with this prefix but no readable writer
  // is kept.
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened gives an empty range, and the count stays 0.
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto writer = temp_sibling_writer(name);
    if (writer && remove_ended_temp(entry.path(), *writer)) ++removed;
  }
  return removed;
}

}  // namespace ostrel::core
