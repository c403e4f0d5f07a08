// The acceptance check runner: file checks by lstat, command checks as a child in its own
// process group with a cleared environment, polled every 20 ms.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/json_fields.h"
#include "core/process.h"
#include "core/text.h"
#include "tickets/verify.h"

namespace ostrel::tickets {

namespace {

using Seconds = std::chrono::duration<double>;
// Also roughly how late an exit, a shutdown or the deadline is noticed, as the wait loop tests
// them between two pumps.
constexpr auto kPoll = std::chrono::milliseconds(20);
// After the deadline the pipes get this much longer to drain, then they are left.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// Caps the hint, so a crowded folder does not flood the check's detail.
constexpr std::size_t kHintNames = 10;

// A missing or non-text kind becomes "", which run_acceptance_check leaves pending as an unknown
// type instead of failing it.
std::string kind_of(const core::Json& check) {
  if (check.is_object()) {
    if (auto k = check.find("kind"); k != check.end() && k->is_string()) return k->get<std::string>();
  }
  return "";
}

// Falls back to 0, the usual success code, when the field is absent, is no integer or lies above
// INT64_MAX.
std::int64_t expect_of(const core::Json& check) {
  if (!check.is_object()) return 0;
  auto it = check.find("expect");
  if (it == check.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Elements that are not text are dropped and the rest close up: ["-c", 5, "ls"] becomes ["-c",
// "ls"].
std::vector<std::string> args_of(const core::Json& check) {
  std::vector<std::string> out;
  if (!check.is_object()) return out;
  auto it = check.find("args");
  if (it == check.end() || !it->is_array()) return out;
  for (const auto& a : *it) {
    if (a.is_string()) out.push_back(a.get<std::string>());
  }
  return out;
}

// An empty or non-UTF-8 variable is treated like an unset one.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !core::is_valid_utf8(v)) return fallback;
  return v;
}

bool blank(std::string_view s) { return core::trim(s).empty(); }

// file check

CheckOutcome failed(std::string reason, core::Json detail) {
  return {CheckOutcome::Kind::Failed, std::move(reason), std::move(detail)};
}

// Builds explanatory text and decides nothing: the check has already failed. It tells a missing
// parent folder, usually a wrong base path, from a missing name in an existing folder, where it
// lists some neighbours.
std::string missing_hint(const fs::path& full, const fs::path& work_dir) {
  fs::path parent = full.parent_path();
  std::string work = work_dir.string();
  if (parent.empty() || parent == full) {
    return fmt::format("父目录不存在；相对路径是按工单工作目录解析的，工作目录是 {}", work);
  }
  std::error_code ec;
  auto parent_status = fs::status(parent, ec);
  if (ec || !fs::exists(parent_status)) {
    return fmt::format("父目录不存在：{}；相对路径是按工单工作目录解析的，工作目录是 {}", parent.string(), work);
  }
  std::vector<std::string> names;
  // The error_code forms do not throw for an unreadable folder; the list stays empty and the plain
  // text is used.
  fs::directory_iterator it(parent, ec);
  if (!ec) {
    // Directory order is unspecified, so with more than ten entries the names are a sample and not
    // the first ten by name.
    for (; it != fs::directory_iterator() && names.size() < kHintNames; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (core::is_valid_utf8(name)) names.push_back(std::move(name));
    }
  }
  if (names.empty()) return "目标不存在";
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "、" : "") + names[i];
  return fmt::format("目标不存在；父目录下有：{}", joined);
}

CheckOutcome file_check(const core::Json& check, const fs::path& work_dir) {
  std::string path;
  // A present "arg" wins even when it is not text; the path is then empty and "path" is not looked
  // at.
  if (check.is_object() && check.contains("arg")) {
    path = core::get_string(check, "arg").value_or("");
  } else {
    path = core::get_string(check, "path").value_or("");
  }
  // The default of 1 makes an empty file fail unless the check sets min_bytes to 0.
  std::uint64_t min_bytes = core::get_uint64(check, "min_bytes").value_or(1);
  if (blank(path)) {
    return failed("verify_failed", core::Json{{"hint", "路径为空"}, {"path", path}, {"reason", "路径为空"}});
  }
  // A relative path is joined to the working folder, an absolute one replaces it.
  fs::path full = work_dir / path;
  struct stat st{};
  // lstat describes a link itself, so a link to a large regular file still fails below.
  if (::lstat(full.c_str(), &st) != 0) {
    return failed(
        "verify_failed",
        core::Json{{"hint", missing_hint(full, work_dir)}, {"path", full.string()}, {"reason", "文件不存在"}});
  }
  bool is_file = S_ISREG(st.st_mode), is_dir = S_ISDIR(st.st_mode), is_link = S_ISLNK(st.st_mode);
  auto size = static_cast<std::uint64_t>(st.st_size);
  core::Json detail{
      {"bytes", size}, {"is_dir", is_dir}, {"is_file", is_file}, {"min_bytes", min_bytes}, {"path", full.string()}};
  if (is_file && size >= min_bytes) return {CheckOutcome::Kind::Passed, "", std::move(detail)};
  if (is_link)
    detail["hint"] = fmt::format("这是符号链接，不算工人产物：{}", full.string());
  else if (is_dir)
    detail["hint"] = fmt::format("路径存在但是目录，不是文件：{}", full.string());
  else if (is_file)
    detail["hint"] = fmt::format("文件只有 {} 字节，要求至少 {} 字节", size, min_bytes);
  else
    detail["hint"] = fmt::format("不是普通文件：{}", full.string());
  return failed("verify_failed", std::move(detail));
}

// command check

// Collects at most a little more than the limit; what came beyond it only marks the cut.
struct Stream {
  core::OwnedFd fd;
  std::string bytes;
  // Set when a read brought more than could be stored, so kept() knows of a cut it cannot tell
  // from the size.
  bool longer = false;
  // Also set when there was no pipe to begin with, which keeps pump from polling an invalid
  // descriptor.
  bool eof = false;

  // Reads until the pipe is empty, so the descriptor must be non-blocking, or the wait loop would
  // hang here and miss its deadline.
  void read_some() {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        // Room up to four bytes past the limit. With limit + 1 bytes stored, room is 3: a read of
        // 10 stores 3 and sets `longer`.
        std::size_t room = kCheckOutputLimit + 4 > bytes.size() ? kCheckOutputLimit + 4 - bytes.size() : 0;
        bytes.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) longer = true;
        // Reading goes on after the room is used up; otherwise the child would block on a full
        // pipe and run into the time-out.
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      eof = true;  // end of stream or a read error: what came so far stays
      fd.reset();
      return;
    }
  }

  // Output that is not valid UTF-8 becomes an empty text with no cut mark, so exit_code_hint then
  // counts that stream as silent.
  std::string kept() const {
    if (bytes.size() <= kCheckOutputLimit && !longer) return core::is_valid_utf8(bytes) ? bytes : std::string();
    std::string cut(core::utf8_prefix(bytes, kCheckOutputLimit));
    if (!core::is_valid_utf8(cut)) return "";
    return cut + "…（截断）";
  }
};

void pump(Stream& out, Stream& err, std::chrono::milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  Stream* owners[2];
  for (Stream* s : {&out, &err}) {
    if (!s->eof) {
      fds[n] = {s->fd.get(), POLLIN, 0};
      owners[n++] = s;
    }
  }
  // A child may close both outputs and run on. Sleeping keeps the caller's loop at its pace
  // instead of spinning.
  if (n == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
  // A time-out and an interrupted poll are treated alike: the caller loops and tries again.
  if (r <= 0) return;
  for (int i = 0; i < n; ++i) {
    // Hang-up and error count as well as data. read_some turns them into eof; left unread, they
    // would make the next poll return at once.
    if (fds[i].revents != 0) owners[i]->read_some();
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string limit_text(Seconds limit) { return fmt::format("{}", limit.count()); }

// Runs the program and judges it in fixed steps: spawn, wait for exit, shutdown or deadline, kill
// the group, reap, drain the pipes, then compare. A shutdown gives Aborted and a missing program
// Denied, so neither is taken for a failed check.
CheckOutcome command_check(const core::Json& check, const std::string& kind, const fs::path& work_dir, Seconds left,
                           const std::atomic<bool>& shutdown) {
  std::uint64_t timeout_secs = core::get_uint64(check, "timeout_secs").value_or(60);
  // The shorter time wins: with 12.5 seconds left and no timeout_secs, the limit is 12.5 and not
  // 60.
  Seconds limit = left.count() < static_cast<double>(timeout_secs) ? left : Seconds(static_cast<double>(timeout_secs));
  auto program = core::get_string(check, "program");
  if (!program || blank(*program)) {
    return {CheckOutcome::Kind::Denied, "缺 program（旧式 cmd 串不支持，见 D29）", core::Json::object()};
  }
  std::vector<std::string> args = args_of(check);
  // A lone script argument is made a path below the working folder, so "a.py" becomes
  // work_dir/a.py. With further arguments or another program the list stays as given.
  if (*program == "python3" && args.size() == 1 && args[0].size() >= 3 && args[0].ends_with(".py") && !blank(args[0])) {
    args[0] = (work_dir / args[0]).string();
  }
  core::SpawnSpec spec;
  spec.argv.push_back(*program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.clear_env = true;
  // With the environment cleared, these two are what the program gets.
  spec.env = {{"PATH", env_or("PATH", "/usr/local/bin:/usr/bin:/bin")}, {"HOME", env_or("HOME", "/tmp")}};
  spec.cwd = work_dir;
  spec.in = core::Stdio::null();
  spec.out = core::Stdio::pipe();
  spec.err = core::Stdio::pipe();
  // Its own group, so a time-out, shutdown or the end also reach what it started.
  spec.new_session = true;
  spec.parent_death_signal = SIGKILL;

  auto spawn_failure = [&](const std::string& error) {
    std::string message = fmt::format("check_spawn_failed：起不来 {}：{}", *program, error);
    return failed("check_spawn_failed", core::Json{{"hint", fmt::format("命令起不来：{} 不存在或不可执行", *program)},
                                                   {"program", *program},
                                                   {"reason", message}});
  };
  std::error_code ec;
  // A missing working folder is answered in the same form as a failed spawn, with ENOENT's text as
  // the error.
  if (!fs::is_directory(work_dir, ec)) return spawn_failure(core::os_error_text(ENOENT));
  auto child = core::spawn(spec);
  if (!child) return spawn_failure(child.error().os_text());
  Stream out{child->take_stdout()}, err{child->take_stderr()};
  for (Stream* s : {&out, &err}) {
    if (s->fd.valid())
      set_nonblocking(s->fd.get());
    else
      s->eof = true;
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  std::optional<std::string> failure;
  bool aborted = false;
  // The exit is learnt without reaping: until the reap the group's number is still the
  // check's, so the group kill below cannot reach a stranger that got the number.
  while (true) {
    // The exit is tested ahead of shutdown and deadline, so a check that has finished is not
    // reported as timed out, and even a limit of zero gets this one look.
    auto exited = child->has_exited();
    if (!exited) {
      failure = fmt::format("等待子进程失败：{}", exited.error().message());
      break;
    }
    if (*exited) break;
    if (shutdown.load(std::memory_order_relaxed)) {
      aborted = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = fmt::format("check_timeout：{} 秒内没结束", limit_text(limit));
      break;
    }
    pump(out, err, kPoll);
  }
  // What the check left behind goes with it; the pipes then close unless something left
  // the group, and the drain is bounded either way.
  (void)child->signal_group(SIGKILL);
  // A child that had already ended keeps its own exit status, which is what gets judged below.
  auto reaped = child->kill(SIGKILL);
  std::optional<core::ExitStatus> status = reaped ? *reaped : std::nullopt;
  // Set only when no earlier cause is known, so it does not replace the time-out text.
  if (!status && !failure && !aborted) failure = "等待子进程失败：没有退出状态";
  // Counted from the later moment: a check with a 60 second limit that exits after 2 may drain
  // until 61, while one that timed out gets one second from now.
  auto drain_until = std::max(deadline, std::chrono::steady_clock::now()) + kDrainGrace;
  while ((!out.eof || !err.eof) && std::chrono::steady_clock::now() < drain_until) pump(out, err, kPoll);
  if (aborted) return {CheckOutcome::Kind::Aborted, "", core::Json::object()};
  // Failures of the wait itself carry this code too; the reason text tells them apart.
  if (failure) return failed("check_timeout", core::Json{{"reason", *failure}});

  // A child without an exit code, such as one ended by a signal, counts as -1.
  int code = status->code().value_or(-1);
  std::string so = out.kept(), se = err.kept();
  if (kind == "exit_code") {
    std::int64_t expected = expect_of(check);
    core::Json detail{{"exit", code}, {"expect", expected}, {"stderr", se}, {"stdout", so}};
    if (code == expected) return {CheckOutcome::Kind::Passed, "", std::move(detail)};
    detail["hint"] = exit_code_hint(code, so.empty(), se.empty());
    return failed("verify_failed", std::move(detail));
  }
  std::string needle = core::get_string(check, "needle").value_or("");
  std::string combined = so + se;
  // With a needle the exit code does not matter: "ok" found in the output passes even at exit 3.
  // Without one, the program must exit 0 and print something other than whitespace. The search
  // sees the kept text, so a match beyond the cut is not found.
  bool hit = needle.empty() ? (code == 0 && !blank(combined)) : combined.find(needle) != std::string::npos;
  core::Json detail{{"exit", code}, {"hit", hit}, {"needle", needle}, {"stderr", se}, {"stdout", so}};
  if (hit) return {CheckOutcome::Kind::Passed, "", std::move(detail)};
  return failed("verify_failed", std::move(detail));
}

}  // namespace

std::string exit_code_hint(int exit_code, bool stdout_empty, bool stderr_empty) {
  // Tested first, because a shell's 127 has a more exact explanation than silence, whatever was
  // printed.
  if (exit_code == 127) return "exit 127：命令不存在，检查 program 名字";
  if (exit_code != 0 && stdout_empty && stderr_empty) {
    return "没有任何输出；注意 current_dir 固定是工单工作目录（不是仓库）；要查仓库请用 program=bash、args=[\"-c\",\"cd /绝对路径 && …\"]";
  }
  return fmt::format("exit={}，详见 stdout/stderr", exit_code);
}

// Only the command kinds use `left` and `shutdown`; file checks finish at once. A kind that is not
// known stays pending, so it neither passes nor fails the ticket by itself.
CheckOutcome run_acceptance_check(const core::Json& check, const fs::path& work_dir, std::chrono::duration<double> left,
                                  const std::atomic<bool>& shutdown) {
  std::string kind = kind_of(check);
  if (kind == "file_exists") return file_check(check, work_dir);
  if (kind == "exit_code" || kind == "output_contains") return command_check(check, kind, work_dir, left, shutdown);
  if (kind == "human_confirm") return {CheckOutcome::Kind::Pending, "human_confirm", core::Json::object()};
  return {CheckOutcome::Kind::Pending, fmt::format("未知检查类型：{}", kind), core::Json::object()};
}

}  // namespace ostrel::tickets
