/*
 * Starts a child with pipes on its three standard streams and talks to it. read_line and finish
 * both go through pump, which waits on the two output pipes together and appends what arrives to
 * out_ or err_, so a child that logs a lot is not held up by a full error pipe while a test waits
 * for a line. A descriptor of -1 marks a stream that is closed. run_program joins the steps:
 * start, write, finish, copy the outputs.
 */
#include "cred_mcp/child.h"

#include "support/temp_home.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ostrel::test {

namespace {

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  core::SpawnSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(options.env);
  spec.env_remove = std::move(options.env_remove);
  spec.in = core::Stdio::pipe();
  spec.out = core::Stdio::pipe();
  spec.err = core::Stdio::pipe();
  auto child = core::spawn(spec);
  if (!child) throw std::runtime_error(child.error().text());
  child_ = std::move(*child);
  in_ = child_.take_stdin().release();
  outfd_ = child_.take_stdout().release();
  errfd_ = child_.take_stderr().release();
  // Only the reading ends are non-blocking; write() relies on a blocking pipe to get all its bytes
  // out.
  set_nonblock(outfd_);
  set_nonblock(errfd_);
}

ChildProcess::~ChildProcess() {
  for (int fd : {in_, outfd_, errfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child has gone; its status tells the test
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Lets finish() call this again after a test has closed the input itself.
  in_ = -1;
}

bool ChildProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  int n = 0;
  if (outfd_ >= 0) fds[n++] = {outfd_, POLLIN, 0};
  if (errfd_ >= 0) fds[n++] = {errfd_, POLLIN, 0};
  if (n == 0) return true;
  int ready = ::poll(fds, n, static_cast<int>(limit.count()));
  // An interrupted poll returns true, so the caller works out the time left and tries again. A
  // time-out or any other error is false.
  if (ready <= 0) return ready < 0 && errno == EINTR;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == outfd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(fds[i].fd);
      (is_out ? outfd_ : errfd_) = -1;
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer comes first, because one read may bring several lines. They are still handed out
    // after the pipe has closed.
    if (auto nl = out_.find('\n'); nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (outfd_ < 0)) return std::nullopt;
    if (!pump(left)) return std::nullopt;
  }
}

int ChildProcess::finish(std::chrono::milliseconds limit) {
  close_stdin();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (outfd_ >= 0 || errfd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) {
      child_.kill(SIGKILL);
      break;
    }
  }
  // Reached when both outputs have ended or after the kill, so the child is not waited for while
  // it is stuck on a full pipe. A killed child gives -9.
  auto status = child_.wait();
  if (!status) return -1;
  if (auto code = status->code()) return *code;
  return status->signal() ? -*status->signal() : -1;
}

RunResult run_program(std::vector<std::string> argv, std::string_view input, ChildOptions options) {
  ChildProcess child(std::move(argv), std::move(options));
  child.write(input);
  RunResult r;
  r.status = child.finish();
  r.out = child.out();
  r.err = child.err();
  return r;
}

std::string cred_mcp_binary() { return (build_dir() / "runtime/cred-mcp/ostrel-cred-mcp").string(); }

}  // namespace ostrel::test
