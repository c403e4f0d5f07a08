// The speech runtime: where its programs are, its status, the one-at-a-time download
// (ranged segments or one connection), and its installation from a verified archive.
#include "voice/store.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "keys/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

namespace ostrel::voice {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::voice::runtime_store";
constexpr std::string_view kServerName = "sherpa-onnx-offline-websocket-server";
constexpr std::string_view kTtsName = "sherpa-onnx-offline-tts";
// 16 MiB. An archive must be strictly larger than this to be fetched in segments.
constexpr std::uint64_t kParallelAbove = 16 * 1024 * 1024;

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.string()); }

// Sums file sizes recursively. lstat keeps symbolic links from being followed, so a link counts
// with its own size and cannot lead out of the tree or into a loop. A missing folder gives 0,
// which compute_runtime_status reads as not installed.
std::uint64_t tree_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += tree_bytes(it->path());
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// The folders searched after the environment, for both programs.
std::vector<fs::path> runtime_candidates() {
  // The order is the priority, since both locate functions take the first folder that holds their
  // program: the installed runtime comes before anything next to the executable.
  std::vector<fs::path> out{sherpa_runtime_dir()};
  if (auto exe = core::executable_dir()) {
    out.push_back(*exe / "runtime" / "sherpa-onnx");
    out.push_back(*exe);
  }
#ifdef OSTREL_DEV_RUNTIME_SEARCH
  // Only a development build looks in the working folder: elsewhere a program planted
  // in the folder the app was started from would run.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    out.push_back(cwd / "src" / "runtime" / "sherpa-onnx");
    out.push_back(cwd / "runtime" / "sherpa-onnx");
  }
#endif
  return out;
}

// Holds the one running download, or null when idle. The mutex guards the pointer; the state
// behind it has locks and atomics of its own.
struct RuntimeSlot {
  std::mutex mutex;
  std::shared_ptr<RuntimeDownloadState> state;
};
RuntimeSlot& runtime_slot() {
  // Allocated and never freed, so no destructor runs at exit while another thread may still be
  // using the mutex.
  static RuntimeSlot* s = new RuntimeSlot;
  return *s;
}

}  // namespace

// location and status

std::optional<fs::path> find_asr_server_binary_in(const fs::path& folder) {
  // The folder itself is tried before its bin subfolder, which lets callers pass either the root
  // of a runtime or the folder of its programs.
  for (const fs::path& p : {folder / kServerName, folder / "bin" / kServerName}) {
    if (core::is_file(p)) return p;
  }
  return std::nullopt;
}

bool dir_has_asr_server_binary(const fs::path& folder) { return find_asr_server_binary_in(folder).has_value(); }

std::optional<fs::path> find_tts_binary_in(const fs::path& folder) {
  for (const fs::path& p : {folder / kTtsName, folder / "bin" / kTtsName}) {
    if (core::is_file(p)) return p;
  }
  return std::nullopt;
}

// Ready means that each listed path is a regular file with at least one execute bit. stat follows
// links, so a link to such a file counts. An empty list is ready at once.
bool key_binaries_ready(const fs::path& folder, const std::vector<std::string>& relative) {
  for (const auto& r : relative) {
    struct stat st{};
    if (::stat((folder / r).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  }
  return true;
}

// Looks for the server program: first the file named by the environment, then the folder named
// there, then the fixed candidates. A variable that leads to no program does not end the search.
std::optional<fs::path> locate_sherpa_runtime_dir() {
  if (auto bin = core::env_text("OSTRELAI_SHERPA_BIN"); bin && core::is_file(*bin)) {
    fs::path parent = fs::path(*bin).parent_path();
    // A bare file name has no parent folder to return, and the search ends here without trying the
    // other places.
    if (parent.empty()) return std::nullopt;
    return parent;
  }
  if (auto dir = core::env_text("OSTRELAI_SHERPA_BIN_DIR"); dir && dir_has_asr_server_binary(*dir))
    return fs::path(*dir);
  for (const auto& c : runtime_candidates()) {
    if (dir_has_asr_server_binary(c)) return c;
  }
  return std::nullopt;
}

// Separate from locate_sherpa_runtime_dir because the two programs may live in different folders.
// A path to the speech program itself wins, then the shared folder variable, then the folder of
// the configured server program, then the candidates.
std::optional<fs::path> locate_tts_binary() {
  if (auto bin = core::env_text("OSTRELAI_SHERPA_TTS_BIN")) {
    std::error_code ec;
    if (fs::exists(*bin, ec)) return fs::path(*bin);
  }
  if (auto dir = core::env_text("OSTRELAI_SHERPA_BIN_DIR")) {
    if (auto found = find_tts_binary_in(*dir)) return found;
  }
  if (auto bin = core::env_text("OSTRELAI_SHERPA_BIN")) {
    // Only the parent folder is used here, so the server file itself need not exist.
    fs::path parent = fs::path(*bin).parent_path();
    if (!parent.empty()) {
      if (auto found = find_tts_binary_in(parent)) return found;
    }
  }
  for (const auto& c : runtime_candidates()) {
    if (auto found = find_tts_binary_in(c)) return found;
  }
  return std::nullopt;
}

namespace {

// Gives a version only if the marker is a JSON object with all six keys as strings, the same six
// that install_from writes. A damaged marker just leaves the version unset; whether the runtime
// counts as installed depends on its programs.
std::optional<std::string> installed_runtime_version(const fs::path& root) {
  auto text = core::read_file(root / "installed.json", 1 << 20);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto json = parse_unique_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  for (const char* key : {"id", "version", "sha256", "archive", "installedAt", "root"}) {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
  }
  return (*json)["version"].get<std::string>();
}

std::optional<std::string> runtime_last_error() {
  auto text = core::read_file(runtime_cache_dir() / "last-error.txt", 1 << 20);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  std::string trimmed(core::trim(*text));
  // A file of nothing but whitespace counts as no error.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Describes the app's own runtime folder only. A runtime found through the environment or beside
// the executable does not make this status installed.
RuntimeStatus compute_runtime_status() {
  const RuntimeEntry entry = runtime_entry();
  const fs::path root = sherpa_runtime_dir();
  RuntimeStatus s;
  s.id = entry.id;
  s.name = entry.name;
  s.version = entry.version;
  s.size_label = entry.size_label;
  s.size_bytes = entry.size_bytes;
  s.installed_bytes = tree_bytes(root);
  s.installed_version = installed_runtime_version(root);
  const bool ready = key_binaries_ready(root, entry.key_binaries);
  s.progress = runtime_download_progress();
  s.error = runtime_last_error();
  if (auto bin = find_asr_server_binary_in(root)) s.bin = path_text(*bin);
  s.root = path_text(root);
  // A running download outranks everything, then ready programs, then a recorded error, and only
  // then the bytes on disk. So an old error does not hide a working runtime, and leftover files
  // without usable programs show as partial.
  if (ready || s.progress) {
    s.state = s.progress ? "downloading" : "installed";
  } else if (s.error) {
    // Set for whatever failure last-error.txt records, be it network, digest or unpacking; the
    // text in error tells which.
    s.state = "checksumFailed";
  } else {
    s.state = s.installed_bytes == 0 ? "notInstalled" : "partial";
  }
  if (s.state == "installed") s.state_text = "已安装";
  if (s.state == "downloading") s.state_text = "下载中";
  if (s.state == "checksumFailed") s.state_text = "下载失败";
  if (s.state == "partial") s.state_text = "不完整（需重新下载）";
  if (s.state == "notInstalled") s.state_text = "未安装";
  return s;
}

// The runtime is never reported unsupported; the page still reads these keys.
constexpr auto kAlwaysSupported = [](const RuntimeStatus&) { return true; };
constexpr auto kNoReason = [](const RuntimeStatus&) { return nullptr; };
// The progress key is written in either case, with null when no download runs.
constexpr auto kRuntimeProgressJson = [](const RuntimeStatus& s) {
  return s.progress ? runtime_progress_value(*s.progress) : core::OrderedJson(nullptr);
};
constexpr core::JsonRecord kRuntimeStatusJson{
    core::Field{"id", &RuntimeStatus::id},
    core::Field{"name", &RuntimeStatus::name},
    core::Field{"version", &RuntimeStatus::version},
    core::Field{"installedVersion", &RuntimeStatus::installed_version},
    core::Field{"supported", kAlwaysSupported},
    core::Field{"unsupportedReason", kNoReason},
    core::Field{"unsupportedReasonCode", kNoReason},
    core::Field{"state", &RuntimeStatus::state},
    core::Field{"stateText", &RuntimeStatus::state_text},
    core::Field{"sizeLabel", &RuntimeStatus::size_label},
    core::Field{"sizeBytes", &RuntimeStatus::size_bytes},
    core::Field{"installedBytes", &RuntimeStatus::installed_bytes},
    core::Field{"root", &RuntimeStatus::root},
    core::Field{"bin", &RuntimeStatus::bin},
    core::Field{"progress", kRuntimeProgressJson},
    core::Field{"error", &RuntimeStatus::error},
};

core::OrderedJson runtime_status_value(const RuntimeStatus& s) { return kRuntimeStatusJson.of(s); }

// Only the two entries' presence; a keys file that cannot be read counts as no keys.
CloudAsrKeys cloud_asr_key_presence() {
  CloudAsrKeys keys;
  auto file = keys::read_keys_file(core::data_root());
  if (!file) return keys;
  keys.minimax = file->keys.contains({"asr", "minimax"});
  keys.dashscope = file->keys.contains({"asr", "dashscope"});
  return keys;
}

// the runtime slot

// After the keys every download progress has.
constexpr core::JsonRecord kRuntimeProgressTailJson{
    core::Field{"connections", &RuntimeDownloadProgress::connections},
    core::Field{"phase", &RuntimeDownloadProgress::phase},
};

// Builds on the shared progress object and adds the two runtime keys, so readers of the common
// keys need no special case.
core::OrderedJson runtime_progress_value(const RuntimeDownloadProgress& p) {
  core::OrderedJson j = download_progress_value(p);
  j.update(kRuntimeProgressTailJson.of(p));
  return j;
}

// An empty result means that no download holds the slot; compute_runtime_status and
// delete_voice_runtime_files both rely on that.
std::optional<RuntimeDownloadProgress> runtime_download_progress() {
  auto& slot = runtime_slot();
  // Held to the end so the state cannot be released from the slot meanwhile. The counter and phase
  // locks are taken inside it, so code that holds either of those must not then ask for the slot
  // lock.
  std::lock_guard lock(slot.mutex);
  if (!slot.state) return std::nullopt;
  RuntimeDownloadState& st = *slot.state;
  std::uint64_t downloaded = 0;
  {
    std::lock_guard c(st.counter_mutex);
    // Each transfer has its own counter, so the total is a sum taken at slightly different
    // moments, good for display but not for deciding completion.
    for (const auto& counter : st.counters) downloaded += counter->load(std::memory_order_acquire);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - st.started).count();
  RuntimeDownloadProgress p{
      progress_snapshot(downloaded, st.total, elapsed), st.connections.load(std::memory_order_relaxed), {}};
  std::lock_guard ph(st.phase_mutex);
  p.phase = st.phase;
  return p;
}

void set_runtime_download_phase(RuntimeDownloadState& state, std::string phase) {
  std::lock_guard lock(state.phase_mutex);
  state.phase = std::move(phase);
}

// Replaces the counters instead of zeroing the old ones. When a segmented download falls back to
// one connection, progress restarts from zero, and the sum no longer includes bytes of the
// abandoned segments. Shared ownership keeps a counter alive for whoever still holds it.
std::vector<TransferCounter> reset_transfer_counters(RuntimeDownloadState& state, std::size_t n) {
  std::vector<TransferCounter> counters;
  for (std::size_t i = 0; i < n; ++i) counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  {
    std::lock_guard lock(state.counter_mutex);
    state.counters = counters;
  }
  state.connections.store(n, std::memory_order_relaxed);
  return counters;
}

// download

RuntimeTimings& runtime_timings() {
  static RuntimeTimings t;
  return t;
}

// Turns the setting into a count from 1 to 32. Unset or malformed text gives 16; "+8" gives 8, "0"
// gives 1 and "64" gives 32. A result of 1 turns segmented download off, as the caller requires at
// least 2.
std::size_t download_connections(const char* value) {
  if (value == nullptr) return 16;
  std::string_view v(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 16;
  auto n = core::parse_u64(v);
  if (!n) return 16;
  if (*n == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, 32));
}

// Inclusive byte ranges, as the Range header wants them. The last one takes the remainder: 100
// bytes in 3 parts give 0-32, 33-65 and 66-99. The total must be at least k, or the step is zero
// and the subtraction wraps; the size threshold and the cap of 32 connections ensure that.
std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_bounds(std::uint64_t total, std::size_t k) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (k == 0) return out;
  const std::uint64_t step = total / k;
  for (std::size_t i = 0; i < k; ++i) {
    std::uint64_t first = i * step;
    std::uint64_t last = i + 1 == k ? total - 1 : (i + 1) * step - 1;
    out.emplace_back(first, last);
  }
  return out;
}

namespace {

core::HttpRequest runtime_request(const std::string& url) {
  core::HttpRequest r;
  r.url = url;
  // Identity encoding asks for the raw bytes: a compressed answer would not match the sizes,
  // ranges and digest that are checked later.
  r.headers = {{"User-Agent", "ostrelai-voice/1.0"}, {"Accept-Encoding", "identity"}};
  r.connect_timeout = runtime_timings().connect;
  r.timeout = std::chrono::milliseconds(0);
  auto window = std::chrono::duration_cast<std::chrono::seconds>(runtime_timings().read);
  // The cast drops fractions of a second, so a window of 900 ms would become 0; the minimum lifts
  // it to one second.
  r.stall_limit = core::StallLimit{1, std::max(window, std::chrono::seconds(1))};
  return r;
}

// Keeps long mirror addresses from swamping the joined error text. The cut is made by characters,
// not bytes, so it does not split a UTF-8 sequence.
std::string mirror_label(const std::string& url) {
  if (core::char_count(url) <= 72) return url;
  return std::string(core::first_chars(url, 72)) + "…";
}

// For cleanup where a missing file is fine and a failure must not replace the result already at
// hand.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Streams one GET into `target` from its first byte; `expect_206` for a segment.
struct StreamResult {
  std::optional<std::string> error;
  long status = 0;
};

// Writes the whole body to the archive path and leaves the digest to the caller. On failure a
// partial file may remain, which download_runtime_archive removes.
std::expected<void, std::string> download_single_connection(const std::string& url, const fs::path& archive,
                                                            std::uint64_t expected, RuntimeDownloadState& state) {
  auto counter = reset_transfer_counters(state, 1).front();
  core::OwnedFd out;
  std::uint64_t written = 0;
  std::optional<std::string> failure;
  core::BodySink sink;
  sink.on_head = [&](long, const std::vector<core::HttpHeader>&) {
    // The file is opened when the response head arrives, so a connection that fails earlier
    // creates nothing.
    out = core::OwnedFd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) failure = fmt::format("创建临时文件失败: {}", core::os_error_text(errno));
    return out.valid();
  };
  sink.on_piece = [&](std::string_view piece) {
    if (int e = core::write_all_fd(out.get(), piece); e != 0) {
      failure = fmt::format("写盘失败: {}", core::os_error_text(e));
      return false;
    }
    written += piece.size();
    counter->store(written, std::memory_order_release);
    return true;
  };
  auto r = core::http_stream(runtime_request(url), sink);
  // Checked before the stream's own result: when a callback stops the transfer, the disk error it
  // saved is the real cause.
  if (failure) return std::unexpected(*failure);
  if (!r) {
    return std::unexpected(download_failure_text(r.error()));
  }
  // The status is looked at only now, so the body of an error answer may already be in the file;
  // returning an error makes the caller discard it.
  if (r->status < 200 || r->status > 299)
    return std::unexpected(fmt::format("HTTP {}", core::http_status_line(r->status)));
  if (::fsync(out.get()) != 0) return std::unexpected(fmt::format("刷新失败: {}", core::os_error_text(errno)));
  out.reset();
  // An expected size of 0 means unknown and skips the comparison.
  if (expected != 0 && written != expected) {
    return std::unexpected(fmt::format("下载不完整：期望 {} 字节，实际 {}", expected, written));
  }
  return {};
}

// Fetches one inclusive range into its own file, with up to four attempts. Each attempt starts
// again at the first byte; nothing is resumed.
std::expected<void, std::string> download_segment(const std::string& url, const fs::path& part,
                                                  const TransferCounter& counter, std::uint64_t first,
                                                  std::uint64_t last) {
  const std::uint64_t length = last - first + 1;
  std::string last_error;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Takes this segment's bytes out of the progress sum again, because the truncated file below
    // starts empty. The displayed total can therefore go down on a retry.
    counter->store(0, std::memory_order_release);
    core::OwnedFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) return std::unexpected(fmt::format("建分段文件失败: {}", core::os_error_text(errno)));
    core::HttpRequest request = runtime_request(url);
    request.headers.push_back({"Range", fmt::format("bytes={}-{}", first, last)});
    std::uint64_t received = 0;
    std::optional<std::string> failure;
    core::BodySink sink;
    sink.on_head = [&](long status, const std::vector<core::HttpHeader>&) {
      // A server that ignores the range answers 200 with the whole archive. Stopping at the head
      // keeps that body out of the part file.
      if (status != 206) {
        failure = fmt::format("服务器未返回 206（{}）", core::http_status_line(status));
        return false;
      }
      return true;
    };
    sink.on_piece = [&](std::string_view piece) {
      if (int e = core::write_all_fd(out.get(), piece); e != 0) {
        failure = fmt::format("写分段失败: {}", core::os_error_text(e));
        return false;
      }
      received += piece.size();
      counter->store(received, std::memory_order_release);
      return true;
    };
    auto r = core::http_stream(request, sink);
    if (failure) {
      last_error = *failure;
    } else if (!r) {
      const auto& e = r.error();
      // Separates a request that never got an answer from a transfer that broke off while the body
      // was being read.
      if (!e.after_head()) {
        last_error = fmt::format("请求失败: {}", e.text());
      } else if (e.kind == core::HttpError::Kind::Timeout) {
        last_error = "分段下载卡住（60 秒无数据）";
      } else {
        last_error = fmt::format("读分段失败: {}", e.text());
      }
    } else if (r->status != 206) {
      // The range is inclusive at both ends, so 0-32 must bring 33 bytes; a connection that closes
      // early is caught here and retried.
      last_error = fmt::format("服务器未返回 206（{}）", core::http_status_line(r->status));
    } else if (received == length) {
      (void)::fsync(out.get());
      return {};
    } else {
      last_error = fmt::format("分段不完整：期望 {} 字节，实际 {}", length, received);
    }
    out.reset();
    // The wait grows with the attempt number, up to the configured maximum.
    auto pause = runtime_timings().segment_retry_min * attempt;
    std::this_thread::sleep_for(std::min(pause, runtime_timings().segment_retry_max));
  }
  return std::unexpected(fmt::format("分段 {}-{} 失败（重试 4 次）：{}", first, last, last_error));
}

// Fetches k ranges at once into a private folder and joins them in index order. A single failed
// segment fails the whole transfer, and the caller then falls back to one connection.
std::expected<void, std::string> download_segments_parallel(const std::string& url, const fs::path& archive,
                                                            std::uint64_t total, std::size_t k,
                                                            RuntimeDownloadState& state) {
  std::string uuid = core::uuid_v4();
  std::erase(uuid, '-');
  const fs::path folder = runtime_cache_dir() / (".seg-" + uuid);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("建分段目录失败: {}", core::os_error_text(ec.value())));
  auto counters = reset_transfer_counters(state, k);
  const auto bounds = segment_bounds(total, k);
  // Filled with an error beforehand, so a slot that no thread has written cannot pass for success.
  std::vector<std::expected<void, std::string>> results(k, std::unexpected(std::string("分段任务异常: 未运行")));
  {
    // Threads of their own: up to 32 long transfers must not starve the shared blocking pool.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < k; ++i) {
      // The index is captured by value because the loop changes it. Everything else is shared by
      // reference, and each thread writes only its own element of results, which needs no lock.
      threads.emplace_back([&, i] {
        results[i] =
            download_segment(url, folder / fmt::format("part-{}", i), counters[i], bounds[i].first, bounds[i].second);
      });
    }
  }
  // The threads were joined when the block above closed, so the results can be read here without
  // synchronisation.
  std::string failures;
  for (const auto& r : results) {
    if (!r) failures += (failures.empty() ? "" : "；") + r.error();
  }
  if (!failures.empty()) {
    fs::remove_all(folder, ec);
    return std::unexpected(failures);
  }
  core::OwnedFd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return std::unexpected(fmt::format("创建合并文件失败: {}", core::os_error_text(errno)));
  // Parts must be appended in index order, since threads may finish in any order and the byte
  // ranges follow the index.
  for (std::size_t i = 0; i < k; ++i) {
    core::OwnedFd in(::open((folder / fmt::format("part-{}", i)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return std::unexpected(fmt::format("打开分段 {} 失败: {}", i, core::os_error_text(errno)));
    if (int e = core::copy_fd(in.get(), out.get()); e != 0) {
      return std::unexpected(fmt::format("合并分段 {} 失败: {}", i, core::os_error_text(e)));
    }
  }
  if (::fsync(out.get()) != 0) return std::unexpected(fmt::format("刷新失败: {}", core::os_error_text(errno)));
  out.reset();
  fs::remove_all(folder, ec);
  struct stat st{};
  if (::stat(archive.c_str(), &st) != 0)
    return std::unexpected(fmt::format("读合并文件失败: {}", core::os_error_text(errno)));
  // A last check on the joined file itself, since the segments were only measured one by one.
  if (static_cast<std::uint64_t>(st.st_size) != total) {
    return std::unexpected(fmt::format("分段合并后大小不对：期望 {}，实际 {}", total, st.st_size));
  }
  return {};
}

// Probes for ranges with bytes=0-0 and reads no body.
bool mirror_serves_ranges(const std::string& url) {
  core::HttpRequest probe = runtime_request(url);
  probe.headers.push_back({"Range", "bytes=0-0"});
  long status = 0;
  core::BodySink sink;
  sink.on_head = [&](long s, const std::vector<core::HttpHeader>&) {
    status = s;
    return false;
  };
  auto r = core::http_stream(probe, sink);
  if (r) status = r->status;
  return status == 206;
}

// Takes the mirrors in order, and for each one downloads, checks the digest, unpacks and installs.
// A failed transfer, a wrong digest or a failed installation is noted and the next mirror is
// tried; the first success ends the loop.
std::expected<void, std::string> download_runtime_archive(const RuntimeEntry& entry, RuntimeDownloadState& state) {
  const fs::path cache = runtime_cache_dir();
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return std::unexpected(fmt::format("建下载缓存目录失败: {}", core::os_error_text(ec.value())));
  const fs::path archive = cache / entry.archive_name;
  std::vector<std::string> errors;
  const std::size_t n = entry.mirrors.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& url = entry.mirrors[i];
    set_runtime_download_phase(state, fmt::format("连接镜像 {}/{}", i + 1, n));
    // Clears what an earlier mirror or an interrupted run left at this path.
    remove_quietly(archive);
    const std::size_t k = download_connections(std::getenv("OSTRELAI_DL_CONNECTIONS"));
    std::expected<void, std::string> transfer = std::unexpected(std::string());
    bool done = false;
    // The tests run from cheap to costly: the probe request goes out only when the count and the
    // size already allow segments.
    if (k >= 2 && entry.size_bytes > kParallelAbove && mirror_serves_ranges(url)) {
      set_runtime_download_phase(state, fmt::format("分段下载（{} 连接）", k));
      transfer = download_segments_parallel(url, archive, entry.size_bytes, k, state);
      if (!transfer) {
        const std::string e1 = transfer.error();
        log::warn(kLog, "运行库分段下载失败，改单连接重试：{}", e1);
        remove_quietly(archive);
        set_runtime_download_phase(state, "分段失败，改单连接");
        // The same mirror gets a second chance with one connection before the next is tried,
        // because a server may answer the probe and still fail under parallel ranges.
        transfer = download_single_connection(url, archive, entry.size_bytes, state);
        if (!transfer)
          transfer = std::unexpected(fmt::format("分段下载失败（{}）；单连接也失败（{}）", e1, transfer.error()));
      }
      done = true;
    }
    if (!done) {
      set_runtime_download_phase(state, "单连接下载");
      transfer = download_single_connection(url, archive, entry.size_bytes, state);
    }
    if (!transfer) {
      remove_quietly(archive);
      errors.push_back(fmt::format("{}：{}", mirror_label(url), transfer.error()));
      continue;
    }
    set_runtime_download_phase(state, "校验 sha256");
    OSTREL_TRY(digest, file_sha256_hex(archive));
    // This stands before the extraction so that tar is only given an archive whose digest matches
    // the pinned one.
    if (*digest != entry.sha256) {
      remove_quietly(archive);
      errors.push_back(fmt::format("{}：sha256 不匹配（期望 {}，实际 {}）", mirror_label(url), entry.sha256, *digest));
      continue;
    }
    set_runtime_download_phase(state, "解压安装");
    auto installed = extract_and_install_runtime(archive, entry);
    // The archive is removed after success and failure alike; another mirror downloads its own
    // copy.
    remove_quietly(archive);
    if (installed) {
      set_runtime_download_phase(state, "完成");
      return {};
    }
    errors.push_back(fmt::format("{}：{}", mirror_label(url), installed.error()));
  }
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
  return std::unexpected(fmt::format("运行库下载失败（已尝试 {} 个镜像）：{}", n, joined));
}

}  // namespace

void clear_runtime_last_error() { remove_quietly(runtime_cache_dir() / "last-error.txt"); }

std::expected<void, std::string> install_voice_runtime(const ClaimedFn& claimed) {
  const RuntimeEntry entry = runtime_entry();
  // With usable programs in place nothing is downloaded, even if the installed version differs
  // from the entry's.
  if (key_binaries_ready(sherpa_runtime_dir(), entry.key_binaries)) return {};
  // Fail closed: an archive whose digest is not pinned is never unpacked.
  if (entry.sha256.empty()) return std::unexpected("运行库未锁定 sha256，暂不提供下载");
  auto& slot = runtime_slot();
  auto state = std::make_shared<RuntimeDownloadState>(entry.size_bytes);
  {
    std::lock_guard lock(slot.mutex);
    // Test and claim happen under one lock, so two callers cannot both find the slot empty.
    if (slot.state) return std::unexpected("运行库正在下载中（同一时刻只允许一个下载任务）");
    slot.state = state;
  }
  // Called once the slot is held and before any transfer, and outside the lock, so the callback
  // may itself ask for the download progress.
  if (claimed) claimed();
  // However this call ends, the slot is emptied.
  struct Release {
    RuntimeSlot& slot;
    ~Release() {
      std::lock_guard lock(slot.mutex);
      slot.state.reset();
    }
  };
  std::expected<void, std::string> result;
  {
    Release release{slot};
    clear_runtime_last_error();
    result = download_runtime_archive(entry, *state);
  }
  if (result) {
    clear_runtime_last_error();
    return {};
  }
  std::error_code ec;
  fs::create_directories(runtime_cache_dir(), ec);
  (void)core::write_file_atomic(runtime_cache_dir() / "last-error.txt", result.error());
  return result;
}

// installation

RenameFn& runtime_rename_hook() {
  static RenameFn hook = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  return hook;
}

namespace {

// Searches depth first for the folder under which all key paths exist, because an archive may wrap
// its content in a top folder. With the key bin/x, a file at raw/pkg/bin/x makes raw/pkg the root.
// Depth 3 covers raw and three levels below it.
std::optional<fs::path> find_runtime_root(const fs::path& folder, const std::vector<std::string>& keys, int depth) {
  if (std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return core::is_file(folder / k); })) {
    return folder;
  }
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->path(), sec)) continue;
    if (auto found = find_runtime_root(it->path(), keys, depth - 1)) return found;
  }
  return std::nullopt;
}

// installed.json of the runtime folder.
struct RuntimeMarker {
  std::string id, version, sha256, archive, installed_at, root;
};
constexpr core::JsonRecord kRuntimeMarkerJson{
    core::Field{"id", &RuntimeMarker::id},
    core::Field{"version", &RuntimeMarker::version},
    core::Field{"sha256", &RuntimeMarker::sha256},
    core::Field{"archive", &RuntimeMarker::archive},
    core::Field{"installedAt", &RuntimeMarker::installed_at},
    core::Field{"root", &RuntimeMarker::root},
};

// JSON quoting makes spaces and odd characters in a name visible in the error message.
std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + core::Json(items[i]).dump();
  return out + "]";
}

// Works inside the staging folder until the new runtime has been checked, and only then touches
// the installed one. The caller must have created the raw subfolder and must delete staging only
// after this returns, since the old runtime waits there.
std::expected<void, std::string> install_from(const fs::path& staging, const fs::path& archive,
                                              const RuntimeEntry& entry) {
  const fs::path raw = staging / "raw";
  if (!entry.archive_name.ends_with(".tar.bz2") && !entry.archive_name.ends_with(".tar.gz")) {
    return std::unexpected("暂不支持 zip 格式的运行时归档");
  }
  const char* option = entry.archive_name.ends_with(".tar.gz") ? "-xzf" : "-xjf";
  core::SpawnSpec spec;
  spec.argv = {"tar", option, archive.string(), "-C", raw.string()};
  auto run = core::run_capture(spec, {.timeout = std::chrono::minutes(10)});
  if (!run) {
    // The program could not be started at all, for instance because tar is not on the system; the
    // system's own error text says most here.
    if (run.error().kind == core::CaptureError::Kind::Spawn && run.error().spawn) {
      return std::unexpected(fmt::format("调用系统 tar 失败（需要自带 tar）: {}", run.error().spawn->os_text()));
    }
    return std::unexpected(fmt::format("调用系统 tar 失败（需要自带 tar）: {}", run.error().text()));
  }
  if (!run->status.success()) {
    return std::unexpected(
        fmt::format("解压失败（tar 退出码 {}）：{}", run->status.text(), core::trim(core::utf8_lossy(run->err))));
  }
  auto root = find_runtime_root(raw, entry.key_binaries, 3);
  if (!root) {
    return std::unexpected(
        fmt::format("解压后找不到关键文件（期望 {}）；归档可能不完整", bracket_list(entry.key_binaries)));
  }
  std::error_code ec;
  // The programs sit in bin if the archive has one, else directly in the root.
  const fs::path programs = fs::is_directory(*root / "bin", ec) ? *root / "bin" : *root;
  fs::directory_iterator it(programs, ec);
  if (ec) return std::unexpected(fmt::format("读 bin 目录失败: {}", core::os_error_text(ec.value())));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Subfolders and other entries that are not files keep their modes.
    if (!core::is_file(it->path())) continue;
    if (::chmod(it->path().c_str(), 0755) != 0) {
      return std::unexpected(fmt::format("设置可执行位失败: {}", core::os_error_text(errno)));
    }
  }
  // The pass above covers one folder, but a key path may point elsewhere, so each is checked by
  // itself and given its execute bits if they are missing.
  for (const auto& k : entry.key_binaries) {
    struct stat st{};
    if (::stat((*root / k).c_str(), &st) != 0) {
      return std::unexpected(fmt::format("关键二进制不存在（{}）：{}", k, core::os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("关键二进制不是普通文件：{}", k));
    if ((st.st_mode & 0111) == 0) {
      if (::chmod((*root / k).c_str(), 0755) != 0) {
        return std::unexpected(fmt::format("补可执行位失败（{}）：{}", k, core::os_error_text(errno)));
      }
      // Read again because some file systems accept chmod without changing the mode.
      if (::stat((*root / k).c_str(), &st) != 0) {
        return std::unexpected(fmt::format("补位后读权限失败（{}）：{}", k, core::os_error_text(errno)));
      }
      if ((st.st_mode & 0111) == 0) {
        return std::unexpected(fmt::format("补可执行位后仍不可执行：{}（mode={:o}）", k, st.st_mode));
      }
    }
  }

  // The old runtime goes aside first and comes back on any failure, so a failed install
  // never leaves the machine without a working runtime.
  const fs::path target = sherpa_runtime_dir();
  const fs::path aside = staging / "previous";
  bool moved_aside = false;
  struct stat old{};
  // lstat also sees a symbolic link whose target is gone; it would otherwise count as nothing to
  // move aside.
  if (::lstat(target.c_str(), &old) == 0) {
    // A rename works only within one file system, so the staging folder and the runtime folder
    // have to share one.
    if (auto e = runtime_rename_hook()(target, aside); e) {
      return std::unexpected(fmt::format("替换旧运行库失败（先停掉识别进程）: {}", core::os_error_text(e.value())));
    }
    moved_aside = true;
  }
  auto restore = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code rec;
    // The new folder has to go first: a directory cannot be renamed onto another that is not
    // empty.
    fs::remove_all(target, rec);
    if (moved_aside) fs::rename(aside, target, rec);
    return std::unexpected(std::move(text));
  };
  fs::create_directories(target.parent_path(), ec);
  if (ec) return restore(fmt::format("建运行库父目录失败: {}", core::os_error_text(ec.value())));
  if (auto e = runtime_rename_hook()(*root, target); e) {
    // The new runtime never reached the target, so there is nothing to delete and the old one is
    // simply moved back.
    if (moved_aside) {
      std::error_code rec;
      fs::rename(aside, target, rec);
    }
    return std::unexpected(fmt::format("安装运行库失败: {}", core::os_error_text(e.value())));
  }
  // Checked again at the final path, the same test that compute_runtime_status applies.
  if (!key_binaries_ready(target, entry.key_binaries)) return restore("安装后关键二进制仍缺失");
  const RuntimeMarker marker{entry.id,
                             entry.version,
                             entry.sha256,
                             entry.archive_name,
                             core::rfc3339_local(std::chrono::system_clock::now()),
                             path_text(target)};
  core::AtomicWriteOptions options;
  options.mode = core::default_file_mode();
  // Written last, once the programs are in place, so the marker does not describe an installation
  // that stopped halfway.
  if (auto w = core::write_file_atomic(target / "installed.json", pretty_json(kRuntimeMarkerJson.of(marker)), options);
      !w) {
    return restore(fmt::format("写安装标记失败: {}", w.error().error.message()));
  }
  return {};  // the old runtime, if any, goes with the staging folder
}

}  // namespace

// Owns the staging folder: creates it, lets install_from work in it and removes it whatever the
// outcome. On success that removal also discards the previous runtime.
std::expected<void, std::string> extract_and_install_runtime(const fs::path& archive, const RuntimeEntry& entry) {
  std::string uuid = core::uuid_v4();
  std::erase(uuid, '-');
  // The random suffix gives each run a folder of its own, so leftovers of an interrupted one
  // cannot mix with new files.
  const fs::path staging = core::data_root() / "runtime" / ".staging" / (entry.id + "-" + uuid);
  std::error_code ec;
  fs::create_directories(staging / "raw", ec);
  if (ec) return std::unexpected(fmt::format("建解压目录失败: {}", core::os_error_text(ec.value())));
  auto result = install_from(staging, archive, entry);
  fs::remove_all(staging, ec);
  return result;
}

std::expected<void, std::string> delete_voice_runtime_files() {
  // Refused during a download, whose last step would put a new runtime into the folder being
  // deleted.
  if (runtime_download_progress()) return std::unexpected("运行库正在下载中，等结束（或重启应用）后再删除");
  // Without this, an old error would still be reported in place of notInstalled after the
  // deletion.
  clear_runtime_last_error();
  std::error_code ec;
  // A folder that does not exist is not an error for remove_all, so deleting twice succeeds.
  fs::remove_all(sherpa_runtime_dir(), ec);
  if (ec) return std::unexpected(fmt::format("删除运行库失败: {}", core::os_error_text(ec.value())));
  return {};
}

}  // namespace ostrel::voice
