#include "support/child_guard.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <ctime>
#include <initializer_list>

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

// Kills what is still below `self`, reaping as it goes, until no child is left. Orphans of
// the killed come here (the subreaper) and are killed in the next round. A child that will
// not go (stuck in the kernel, or a kernel without the children lists) is left after a
// few seconds rather than holding the test's end forever.
void end_everything_below(pid_t self) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (int round = 0; round < 100; ++round) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pid_t kids[max_children];
    std::size_t n = children_of(self, kids, max_children);
    if (n == 0 && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    for (std::size_t i = 0; i < n; ++i) kill_tree(kids[i]);
    // SIGCHLD is blocked here; a death since the last round leaves it pending. The limit only
    // bounds a lost wake-up; each round re-reads the tree.
    timespec limit{0, 100'000'000};
    ::sigtimedwait(&chld, nullptr, &limit);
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
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The test, told that its guard is gone: its tree ends with it.
void on_guard_gone(int) { kill_tree(::getpid()); }

int guard_gone_signal() { return SIGRTMIN + 3; }

// The guard's side: forwards the signals a user or a script sends it, waits for the test,
// then ends what is left and exits as the test did. Never returns.
[[noreturn]] void guard(pid_t test, const sigset_t& waited) {
  int status = 0;
  for (bool running = true; running;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      ::kill(test, sig);
      continue;
    }
    int one = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &one, WNOHANG)) > 0;) {
      if (ended == test) {
        status = one;
        running = false;
      }
    }
  }
  end_everything_below(::getpid());
  exit_like(status);
}

// Forks the guarded child with the guard's signals blocked; returns the child's pid in the
// guard and 0 in the child (whose mask is restored). `waited` gets the guard's signals.
pid_t split(sigset_t& waited) {
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&waited, sig);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &waited, &before);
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
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  return child;
}

}  // namespace

void kill_tree(pid_t pid) {
  if (pid != ::getpid()) ::kill(pid, SIGSTOP);
  pid_t kids[max_children];
  std::size_t n = children_of(pid, kids, max_children);
  for (std::size_t i = 0; i < n; ++i) kill_tree(kids[i]);
  ::kill(pid, SIGKILL);
}

pid_t tree_top() { return guarded_by != 0 ? guarded_by : ::getpid(); }

void guard_children() {
  const char* off = std::getenv("OSTREL_TEST_UNGUARDED");
  if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return;
  pid_t guard_pid = ::getpid();
  sigset_t waited;
  pid_t test = split(waited);
  if (test > 0) guard(test, waited);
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
  sigset_t waited;
  pid_t child = split(waited);
  if (child > 0) guard(child, waited);
  // A handler does not survive exec: the command itself just ends with its guard.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard_pid) ::_exit(1);
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "child guard: cannot run %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

}  // namespace ostrel::test
