#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/process.h"
#include "core/text.h"
#include "monitors/monitor.h"

extern char** environ;

namespace ostrel::monitor {

namespace {

using Steady = std::chrono::steady_clock;

// Agent-written commands run as the user; they get what a login shell needs and none of
// the program's own credentials.
bool allowed_env_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "USER",   "LOGNAME",        "SHELL",
                                                "LANG", "TZ",   "TMPDIR", "XDG_RUNTIME_DIR"};
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return name.starts_with("LC_");
}

std::vector<std::pair<std::string, std::string>> allowed_env() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq);
    if (allowed_env_name(name)) out.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return out;
}

struct Stream {
  core::OwnedFd fd;
  std::string kept;
  std::uint64_t total = 0;
};

// Reads what is there now; false once the stream has ended.
bool read_ready(Stream& s) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      s.total += static_cast<std::uint64_t>(n);
      if (s.kept.size() < kMaxCapture) {
        s.kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxCapture - s.kept.size()));
      }
      continue;
    }
    if (n == 0) {
      s.fd.reset();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    s.fd.reset();
    return false;
  }
}

// Polls both streams until both ended or `until` passed. What is already in the pipes is
// read even when `until` has passed by the first look: on a loaded machine the thread may
// wake only after the drain's time is up, and the output the shell wrote must not be lost.
void pump(Stream& out, Stream& err, Steady::time_point until) {
  for (bool last = false; !last && (out.fd.valid() || err.fd.valid());) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    last = left <= 0;
    pollfd fds[2];
    nfds_t n = 0;
    Stream* which[2];
    for (Stream* s : {&out, &err}) {
      if (s->fd.valid()) {
        fds[n] = {s->fd.get(), POLLIN, 0};
        which[n++] = s;
      }
    }
    int r = ::poll(fds, n, static_cast<int>(std::clamp<long long>(left, 0, 50)));
    if (r < 0 && errno != EINTR) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents) read_ready(*which[i]);
    }
  }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::expected<ShellOutput, std::string> run_shell_command(const std::string& command, std::uint64_t timeout_ms,
                                                          const Cancel* cancel) {
  auto start = Steady::now();
  core::SpawnSpec spec;
  spec.argv = {"bash", "-lc", command};
  spec.clear_env = true;
  spec.env = allowed_env();
  spec.in = core::Stdio::null();
  spec.out = core::Stdio::pipe();
  spec.err = core::Stdio::pipe();
  spec.new_session = true;  // its own group: a kill reaches what the command started
  auto child = core::spawn(spec);
  if (!child) return std::unexpected(fmt::format("起进程失败：{}", child.error().os_text()));
  Stream out{child->take_stdout()}, err{child->take_stderr()};
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());
  auto deadline = start + std::chrono::milliseconds(timeout_ms);

  // The group is signalled only while the shell is exited but not reaped (or still
  // running): its number, the group's, then cannot have passed to another program.
  auto end_group = [&] {
    (void)child->signal_group(SIGKILL);
    return child->kill(SIGKILL);
  };
  for (;;) {
    if (cancel && cancel->stop.load()) {
      (void)end_group();
      return std::unexpected(fmt::format("TIMEOUT:{}", timeout_ms));
    }
    if (Steady::now() >= deadline) {
      (void)end_group();
      pump(out, err, Steady::now() + std::chrono::milliseconds(500));
      return std::unexpected(fmt::format("TIMEOUT:{}", timeout_ms));
    }
    auto exited = child->has_exited();
    if (!exited) {
      // Reaped elsewhere: its number is no longer ours to signal, nor its group's.
      return std::unexpected(fmt::format("等待进程失败：{}", exited.error().message()));
    }
    if (*exited) break;
    pump(out, err, std::min(deadline, Steady::now() + std::chrono::milliseconds(20)));
  }
  // A background child may hold the pipes open: drain briefly, then end the group. The
  // group is empty but for the exited shell when what it started has ended; either way the
  // shell is only reaped, as a signal to it has nothing left to end.
  pump(out, err, Steady::now() + std::chrono::milliseconds(500));
  (void)child->signal_group(SIGKILL);
  auto status = child->wait();
  if (!status) return std::unexpected(fmt::format("等待进程失败：{}", status.error().message()));
  ShellOutput result;
  result.exit_code = status->code() ? *status->code() : -1;
  result.stdout_text = core::utf8_lossy(out.kept);
  result.stderr_text = core::utf8_lossy(err.kept);
  result.stdout_bytes = out.total;
  result.stderr_bytes = err.total;
  result.duration_ms = core::ms_since(start);
  return result;
}

}  // namespace ostrel::monitor
