#include "support/child_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace ostrel::test {
namespace {

constexpr std::size_t max_children = 512;

pid_t guarded_by = 0;

// Appends the decimal digits of `n` at `at`; returns the end.
char* put_number(char* at, long n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (k > 0) *at++ = digits[--k];
  return at;
}

char* put_text(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// The children of one thread of `pid`, appended to out[n..cap).
std::size_t thread_children(pid_t pid, const char* tid, pid_t* out, std::size_t n, std::size_t cap) {
  char path[96];
  char* end = put_text(put_text(put_number(put_text(path, "/proc/"), pid), "/task/"), tid);
  *put_text(end, "/children") = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return n;
  char buf[4096];
  long value = -1;
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
      } else if (value >= 0) {
        if (n < cap) out[n++] = static_cast<pid_t>(value);
        value = -1;
      }
    }
  }
  if (value >= 0 && n < cap) out[n++] = static_cast<pid_t>(value);
  ::close(fd);
  return n;
}

// The children of every thread of `pid` (a child is listed under the thread that forked it).
std::size_t children_of(pid_t pid, pid_t* out, std::size_t cap) {
  char path[64];
  *put_text(put_number(put_text(path, "/proc/"), pid), "/task") = '\0';
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t n = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        ino64_t ino;
        off64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + at);
      if (e->name[0] >= '0' && e->name[0] <= '9') n = thread_children(pid, e->name, out, n, cap);
      at += e->reclen;
    }
  }
  ::close(dir);
  return n;
}

// The guard's wake-ups, whichever thread takes the signal: a program may already run a thread
// when main starts (the web engine's initialiser starts one) that blocks nothing, and a signal
// blocked only in the guard's thread goes to that one. So the guard blocks nothing: a handler
// for the process writes the signal's number here, and the guard polls the read end beside
// the test's pidfd.
int wake_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe drops the byte, and the guard re-reads the children anyway.
  [[maybe_unused]] ssize_t wrote = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

constexpr int handled[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reads what the handler wrote; the forwarded signals go to the test.
void drain_wake_pipe(int test_pidfd, pid_t test) {
  unsigned char got[64];
  for (ssize_t n; (n = ::read(wake_pipe[0], got, sizeof got)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (got[i] == SIGCHLD) continue;
      if (test_pidfd >= 0) {
        pidfd_send_signal(test_pidfd, got[i]);
      } else if (test > 0) {
        ::kill(test, got[i]);  // still our unreaped child, so the number is still its own
      }
    }
  }
}

// Waits for a wake-up (a signal, or `pidfd` readable when its process ended) or `limit_ms`.
void wait_for_wake(int pidfd, int limit_ms) {
  pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  ::poll(fds, pidfd >= 0 ? 2 : 1, limit_ms);
}

// Kills what is still below `self`, reaping as it goes, until no child is left. Orphans of
// the killed come here (the subreaper) and are killed in the next round. A child that will
// not go (stuck in the kernel, or a kernel without the children lists) is left after a
// few seconds rather than holding the test's end forever.
void end_everything_below(pid_t self) {
  for (int round = 0; round < 100; ++round) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pid_t kids[max_children];
    std::size_t n = children_of(self, kids, max_children);
    if (n == 0 && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    for (std::size_t i = 0; i < n; ++i) kill_tree(kids[i]);
    // A death wakes this through the SIGCHLD handler. The limit only bounds a lost wake-up;
    // each round re-reads the tree.
    wait_for_wake(-1, 100);
    drain_wake_pipe(-1, 0);
  }
}

// Exits as the test did: its exit code, or its signal raised again here (without a core
// file of our own, which would only describe the guard).
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The test, told that its guard is gone: its tree ends with it.
void on_guard_gone(int) { kill_tree(::getpid()); }

int guard_gone_signal() { return SIGRTMIN + 3; }

// OSTREL_TEST_GUARD_HOLD=1 (tests of the guard only): the guard waits, without reaping, until
// the test has ended before it starts its own wait, as a guard that a loaded machine kept from
// running would find it.
void hold_if_asked(pid_t test) {
  const char* hold = std::getenv("OSTREL_TEST_GUARD_HOLD");
  if (hold == nullptr || std::strcmp(hold, "1") != 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(test), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// The guard's side: forwards the signals a user or a script sends it, waits for the test,
// then ends what is left and exits as the test did. Never returns.
[[noreturn]] void guard(pid_t test, int test_pidfd) {
  hold_if_asked(test);
  int status = 0;
  for (bool running = true; running;) {
    // The pidfd wakes this when the test ends; the limit only bounds a lost wake-up (no pidfd
    // on an old kernel), as each round re-checks with waitpid.
    wait_for_wake(test_pidfd, test_pidfd >= 0 ? 1000 : 100);
    drain_wake_pipe(test_pidfd, running ? test : 0);
    int one = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &one, WNOHANG)) > 0;) {
      if (ended == test) {
        status = one;
        running = false;
      }
    }
  }
  if (test_pidfd >= 0) ::close(test_pidfd);
  end_everything_below(::getpid());
  exit_like(status);
}

// Forks the guarded child; returns the child's pid in the guard and 0 in the child. The guard
// gets the child's pidfd in `test_pidfd` and the handlers of its signals; the child keeps the
// dispositions and the mask it had.
pid_t split(int& test_pidfd) {
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("child guard: pipe");
    std::exit(2);
  }
  struct sigaction before[std::size(handled)];
  struct sigaction wake{};
  wake.sa_handler = on_signal;
  wake.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigfillset(&wake.sa_mask);
  // Blocked in this thread only across the fork, so that the child starts with none of them
  // handled; one arriving meanwhile is taken by another thread's handler, or waits for the
  // child's own disposition.
  sigset_t these;
  sigset_t mask;
  sigemptyset(&these);
  for (int sig : handled) sigaddset(&these, sig);
  ::pthread_sigmask(SIG_BLOCK, &these, &mask);
  for (std::size_t i = 0; i < std::size(handled); ++i) ::sigaction(handled[i], &wake, &before[i]);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("child guard: PR_SET_CHILD_SUBREAPER");
    std::exit(2);
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("child guard: fork");
    std::exit(2);
  }
  if (child == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (std::size_t i = 0; i < std::size(handled); ++i) ::sigaction(handled[i], &before[i], nullptr);
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return 0;
  }
  // Taken while the child is ours and unreaped, so it names the child and nothing else.
  test_pidfd = pidfd_open(child);
  // Signals that came while blocked run the handler now.
  sigset_t unblock = these;
  for (int sig : handled) {
    if (sigismember(&mask, sig)) sigdelset(&unblock, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  return child;
}

// The parent of `pid` from /proc/<pid>/stat (whose name field may hold ')'), or -1.
pid_t parent_of(pid_t pid) {
  char path[64];
  *put_text(put_number(put_text(path, "/proc/"), pid), "/stat") = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return -1;
  buf[got] = '\0';
  const char* close = nullptr;
  for (const char* at = buf; *at != '\0'; ++at) {
    if (*at == ')') close = at;
  }
  // ") S 1234 ..."
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return -1;
  long parent = 0;
  const char* at = close + 4;
  if (*at < '0' || *at > '9') return -1;
  for (; *at >= '0' && *at <= '9'; ++at) parent = parent * 10 + (*at - '0');
  return static_cast<pid_t>(parent);
}

// Kills `pid` (named by `pidfd`) and everything below it.
// A child is signalled through a pidfd taken while it was still the child of the stopped
// process that listed it: a number whose process ended meanwhile may already be a stranger's.
void kill_tree_named(pid_t pid, int pidfd) {
  if (pid != ::getpid()) pidfd_send_signal(pidfd, SIGSTOP);
  pid_t kids[max_children];
  std::size_t n = children_of(pid, kids, max_children);
  for (std::size_t i = 0; i < n; ++i) {
    // No pidfd: it has gone, and its number is no longer its own to signal.
    int fd = pidfd_open(kids[i]);
    if (fd < 0) continue;
    if (parent_of(kids[i]) == pid) kill_tree_named(kids[i], fd);
    ::close(fd);
  }
  pidfd_send_signal(pidfd, SIGKILL);
}

}  // namespace

void kill_tree(pid_t pid) {
  int fd = pidfd_open(pid);
  if (fd < 0) return;  // gone
  kill_tree_named(pid, fd);
  ::close(fd);
}

pid_t tree_top() { return guarded_by != 0 ? guarded_by : ::getpid(); }

void guard_children() {
  const char* off = std::getenv("OSTREL_TEST_UNGUARDED");
  if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return;
  pid_t guard_pid = ::getpid();
  int test_pidfd = -1;
  pid_t test = split(test_pidfd);
  if (test > 0) guard(test, test_pidfd);
  guarded_by = guard_pid;

  struct sigaction gone{};
  gone.sa_handler = on_guard_gone;
  sigemptyset(&gone.sa_mask);
  ::sigaction(guard_gone_signal(), &gone, nullptr);
  ::prctl(PR_SET_PDEATHSIG, guard_gone_signal());
  // The guard may have died before the line above: then this process has a new parent.
  if (::getppid() != guard_pid) kill_tree(::getpid());
}

void exec_guarded(char** argv) {
  pid_t guard_pid = ::getpid();
  int test_pidfd = -1;
  pid_t child = split(test_pidfd);
  if (child > 0) guard(child, test_pidfd);
  // A handler does not survive exec: the command itself just ends with its guard.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard_pid) ::_exit(1);
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "child guard: cannot run %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

}  // namespace ostrel::test
