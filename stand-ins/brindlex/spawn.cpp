/*
 * Starts a program with fork and execve and reports whether the exec itself worked. The parent
 * prepares pipes and argument arrays, the child sets up its signals, descriptors and folder, and a
 * third pipe carries the child's errno back. spawn_child blocks until that pipe closes or delivers
 * an error, so a returned pid belongs to a program that did start.
 */
#include "spawn.h"

#include "core/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace brindlex {

std::expected<Spawned, std::string> spawn_child(const SpawnSpec& spec) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&]() {
    // -1 marks an end that is not open, which lets this run at any stage.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (spec.pipes && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    close_all();
    return std::unexpected("pipe: " + ostrel::core::os_error_text(errno));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_all();
    return std::unexpected("pipe: " + ostrel::core::os_error_text(errno));
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  // These pointers borrow from `spec`, whose strings must stay unchanged until the exec.
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  // Caps the descriptor loop in the child: a limit of 1024 is used as it is, while an unlimited or
  // larger one becomes 65536.
  int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    return std::unexpected("fork: " + ostrel::core::os_error_text(errno));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (::getppid() != parent) ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The daemon ignores SIGPIPE and SIGHUP; an ignored disposition would survive exec.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    if (spec.new_session) ::setsid();
    int in = spec.pipes ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    // The copy made by dup2 is not close-on-exec, unlike the pipe end it came from, so it survives
    // the exec.
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (spec.pipes) ::dup2(out_pipe[1], STDOUT_FILENO);
    // Only stdin, stdout and stderr reach the child, even descriptors someone else
    // leaked into the daemon; the error pipe is close-on-exec already.
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != err_pipe[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) {
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(spec.program.c_str(), argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }

  ::close(err_pipe[1]);
  // With the parent's write end open, the read below would never see end of file. The -1 keeps
  // close_all from closing it twice.
  err_pipe[1] = -1;
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  err_pipe[0] = -1;
  // A whole int means chdir or execve failed, and the child is reaped so no zombie stays. A
  // successful exec closes the pipe and the read returns 0.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    close_all();
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(fmt::format("cannot start {}: {}", spec.program, ostrel::core::os_error_text(child_errno)));
  }
  Spawned out;
  out.pid = pid;
  if (spec.pipes) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The caller now owns both descriptors and must close them.
    out.stdin_fd = in_pipe[1];
    out.stdout_fd = out_pipe[0];
  }
  return out;
}

}  // namespace brindlex
