// Registration files of the resident recognition workers, stopping a worker after
// checking that the pid is really ours, and the idle reaper.
#include "voice/workers.h"

#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/net.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

namespace ostrel::voice {

namespace {

// Keeps one JSON registration per recognition worker and decides from it whether the worker is
// busy, idle or gone. Request code raises and lowers the in-flight count through the touch
// function, and each touch also stamps the last use. The reaper thread first finishes stops left
// half done, then about once a minute compares those stamps with the idle limit, stops what is due
// and clears old speech temp files. Signals go only to a process that passed the identity checks.
// Sweeps and reaping run under one worker lock, and shutdown has two parts: ask the reaper to
// stop, then wait for it.
constexpr std::string_view kLog = "ostrelai_lib::voice::workers";
constexpr std::uint64_t kIdleLimitMs = 900'000;
// A count left above zero this long is from a request that died with its process.
constexpr std::uint64_t kStaleInFlightMs = 30 * 60 * 1000;

fs::path workers_dir() { return asr_models_dir() / ".workers"; }

// Gives nothing for a missing key, a negative or fractional number, or a value too large for T, so
// a damaged file cannot wrap into a plausible number: a port of 70000 is refused, not cut to 4464.
template <typename T>
std::optional<T> unsigned_field(const core::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// Falls back to the start time, in seconds, when no use was recorded. The guard before the
// multiplication saturates at the maximum, which the reaper then sees as zero idle time, so an
// absurd start time keeps the worker instead of wrapping to a long-past date.
std::uint64_t last_use_of(const WorkerRegistration& r) {
  if (r.last_used_ms != 0) return r.last_used_ms;
  if (r.started_at_unix > std::numeric_limits<std::uint64_t>::max() / 1000) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return r.started_at_unix * 1000;
}

// Whether the reaper may stop this worker at `now`.
bool reclaimable(const WorkerRegistration& r, std::uint64_t now, bool& stale_in_flight) {
  const std::uint64_t last = last_use_of(r);
  // A last use in the future, such as after the clock was set back, counts as zero idle time
  // instead of wrapping to a huge one.
  const std::uint64_t idle = now > last ? now - last : 0;
  // With one request in flight, 20 idle minutes (1,200,000 ms) keep the worker although the
  // 900,000 ms limit has passed; at 1,800,000 ms the count is taken as stale and the worker may
  // go.
  stale_in_flight = r.in_flight != 0 && idle >= kStaleInFlightMs;
  if (r.in_flight != 0 && !stale_in_flight) return false;
  return idle >= kIdleLimitMs;
}

}  // namespace

// Only ids found in the catalogue become file names, so an unknown id yields no path and every
// function that starts from this path gives up there.
std::optional<fs::path> worker_registration_path(std::string_view model_id) {
  if (!find_asr_model(model_id)) return std::nullopt;
  return workers_dir() / (std::string(model_id) + ".json");
}

std::optional<WorkerRegistration> parse_worker_registration(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  auto j = parse_unique_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  WorkerRegistration r;
  auto id = core::get_string(*j, "modelId");
  auto engine = core::get_string(*j, "engine");
  auto port = unsigned_field<std::uint16_t>(*j, "port");
  auto pid = unsigned_field<std::uint32_t>(*j, "pid");
  auto started = unsigned_field<std::uint64_t>(*j, "startedAtUnix");
  auto dir = core::get_string(*j, "modelDir");
  auto bin = core::get_string(*j, "bin");
  // These seven fields are required; one that is missing or of the wrong type rejects the whole
  // registration.
  if (!id || !engine || !port || !pid || !started || !dir || !bin) return std::nullopt;
  // Filled by position, so the order must follow the struct's members. Several are strings, and
  // swapping two of them would still compile.
  r = {*id, *engine, *port, *pid, *started, *dir, *bin};
  // The two usage fields may be absent, which leaves the struct's defaults, but a present value
  // that does not fit, null included, rejects the registration.
  if (j->contains("lastUsedMs")) {
    auto v = unsigned_field<std::uint64_t>(*j, "lastUsedMs");
    if (!v) return std::nullopt;
    r.last_used_ms = *v;
  }
  if (j->contains("inFlight")) {
    auto v = unsigned_field<std::uint32_t>(*j, "inFlight");
    if (!v) return std::nullopt;
    r.in_flight = *v;
  }
  return r;
}

// The keys must stay the same as those the parser looks up. Renaming a required one here alone
// would make each newly written registration unreadable.
constexpr core::JsonRecord kWorkerRegistrationJson{
    core::Field{"modelId", &WorkerRegistration::model_id},
    core::Field{"engine", &WorkerRegistration::engine},
    core::Field{"port", &WorkerRegistration::port},
    core::Field{"pid", &WorkerRegistration::pid},
    core::Field{"startedAtUnix", &WorkerRegistration::started_at_unix},
    core::Field{"modelDir", &WorkerRegistration::model_dir},
    core::Field{"bin", &WorkerRegistration::bin},
    core::Field{"lastUsedMs", &WorkerRegistration::last_used_ms},
    core::Field{"inFlight", &WorkerRegistration::in_flight},
};

std::string worker_registration_text(const WorkerRegistration& r) { return pretty_json(kWorkerRegistrationJson.of(r)); }

// An unknown id, an unreadable file and malformed content all give the same empty result, so
// callers treat a damaged registration like an absent one.
std::optional<WorkerRegistration> read_worker_registration(std::string_view model_id) {
  auto path = worker_registration_path(model_id);
  if (!path) return std::nullopt;
  auto text = core::read_file(*path, 1 << 20);
  if (!text) return std::nullopt;
  return parse_worker_registration(*text);
}

// Walks the catalogue instead of the folder, so temporary files and registrations set aside during
// a stop are not listed.
std::vector<WorkerRegistration> list_worker_registrations() {
  std::vector<WorkerRegistration> out;
  for (const auto& e : asr_catalogue()) {
    if (auto r = read_worker_registration(e.id)) out.push_back(std::move(*r));
  }
  return out;
}

std::expected<void, std::string> write_worker_registration(const WorkerRegistration& r) {
  auto path = worker_registration_path(r.model_id);
  if (!path) return std::unexpected(unknown_asr_model_error(r.model_id));
  std::error_code ec;
  fs::create_directories(workers_dir(), ec);
  if (ec) return std::unexpected(fmt::format("建登记目录失败: {}", core::os_error_text(ec.value())));
  core::AtomicWriteOptions options;
  options.mode = core::default_file_mode();
  options.create_parent = false;
  options.remove_temp_on_failure = false;
  // The temp file sits in the same folder, so the final rename stays within one file system, and
  // the pid in its name keeps two processes from writing to the same temp file.
  options.temp_path = workers_dir() / fmt::format(".{}.{}.tmp", r.model_id, ::getpid());
  auto w = core::write_file_atomic(*path, worker_registration_text(r), options);
  if (!w) {
    const std::string text = core::os_error_text(w.error().error.value());
    if (w.error().step == core::AtomicWriteError::Step::Rename) {
      return std::unexpected(fmt::format("替换登记表失败: {}", text));
    }
    return std::unexpected(fmt::format("写登记表失败: {}", text));
  }
  return {};
}

std::expected<void, std::string> touch_worker_registration(std::string_view model_id, std::int64_t delta,
                                                           std::uint64_t now_ms) {
  auto r = read_worker_registration(model_id);
  // No registration means there is nothing to count on, which is a success: the worker may have
  // been stopped while the request ran.
  if (!r) return {};
  // Computed in 64 bits and clamped: a count of 0 with a delta of -1 stays 0 instead of wrapping
  // to 4294967295, which would make the worker look busy.
  const std::int64_t next = std::clamp<std::int64_t>(static_cast<std::int64_t>(r->in_flight) + delta, 0,
                                                     std::numeric_limits<std::uint32_t>::max());
  r->in_flight = static_cast<std::uint32_t>(next);
  r->last_used_ms = now_ms;
  return write_worker_registration(*r);
}

// Stamps the time as well as lowering the count, so idle time runs from the end of a request. A
// destructor has no way to return the error, so it is logged.
InFlightGuard::~InFlightGuard() {
  if (auto r = touch_worker_registration(model_id_, -1, core::wall_clock_ms()); !r) {
    log::warn(kLog, "语音 in_flight-1 失败（{}）: {}", model_id_, r.error());
  }
}

// probing and checking

bool probe_worker_port(std::uint16_t port) { return core::loopback_port_accepts(port, std::chrono::milliseconds(300)); }

// Binds loopback with port 0, which lets the kernel choose, then reads the choice back. The result
// is a pick, not a reservation.
std::expected<std::uint16_t, std::string> pick_free_port() {
  core::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(fmt::format("找不到空闲端口: {}", core::os_error_text(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(fmt::format("读端口失败: {}", core::os_error_text(errno)));
  }
  return ntohs(addr.sin_port);
}

bool is_our_worker(std::uint32_t pid, std::uint16_t port) {
  // Pids 0 and 1 and this process itself are ruled out before anything is looked up.
  if (pid <= 1 || pid == static_cast<std::uint32_t>(::getpid()) || !core::pid_alive(pid)) return false;
  std::error_code ec;
  std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
  // A runtime reinstalled under a running worker leaves its program marked as deleted.
  if (ec || (exe != kWorkerProgram && exe != std::string(kWorkerProgram) + " (deleted)")) return false;
  auto cmdline = core::read_file(fmt::format("/proc/{}/cmdline", pid), 1 << 16);
  if (!cmdline) return false;
  const std::string wanted = fmt::format("--port={}", port);
  bool has_port = false;
  // The arguments in /proc are separated by NUL bytes. Each is compared whole, so a search for
  // --port=80 does not match --port=8080; a last argument without a terminator ends at the end of
  // the data.
  for (std::size_t start = 0; start < cmdline->size();) {
    std::size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    has_port = has_port || std::string_view(*cmdline).substr(start, end - start) == wanted;
    start = end + 1;
  }
  if (!has_port) return false;
  // The arguments show only which port was asked for; this confirms that the process really
  // listens there.
  return core::process_listens_on_loopback(pid, port);
}

std::optional<core::ProcessFd> identify_worker(std::uint32_t pid, std::uint16_t port) {
  // pid_t is signed, and a larger value would turn negative in the cast; negative pids mean
  // process groups to the signal calls.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return core::ProcessFd::identify(static_cast<pid_t>(pid), [&](pid_t) { return is_our_worker(pid, port); });
}

// Returned by reference so the sender can be replaced. A replacement must return 0 on success and
// otherwise leave the reason in errno, which the stopping code reads.
SignalFn& worker_signal_hook() {
  static SignalFn fn = [](const core::ProcessFd& worker, int signal) { return worker.send(signal) ? 0 : -1; };
  return fn;
}

StopTimings& stop_timings() {
  static StopTimings t;
  return t;
}

namespace {

fs::path stopping_path(std::string_view model_id) { return workers_dir() / fmt::format(".{}.stopping", model_id); }

// SIGTERM, then SIGKILL for a worker that is still there after 15 probes; both, and
// every look at whether it is gone, through the pidfd taken when it was identified.
std::expected<void, std::string> end_worker_process(const WorkerRegistration& r, const core::ProcessFd& worker) {
  if (worker_signal_hook()(worker, SIGTERM) != 0) {
    return std::unexpected(fmt::format("结束进程失败: {}", core::os_error_text(errno)));
  }
  // Either sign is enough: the process has ended, or its port no longer accepts connections.
  auto gone = [&] { return !worker.running() || !probe_worker_port(r.port); };
  // Looks once before each pause and once more after the last, so 15 probes mean up to 16 looks
  // and 15 pauses.
  auto wait_gone = [&](int probes) {
    for (int i = 0; i < probes; ++i) {
      if (gone()) return true;
      std::this_thread::sleep_for(stop_timings().probe_pause);
    }
    return gone();
  };
  if (wait_gone(15)) return {};
  // ESRCH means the process ended between the last look and this signal, so it is no failure; the
  // next wait confirms it.
  if (worker_signal_hook()(worker, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(fmt::format("结束进程失败: {}", core::os_error_text(errno)));
  }
  if (!wait_gone(5)) return std::unexpected(fmt::format("进程 {} 收到 SIGKILL 后仍未退出", r.pid));
  return {};
}

}  // namespace

// True means a worker was ended, false that there was no registration or no live worker of ours
// behind it, and an error that the stop failed. It takes no lock itself; the reaper calls it with
// the worker lock held.
std::expected<bool, std::string> stop_worker(std::string_view model_id) {
  auto path = worker_registration_path(model_id);
  if (!path) return false;
  auto r = read_worker_registration(model_id);
  if (!r) return false;
  std::error_code ec;
  // A port that is silent, or answered by some other program, is no worker of ours: the
  // registration is stale and nothing is signalled.
  std::optional<core::ProcessFd> worker;
  if (probe_worker_port(r->port)) worker = identify_worker(r->pid, r->port);
  if (!worker) {
    fs::remove(*path, ec);
    return false;
  }
  // Set aside while stopping, so a request meanwhile starts a fresh worker; put back
  // when the worker survives, so that a later pass can try again. A program killed in
  // between leaves it for the next start to finish.
  const fs::path stopping = stopping_path(model_id);
  fs::rename(*path, stopping, ec);
  if (auto ended = end_worker_process(*r, *worker); !ended) {
    fs::rename(stopping, *path, ec);
    return std::unexpected(ended.error());
  }
  fs::remove(stopping, ec);
  return true;
}

// Handles the set-aside registrations of an earlier run and returns how many workers it ended. The
// caller must hold the worker lock, as the reaper thread does.
std::size_t finish_interrupted_stops() {
  std::size_t count = 0;
  for (const auto& e : asr_catalogue()) {
    const fs::path stopping = stopping_path(e.id);
    auto text = core::read_file(stopping, 1 << 20);
    if (!text) continue;
    std::error_code ec;
    auto r = parse_worker_registration(*text);
    auto current = read_worker_registration(e.id);
    // Put back by the stop that wrote it, or naming a process that is no longer that
    // worker: nothing to signal.
    std::optional<core::ProcessFd> worker;
    // The same pid in the current registration means the worker is back in service and must be
    // left alone. With a different pid there, a fresh worker has taken over, and the old one is
    // still ended here.
    if (r && r->model_id == e.id && !(current && current->pid == r->pid) && probe_worker_port(r->port)) {
      worker = identify_worker(r->pid, r->port);
    }
    if (!worker) {
      fs::remove(stopping, ec);
      continue;
    }
    if (auto ended = end_worker_process(*r, *worker); !ended) {
      log::warn(kLog, "语音常驻进程 {} 上次未停完，这次仍未停下（下次启动重试）: {}", e.id, ended.error());
      // The set-aside file stays in place, since it is the only record from which a later start
      // can try again.
      continue;
    }
    fs::remove(stopping, ec);
    ++count;
    log::info(kLog, "语音常驻进程 {} 上次退出时未停完（PID {}，端口 {}），已结束", e.id, r->pid, r->port);
  }
  return count;
}

// Allocated and never destroyed, so a reaper thread still running during exit does not find the
// mutex gone.
std::mutex& worker_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// the reaper

std::size_t reap_idle_workers(const std::function<std::uint64_t()>& now_ms, const std::function<bool()>& stopping) {
  // Held for the whole pass. The mutex is not recursive, so neither the caller nor the two
  // callbacks may hold or take it.
  std::lock_guard lock(worker_lock());
  const std::uint64_t now = now_ms();
  std::size_t count = 0;
  for (const auto& listed : list_worker_registrations()) {
    // Checked between workers only; a stop already begun runs to its end.
    if (stopping && stopping()) break;
    bool stale = false;
    if (!reclaimable(listed, now, stale)) continue;
    // The list was read at the start, and stopping earlier workers can take a while. Reading the
    // registration and the clock again spares a worker that a request has used since.
    auto fresh = read_worker_registration(listed.model_id);
    if (!fresh || !reclaimable(*fresh, now_ms(), stale)) continue;
    if (stale) {
      log::warn(kLog, "语音常驻进程 {} 的 inFlight={} 已闲置 30 分钟以上，当作遗留计数", listed.model_id,
                fresh->in_flight);
    }
    auto stopped = stop_worker(listed.model_id);
    if (!stopped) {
      log::warn(kLog, "语音常驻进程 {} 空闲回收失败（下轮重试）: {}", listed.model_id, stopped.error());
      continue;
    }
    // Also counts a registration removed because its process was already gone.
    ++count;
    log::info(kLog, "语音常驻进程 {} 空闲超过 {} 分钟（PID {}，端口 {}），已回收{}", listed.model_id, 15, listed.pid,
              listed.port, *stopped ? "" : "（进程已不在，仅清登记）");
  }
  return count;
}

namespace {

bool old_enough(const struct stat& st, std::uint64_t cutoff) {
  // A time before 1970 counts as old; cast to unsigned it would become huge and look new.
  if (st.st_mtim.tv_sec < 0) return true;
  const std::uint64_t ms =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return ms <= cutoff;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (name.ends_with(s)) return true;
  }
  return false;
}

// Deletes the matching regular files of an opened folder, never following a link.
std::size_t clean_folder(int dirfd, std::initializer_list<std::string_view> suffixes, std::uint64_t cutoff) {
  std::size_t count = 0;
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's own stays usable for the calls below.
  int dup = ::dup(dirfd);
  if (dup < 0) return 0;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return 0;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !core::is_valid_utf8(name) || !ends_with_any(name, suffixes)) continue;
    struct stat st{};
    // Looks at the entry itself, relative to the opened folder, so a link with a matching name is
    // skipped whatever it points to.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (old_enough(st, cutoff) && ::unlinkat(dirfd, e->d_name, 0) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

// Gives an invalid descriptor for a plain file, a missing path or a link in the last component, so
// callers need only test validity.
core::OwnedFd open_folder(const fs::path& p) {
  return core::OwnedFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::size_t clean_tts_temp_files(std::uint64_t now_ms) {
  // At a time of 1,000,000 ms the cutoff is 100,000, so a file changed at 99 s is deleted and one
  // changed at 101 s stays. Early clock values give 0 instead of wrapping.
  const std::uint64_t cutoff = now_ms > kIdleLimitMs ? now_ms - kIdleLimitMs : 0;
  std::size_t count = 0;
  std::error_code ec;
  // Looks one level down, in each model's own folder. Entries that are not folders fail to open
  // and are passed over.
  for (fs::directory_iterator it(tts_models_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (auto fd = open_folder(it->path()); fd.valid()) count += clean_folder(fd.get(), {".part"}, cutoff);
  }
  if (auto fd = open_folder(tts_output_dir()); fd.valid())
    count += clean_folder(fd.get(), {".wav", ".stderr.log"}, cutoff);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path shared = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "ostrel-tts";
  // A shared temporary folder: only one that is ours and not a link is cleaned.
  if (auto fd = open_folder(shared); fd.valid()) {
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) {
      count += clean_folder(fd.get(), {".wav", ".stderr.log"}, cutoff);
    }
  }
  return count;
}

namespace {

// Two flags carry one stop request: the plain one, under the mutex, ends the pause between rounds,
// and the atomic one can be polled during a pass without that mutex. The promise must be declared
// before the future made from it.
struct Reaper {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<bool> stopping{false};
  std::chrono::steady_clock::time_point stop_requested;
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  std::thread thread;
};
// A reaper moves from running to stopped when asked to end, and leaves the slot when someone waits
// for it.
struct ReaperSlot {
  std::mutex mutex;
  std::shared_ptr<Reaper> running;
  std::vector<std::shared_ptr<Reaper>> stopped;  // asked to stop, not yet waited for
};
ReaperSlot& reaper_slot() {
  static auto* slot = new ReaperSlot;  // never destroyed: a reaper not waited for may still run at exit
  return *slot;
}

void reaper_loop(Reaper& r) {
  auto stopping = [&r] { return r.stopping.load(); };
  // An exception leaving a thread ends the program, so each step catches its own and the loop
  // carries on.
  try {
    std::lock_guard lock(worker_lock());
    finish_interrupted_stops();
  } catch (const std::exception&) {
    log::error(kLog, "语音空闲回收：收尾上次未停完的进程时 panic，已跳过");
  }
  for (;;) {
    try {
      if (auto n = reap_idle_workers(core::wall_clock_ms, stopping); n > 0) {
        log::info(kLog, "语音空闲回收：本轮回收 {} 个常驻识别进程", n);
      }
    } catch (const std::exception&) {
      log::error(kLog, "语音空闲回收：本轮检查 panic，已跳过，下一轮重试");
    }
    if (stopping()) return;
    try {
      if (auto n = clean_tts_temp_files(core::wall_clock_ms()); n > 0) {
        log::info(kLog, "TTS 空闲回收：清理 {} 个过期临时文件", n);
      }
    } catch (const std::exception&) {
      log::error(kLog, "TTS 空闲回收：本轮检查 panic，已跳过");
    }
    std::unique_lock wait(r.mutex);
    // The predicate is tested before sleeping, so a stop requested during the pass ends the loop
    // at once instead of after 60 seconds.
    if (r.wake.wait_for(wait, std::chrono::seconds(60), [&] { return r.stop; })) return;
  }
}

}  // namespace

void start_voice_idle_reaper() {
  auto& slot = reaper_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.running) {
    log::debug(kLog, "语音空闲回收已在运行，跳过重复启动");
    return;
  }
  auto r = std::make_shared<Reaper>();
  // The thread holds its own reference, which keeps the state alive even after it is detached.
  r->thread = std::thread([r] {
    reaper_loop(*r);
    // Comes last, so that whoever sees the future ready can join with almost no delay.
    r->finished.set_value();
  });
  slot.running = r;
  log::info(kLog, "语音常驻进程空闲回收已启动：每 {} 秒检查一次，闲置 {} 分钟回收", 60, 15);
}

// Only asks and returns without waiting. A second call finds no running reaper and does nothing,
// and a new one may be started straight away.
void stop_voice_idle_reaper() {
  auto& slot = reaper_slot();
  std::shared_ptr<Reaper> r;
  {
    std::lock_guard lock(slot.mutex);
    r = std::move(slot.running);
    if (!r) return;
    slot.stopped.push_back(r);
  }
  {
    std::lock_guard lock(r->mutex);
    // Set under the mutex so the request cannot fall between the thread's test of the flag and its
    // sleep, where the notification would be lost.
    r->stop = true;
    r->stop_requested = std::chrono::steady_clock::now();
  }
  r->stopping.store(true);
  r->wake.notify_all();
  log::info(kLog, "语音常驻进程空闲回收已停止");
}

// Covers only reapers already asked to stop. They are taken out of the slot first, so each is
// waited for once and the slot is not locked meanwhile.
void wait_for_voice_idle_reaper() {
  auto& slot = reaper_slot();
  std::vector<std::shared_ptr<Reaper>> stopped;
  {
    std::lock_guard lock(slot.mutex);
    stopped.swap(slot.stopped);
  }
  // A worker that ignores SIGTERM is killed by the pass after 15 probes and watched for
  // 5 more: the wait covers those and a little more.
  const auto limit = stop_timings().probe_pause * 20 + std::chrono::seconds(1);
  for (auto& r : stopped) {
    std::chrono::steady_clock::time_point asked;
    {
      std::lock_guard lock(r->mutex);
      asked = r->stop_requested;
    }
    // Counted from the stop request, not from this call, so time already passed is used up and
    // several reapers do not add up their limits.
    if (r->done.wait_until(asked + limit) == std::future_status::ready) {
      r->thread.join();
    } else {
      // The exit goes on; a stop it cuts short is finished by the next start's sweep.
      log::warn(kLog, "语音空闲回收 {}ms 内没停下，不再等它",
                std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      // Needed because destroying a std::thread that is neither joined nor detached terminates the
      // program.
      r->thread.detach();
    }
  }
}

}  // namespace ostrel::voice
