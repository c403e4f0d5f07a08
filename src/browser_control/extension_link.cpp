/*
 * Installs the extension package and manages the separate node process that serves as its bridge.
 * At start-up retire_stale_link ends a bridge left by an earlier run, then ensure_extension_link
 * installs the package if its cli.js is missing and starts a bridge unless one of the wanted
 * version runs; at exit stop_link ends the recorded one. These steps share bridge.json in the
 * state folder, which names the bridge's pid and version. Since that pid may have been reused, a
 * process is opened by pidfd first, checked by its command line next, and only then signalled.
 */
#include "browser_control/extension_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

#include <fmt/format.h>

#include "browser_control/browser_control.h"
#include "browser_control/chrome_skill.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/runtime_dir.h"
#include "core/text.h"

namespace ostrel::browser_control {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway::chrome_bridge";
constexpr int kLivenessChecks = 10;

void make_data_root(const fs::path& root) {
  std::error_code ignored;
  fs::create_directories(root, ignored);
}

// Up to ten pauses for the exit, woken by it on the pidfd.
bool wait_for_exit(const core::ProcessFd& process, std::chrono::milliseconds pause) {
  // With the default pause of 200 ms this waits at most 10 × 200 ms = 2 s, and returns sooner if
  // the process exits. The result is false when it is still running.
  return process.wait_exit(pause * kLivenessChecks);
}

// The process the record names, by a pidfd opened before anything about it is read;
// none when no process has the number now.
std::optional<core::ProcessFd> open_recorded(std::uint32_t pid) {
  // A pid that does not fit pid_t, or 0, would name a whole group or ourselves.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  // The pidfd stays tied to this one process, so a later signal cannot reach another that was
  // given the same number. Callers must still check what the process is, as the record may be old.
  auto process = core::ProcessFd::open(static_cast<pid_t>(pid));
  if (!process || !process->running()) return std::nullopt;
  return process;
}

// Linux adds " (deleted)" to the /proc exe target once the file is unlinked. Without the cut, a
// bridge whose node was replaced at the same path would look like a foreign one: "/a/node
// (deleted)" has to compare equal to "/a/node".
std::string strip_deleted(std::string text) {
  constexpr std::string_view kDeleted = " (deleted)";
  while (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

// Deletes bridge.lock when the stale-lock rule says so.
void clear_stale_lock(const fs::path& state_dir) {
  const fs::path lock = state_dir / "bridge.lock";
  if (!link_lock_is_stale(lock, std::chrono::system_clock::now())) return;
  std::error_code ec;
  if (fs::remove(lock, ec))
    log::info(kLog, "ensure_pindle_chrome_bridge: 清掉残留的 bridge.lock（否则这轮桥拉不起来）");
}

// Starts `node <S>/src/cli.js doctor` in its own session, reaped by a thread of ours so it
// leaves no zombie, and the handle never kills it.
std::expected<void, std::string> start_link(const fs::path& node, const fs::path& skill_dir) {
  core::SpawnSpec spec;
  // The arguments go as a list with no shell between, so spaces in the paths need no quoting.
  // Success here means only that the process was spawned, not that a bridge is already serving.
  spec.argv = {node.string(), (skill_dir / "src" / "cli.js").string(), "doctor"};
  spec.cwd = skill_dir;
  spec.in = core::Stdio::null();
  spec.out = core::Stdio::null();
  spec.err = core::Stdio::null();
  spec.new_session = true;
  spec.parent_death_signal = SIGTERM;
  auto child = core::spawn(spec);
  if (!child) return std::unexpected(child.error().os_text());
  child->detach_reaped();
  return {};
}

// Compares kernel start times. If either cannot be read the answer is false, so retire_stale_link
// does not treat a bridge as left over on missing evidence.
bool started_before_this_program(std::uint32_t pid) {
  auto theirs = core::proc_start_time(pid);
  auto ours = core::proc_start_time(static_cast<std::uint32_t>(::getpid()));
  return theirs && ours && *theirs < *ours;
}

}  // namespace

LinkPlaces default_link_places() {
  // runtime and node may be empty here; the functions that need them check for that themselves.
  // Asking for the skill folder also creates the data root.
  LinkPlaces p;
  p.data_root = core::data_root();
  p.skill_dir = chrome_skill_dir();
  p.runtime = core::find_runtime_dir();
  p.node = core::find_node_binary();
  return p;
}

fs::path link_state_dir(const fs::path& data_root) { return data_root / "chrome-bridge"; }

std::optional<LinkRecord> read_link_record(const fs::path& file) {
  auto text = core::read_file(file, 1 << 20);
  if (!text) return std::nullopt;
  auto value = core::parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto pid = value->find("pid");
  if (pid == value->end() || !pid->is_number_integer()) return std::nullopt;
  LinkRecord record;
  if (pid->is_number_unsigned()) {
    // Keeps the low 32 bits, so 4294967298 reads as 2. The number is only a hint: open_recorded
    // and the command-line check decide whether it names a bridge.
    record.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  } else {
    std::int64_t n = pid->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    record.pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  }
  record.version = core::get_string(*value, "version");
  return record;
}

std::optional<std::vector<std::string>> proc_cmdline(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto bytes = core::read_file(fmt::format("/proc/{}/cmdline", pid), 1 << 20);
  // The file is empty for zombies and kernel threads, so they give no arguments, and callers then
  // send no signal.
  if (!bytes || bytes->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest(*bytes);
  // Arguments are separated by NUL bytes: "node\0cli.js\0bridge\0" gives three, and the last NUL
  // leaves an empty rest that ends the loop. Text without a closing NUL still yields its last
  // argument through the break.
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.push_back(core::utf8_lossy(rest.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

// Both marks are required. "node /s/src/cli.js bridge" passes, while "node /s/src/cli.js doctor",
// the command start_link runs, does not, so the starter is never taken for the bridge. A folder
// called "bridge" inside a path does not count either, as the argument must equal the word or end
// in "bridge.js".
bool is_link_command_line(const std::vector<std::string>& args) {
  std::string joined;
  bool link_arg = false;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
    link_arg = link_arg || a == "bridge" || a.ends_with("bridge.js");
  }
  return link_arg && joined.find("cli.js") != std::string::npos;
}

bool link_lock_is_stale(const fs::path& lock, std::chrono::system_clock::time_point now) {
  struct stat st{};
  // No lock file means nothing to delete. lstat looks at the entry itself, so a link's own age is
  // used below, not its target's.
  if (::lstat(lock.c_str(), &st) != 0) return false;
  auto text = core::read_file(lock, 64);
  std::optional<std::uint32_t> pid;
  if (text) pid = core::parse_u32(core::trim(*text));
  // A readable non-zero pid settles the matter whatever the file's age. Empty or unreadable text
  // and pid 0 fall through to the age rule, which leaves a lock just created time to receive its
  // pid.
  if (pid && *pid != 0) return !core::pid_alive(*pid);
  const auto modified =
      std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A modification time ahead of the clock gives no usable age. Such a lock counts as stale, or it
  // could block new bridges until the clock caught up.
  if (modified > now) return true;
  // Whole seconds are compared: an age of 4.9 s is cut to 4 and the lock is kept, while 5.0 s
  // gives 5 and makes it stale.
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() > 4;
}

Json retire_stale_link(const LinkPlaces& places) {
  make_data_root(places.data_root);
  const fs::path record_file = link_state_dir(places.data_root) / "bridge.json";
  auto record = read_link_record(record_file);
  if (!record) return {{"ok", true}, {"retired", false}, {"reason", "no-bridge"}};
  const std::uint32_t pid = record->pid;
  std::error_code ec;
  // Everything read below is read with the pidfd open, and the signal goes through it.
  auto process = open_recorded(pid);
  if (!process) {
    // The record names no running process, so it is dropped and later readers need not examine a
    // dead pid again.
    fs::remove(record_file, ec);
    return {{"ok", true}, {"retired", false}, {"reason", "already-dead"}};
  }
  // Without the package's own node there is no path to compare the running one with, so the
  // process is left alone.
  if (!places.node) return {{"ok", true}, {"retired", false}, {"reason", "no-bundled-node"}};
  fs::path exe_link = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) {
    log::warn(kLog, "retire_stale_bridge: 拿不到 pid {} 的可执行文件路径，跳过（不误杀）", pid);
    return {{"ok", true}, {"retired", false}, {"reason", "exe-unknown"}};
  }
  const std::string was = core::utf8_lossy(exe_link.native());
  const std::string node = core::utf8_lossy(places.node->native());
  // The bridge belongs to the run that started it: one that an earlier run left behind
  // (a crash, a kill) is retired even under this package's node, so the bridge of this
  // run is one this run started.
  if (strip_deleted(was) == node && !started_before_this_program(pid)) {
    return {{"ok", true}, {"retired", false}, {"reason", "current"}, {"pid", pid}};
  }
  auto args = proc_cmdline(pid);
  if (!args) return {{"ok", true}, {"retired", false}, {"reason", "cmdline-unknown"}};
  // The executable alone proves little, since any node script may run under it. The command line
  // must also be a bridge's before the signal below is allowed.
  if (!is_link_command_line(*args)) {
    std::string joined;
    for (const auto& a : *args) joined += (joined.empty() ? "" : " ") + a;
    log::warn(kLog, "retire_stale_bridge: pid {} 跑的不是桥（{}），跳过", pid, joined);
    return {{"ok", true}, {"retired", false}, {"reason", "not-bridge"}};
  }
  // Ended while we read: what was read may have been a successor's, and nothing is left to retire.
  if (!process->running()) {
    fs::remove(record_file, ec);
    return {{"ok", true}, {"retired", false}, {"reason", "already-dead"}};
  }
  log::info(kLog, "retire_stale_bridge: 旧桥 pid={} 跑的是 {}（当前包内是 {}），换代", pid, was, node);
  (void)process->send(SIGTERM);
  wait_for_exit(*process, places.liveness_pause);
  fs::remove(record_file, ec);
  return {{"ok", true}, {"retired", true}, {"pid", pid}, {"was", was}};
}

std::expected<Json, std::string> ensure_extension_link(const LinkPlaces& places) {
  const fs::path cli = places.skill_dir / "src" / "cli.js";
  // Only a missing cli.js triggers the install. A failed install is logged and the same test
  // repeated, so the caller gets "not-installed" as a normal answer, not an error.
  if (!core::is_file(cli)) {
    auto installed = install_pindle_chrome(places);
    if (installed) {
      log::info(kLog, "ensure_pindle_chrome_bridge: 已自动安装控件 {}", core::to_compact(*installed));
    } else {
      log::warn(kLog, "ensure_pindle_chrome_bridge: 自动安装控件失败（不致命）: {}", installed.error());
    }
  }
  if (!core::is_file(cli)) return Json{{"ok", true}, {"started", false}, {"reason", "not-installed"}};
  if (!places.node) return std::unexpected(std::string("找不到内置 node"));

  make_data_root(places.data_root);
  // A manifest without a readable version stands for "0.0.0". A record that has no version equals
  // no text, not even this one, so its bridge is replaced.
  const std::string wanted = installed_extension_version(places.skill_dir).value_or("0.0.0");
  const fs::path state_dir = link_state_dir(places.data_root);
  auto record = read_link_record(state_dir / "bridge.json");
  if (auto process = record ? open_recorded(record->pid) : std::nullopt) {
    // A recorded pid may by now belong to any process of the user: only one whose
    // command line is a bridge's counts as the bridge, and only that is signalled.
    auto args = proc_cmdline(record->pid);
    if (args && is_link_command_line(*args) && process->running()) {
      if (record->version == wanted) {
        return Json{{"ok", true}, {"started", false}, {"reason", "already-running"}, {"pid", record->pid}};
      }
      log::info(kLog, "ensure_pindle_chrome_bridge: 桥版本 {} != {}，换代中（pid {}）", record->version.value_or("?"),
                wanted, record->pid);
      (void)process->send(SIGTERM);
      // The old bridge gets time to exit before its successor starts, so that the two do not
      // normally overlap.
      wait_for_exit(*process, places.liveness_pause);
    } else {
      log::warn(kLog, "ensure_pindle_chrome_bridge: bridge.json 记的 pid {} 不是桥，不发信号，直接起新桥", record->pid);
    }
  }

  make_data_root(places.data_root);
  // This comes after the old bridge was told to stop: a lock naming its pid turns stale only once
  // that process is dead, and a leftover lock keeps the new one from starting.
  clear_stale_lock(state_dir);
  // A failed spawn is returned as a value with ok false; the error branch of this function is used
  // for a missing node.
  if (auto started = start_link(*places.node, places.skill_dir); !started) {
    log::warn(kLog, "ensure_pindle_chrome_bridge: 起桥失败（不致命）: {}", started.error());
    return Json{{"ok", false}, {"started", false}, {"error", started.error()}};
  }
  log::info(kLog, "ensure_pindle_chrome_bridge: 已通过 doctor 拉起桥（目录 {}）", core::display_path(places.skill_dir));
  return Json{{"ok", true}, {"started", true}, {"dir", core::display_path(places.skill_dir)}};
}

std::expected<void, std::error_code> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  // If increment fails, the iterator becomes the end iterator and the loop stops as if finished.
  // The check after the loop is what reports that error, so a partial listing does not pass for a
  // full copy.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    // symlink_status does not follow links, so a link to a file or folder matches neither branch
    // below and the walk cannot leave the source tree through it.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    const fs::path target = to / it->path().filename();
    if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec);
    } else if (fs::is_directory(st)) {
      if (auto copied = copy_dir_recursive(it->path(), target); !copied) return copied;
    }
    // Links, pipes, sockets and devices stay behind: a link could point anywhere.
  }
  if (ec) return std::unexpected(ec);
  return {};
}

std::string chrome_package_json(const std::string& version) {
  core::OrderedJson doc = core::OrderedJson::object();
  doc["name"] = "ostrel-chrome";
  doc["version"] = version;  // through the writer: a quote in it stays text
  doc["private"] = true;
  // Makes Node load the package's .js files as ES modules.
  doc["type"] = "module";
  doc["description"] = "Ostrel浏览器控件 —— 让Ostrel的机器人操控你自己的 Chrome";
  core::OrderedJson deps = core::OrderedJson::object();
  deps["@modelcontextprotocol/sdk"] = "*";
  deps["ws"] = "*";
  doc["dependencies"] = std::move(deps);
  return core::to_pretty(doc) + "\n";
}

std::expected<Json, std::string> install_pindle_chrome(const LinkPlaces& places) {
  if (!places.runtime) return std::unexpected(std::string("找不到内置 runtime 目录"));
  const fs::path source = *places.runtime / "ostrel-chrome";
  if (!core::is_folder(source)) {
    return std::unexpected(fmt::format("安装包里没有Ostrel浏览器控件：{}", core::display_path(source)));
  }
  const fs::path dest = places.skill_dir;
  // The version comes from the shipped package, not from the skill folder, whose manifest is about
  // to be replaced.
  const std::string version = installed_extension_version(source).value_or("0.0.0");

  make_data_root(places.data_root);
  // Clearing this older folder is optional: a failure is logged and the install goes on.
  const fs::path legacy = places.data_root / "skills" / "pindle-chrome";
  if (core::is_folder(legacy)) {
    std::error_code ec;
    fs::remove_all(legacy, ec);
    if (ec)
      log::warn(kLog, "cleanup_legacy_chrome_dir: 删除 {} 失败: {}", legacy.string(), core::os_error_text(ec));
    else
      log::info(kLog, "cleanup_legacy_chrome_dir: 已删除旧落点 {}", legacy.string());
  }

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败: {}", core::os_error_text(ec)));
  for (const char* name : {"extension", "src", "docs"}) {
    // A folder the package lacks is skipped before any deletion, so the installed one stays. The
    // others are emptied first, because copying over them would keep files that the new package no
    // longer has.
    if (!core::is_folder(source / name)) continue;
    const fs::path old = dest / name;
    if (core::exists_following(old)) {
      // A plain file in the way is not a folder tree to clear.
      if (!core::is_folder(old) && !fs::is_symlink(fs::symlink_status(old, ec))) {
        ec = std::make_error_code(std::errc::not_a_directory);
      } else {
        // For a symbolic link remove_all deletes only the link, so a folder it points to keeps its
        // contents.
        fs::remove_all(old, ec);
      }
      if (ec) return std::unexpected(fmt::format("清理旧 {} 失败: {}", name, core::os_error_text(ec)));
    }
    if (auto copied = copy_dir_recursive(source / name, old); !copied) {
      return std::unexpected(fmt::format("复制 {} 失败: {}", name, core::os_error_text(copied.error())));
    }
  }
  for (const char* name : {"LICENSE", "NOTICE.md", "README.md"}) {
    const fs::path file = source / name;
    struct stat st{};
    // stat follows links, so a linked text file is copied here, unlike links inside the copied
    // folders. Missing ones are passed over.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fs::copy_file(file, dest / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("复制 {} 失败: {}", name, core::os_error_text(ec)));
  }
  if (auto written = core::write_file_atomic(dest / "package.json", chrome_package_json(version),
                                             {.mode = core::default_file_mode(), .create_parent = false});
      !written) {
    log::warn(kLog, "install_pindle_chrome: 写 package.json 失败（不致命）: {}",
              core::os_error_text(written.error().error));
  }
  // Runs after the skill folder is filled. Like package.json, the link is not a condition for
  // success, so its failure is only logged.
  if (auto linked = link_chrome_node_modules_with(dest, places.runtime); !linked) {
    log::warn(kLog, "install_pindle_chrome: 链 node_modules 失败（不致命）: {}", linked.error());
  }
  log::info(kLog, "install_pindle_chrome: {} -> {} (v{})", source.string(), dest.string(), version);
  return Json{{"ok", true},
              {"dir", core::display_path(dest)},
              {"extensionDir", core::display_path(dest / "extension")},
              {"version", version},
              {"updated", true}};
}

Json stop_link(const LinkPlaces& places) {
  const fs::path record_file = link_state_dir(places.data_root) / "bridge.json";
  auto record = read_link_record(record_file);
  auto process = record ? open_recorded(record->pid) : std::nullopt;
  // Unlike retire_stale_link, this leaves a record of a dead process in place; the next start-up
  // removes it.
  if (!process) return {{"stopped", false}, {"reason", "no-bridge"}};
  const std::uint32_t pid = record->pid;
  // The record may by now name any process of the user: only a bridge is signalled,
  // through the pidfd opened before its command line was read.
  auto args = proc_cmdline(pid);
  if (!args || !is_link_command_line(*args)) return {{"stopped", false}, {"reason", "not-bridge"}, {"pid", pid}};
  if (process->running()) (void)process->send(SIGTERM);
  if (!wait_for_exit(*process, places.liveness_pause)) {
    return {{"stopped", false}, {"reason", "still-running"}, {"pid", pid}};
  }
  std::error_code ec;
  // The record is read again because another bridge may have written its own meanwhile. If 812 was
  // stopped and the file now says 940, it stays; a missing or unreadable record matches no pid
  // either.
  if (read_link_record(record_file).transform([](const LinkRecord& r) { return r.pid; }) == pid) {
    fs::remove(record_file, ec);
  }
  return {{"stopped", true}, {"pid", pid}};
}

void stop_extension_link_at_exit() {
  // Exceptions end here as a warning, so a failed stop does not keep the program from exiting.
  try {
    Json stopped = stop_link(default_link_places());
    if (stopped.value("stopped", false)) {
      log::info(kLog, "退出：浏览器桥 pid={} 已随程序结束", stopped["pid"].get<std::uint32_t>());
    } else if (stopped.value("reason", "") == "still-running") {
      log::warn(kLog, "退出：浏览器桥 pid={} 收到 SIGTERM 后仍在运行，下次启动时换代",
                stopped["pid"].get<std::uint32_t>());
    }
  } catch (const std::exception& e) {
    log::warn(kLog, "退出：停浏览器桥失败（不致命）: {}", e.what());
  }
}

void extension_link_startup_task() {
  try {
    const LinkPlaces places = default_link_places();
    // Retiring must come first: ensure_extension_link accepts a running bridge of the right
    // version, even one from an earlier run. Both steps use the same places.
    Json retired = retire_stale_link(places);
    if (retired.value("retired", false)) log::info(kLog, "启动自检：旧桥已换代 {}", core::to_compact(retired));
    if (auto ensured = ensure_extension_link(places); !ensured) {
      log::warn(kLog, "启动时 ensure 桥失败（不致命）: {}", ensured.error());
    }
  } catch (const std::exception& e) {
    log::warn(kLog, "启动时 ensure 桥失败（不致命）: {}", e.what());
  }
}

}  // namespace ostrel::browser_control
