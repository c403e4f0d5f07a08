// Model folders, their manifests and status, the table of running model downloads and
// the download itself (HEAD probe, ranged resume, digest while streaming).
#include "voice/store.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

namespace ostrel::voice {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::voice::model_store";
constexpr std::string_view kUserAgent = "ostrelai-voice/1.0";
constexpr std::size_t kHashBlock = 1 << 20;

// Downloads in progress by model id; an entry's presence is what "downloading" means throughout
// the code below. The mutex guards the map, while the counters are shared and read outside it. The
// transparent comparator allows lookup by string_view without building a string.
struct ModelTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DownloadCounter>, std::less<>> entries;
};
ModelTable& model_table() {
  // Allocated once and never destroyed, so a download thread still running while the program exits
  // can unregister itself without touching a dead mutex.
  static ModelTable* t = new ModelTable;
  return *t;
}

// Milliseconds of the last synthesis, 0 when none has been recorded. Held in memory, so it starts
// again from 0 with the program.
std::atomic<std::uint64_t> g_tts_last_used{0};

std::optional<std::uint64_t> file_length(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_utf8(const fs::path& p) {
  auto text = core::read_file(p, 16 << 20);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.string()); }

// Completes a status whose catalogue fields are already filled in; id must be set, as the progress
// lookup and the manifest check use it. The state is worked out afresh from the folder and the
// download table on each call.
ModelStatus compute_model_status(ModelStatus fields, const std::vector<ModelFile>& files, const fs::path& folder) {
  fields.installed_bytes = 0;
  for (const auto& f : files) {
    // A finished file counts before its part file, and never both. With one file finished at 100
    // bytes and a second at 20 bytes in its part, the sum is 120.
    if (auto n = file_length(folder / f.name)) {
      fields.installed_bytes += *n;
    } else if (auto p = file_length(folder / (f.name + ".part"))) {
      fields.installed_bytes += *p;
    }
  }
  fields.progress = model_download_progress(fields.id);
  // The marker is looked at before the manifest, so a failed check stays visible until the next
  // download removes it. A running download still shows as such, with the old error text beside
  // it.
  if (auto marker = read_utf8(folder / "checksum-failed.txt")) {
    fields.error = std::string(core::trim(*marker));
    fields.state = fields.progress ? "downloading" : "checksumFailed";
  } else if (fields.progress) {
    fields.state = "downloading";
  } else if (installed_manifest_matches(fields.id, files, folder)) {
    fields.state = "installed";
  } else {
    // Complete files without a matching manifest also end here as partial, because the manifest is
    // what makes a model installed.
    fields.state = fields.installed_bytes > 0 ? "partial" : "notInstalled";
  }
  fields.state_text = model_state_text(fields.state);
  fields.file_names.clear();
  for (const auto& f : files) fields.file_names.push_back(f.name);
  return fields;
}

}  // namespace

// helpers

std::optional<core::Json> parse_unique_json(std::string_view text) {
  // Nesting is checked before parsing, so deeply nested text is turned away before the parser
  // works through it.
  if (!core::json_depth_within(text)) return std::nullopt;
  // One set of seen keys per open object, the innermost last. Thus {"a":1,"b":{"a":2}} is
  // accepted, while {"a":1,"a":2} is refused; the parser alone would accept the second and keep a
  // single value.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto cb = [&](int, core::Json::parse_event_t event, core::Json& parsed) {
    switch (event) {
      case core::Json::parse_event_t::object_start: keys.emplace_back(); break;
      case core::Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case core::Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    // Returning true keeps the element just parsed. A duplicate therefore doesn't stop the parse;
    // it is remembered and refused at the end.
    return true;
  };
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  core::Json value = core::Json::parse(text.begin(), text.end(), cb, false);
  if (value.is_discarded() || duplicate || core::holds_nul(text)) return std::nullopt;
  return value;
}

std::string pretty_json(const core::OrderedJson& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw.
  return value.dump(2, ' ', false, core::OrderedJson::error_handler_t::replace);
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  core::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("打开文件失败: {}", core::os_error_text(errno)));
  auto digest = core::sha256_fd(fd.get());
  if (!digest) return std::unexpected(fmt::format("读文件失败: {}", core::os_error_text(digest.error().value())));
  return std::move(digest->sha256);
}

// manifests

std::optional<InstalledManifest> parse_installed_manifest(std::string_view text) {
  // Going through parse_unique_json means a manifest with a repeated key is refused rather than
  // read one way or the other.
  auto root = parse_unique_json(text);
  if (!root || !root->is_object()) return std::nullopt;
  InstalledManifest m;
  auto id = core::get_string(*root, "modelId");
  auto engine = core::get_string(*root, "engine");
  auto at = core::get_string(*root, "installedAt");
  auto files = root->find("files");
  if (!id || !engine || !at || files == root->end() || !files->is_array()) return std::nullopt;
  m.model_id = *id;
  m.engine = *engine;
  m.installed_at = *at;
  for (const auto& f : *files) {
    if (!f.is_object()) return std::nullopt;
    auto name = core::get_string(f, "file");
    auto sha = core::get_string(f, "sha256");
    auto size = f.find("size");
    // The unsigned test rejects negative and fractional sizes before the value is read as 64 bits.
    if (!name || !sha || size == f.end() || !size->is_number_unsigned()) return std::nullopt;
    m.files.push_back({*name, *sha, size->get<std::uint64_t>()});
  }
  return m;
}

constexpr core::JsonRecord kInstalledFileJson{
    core::Field{"file", &InstalledFile::file},
    core::Field{"sha256", &InstalledFile::sha256},
    core::Field{"size", &InstalledFile::size},
};
constexpr auto kInstalledFilesJson = [](const InstalledManifest& m) { return kInstalledFileJson.list_of(m.files); };
// The key names must stay in step with parse_installed_manifest, which reads this text back; a
// mismatch would make installed models look partial.
constexpr core::JsonRecord kInstalledManifestJson{
    core::Field{"modelId", &InstalledManifest::model_id},
    core::Field{"engine", &InstalledManifest::engine},
    core::Field{"installedAt", &InstalledManifest::installed_at},
    core::Field{"files", kInstalledFilesJson},
};

std::string installed_manifest_text(const InstalledManifest& m) { return pretty_json(kInstalledManifestJson.of(m)); }

// Decides "installed" from the manifest and the file lengths, without hashing the files, which
// keeps it cheap enough for status lists. The recorded digests are compared with the catalogue's,
// so a model whose catalogue entry changes stops matching and can be downloaded again.
bool installed_manifest_matches(std::string_view model_id, const std::vector<ModelFile>& files,
                                const fs::path& folder) {
  auto text = read_utf8(folder / "installed.json");
  if (!text) return false;
  auto m = parse_installed_manifest(*text);
  if (!m || m->model_id != model_id) return false;
  // Driven by the wanted files: further entries in the manifest are ignored, and a wanted file
  // missing from it fails.
  for (const auto& f : files) {
    auto entry =
        std::find_if(m->files.begin(), m->files.end(), [&](const InstalledFile& i) { return i.file == f.name; });
    if (entry == m->files.end() || entry->sha256 != f.sha256) return false;
    // A missing file gives nullopt, which is unequal to a size, so absence and a wrong length fail
    // alike.
    if (file_length(folder / f.name) != f.size) return false;
  }
  return true;
}

// Before the response head a failure belongs to the request; after it, to the stream. A timeout in
// the second phase is reported as a stalled download.
std::string download_failure_text(const core::HttpError& e) {
  if (!e.after_head()) return fmt::format("请求失败: {}", e.text());
  if (e.kind == core::HttpError::Kind::Timeout) return "下载卡住（60 秒无数据）";
  return fmt::format("读取数据失败: {}", e.text());
}

// progress tables

DownloadProgress progress_snapshot(std::uint64_t downloaded, std::uint64_t total, double elapsed) {
  // The comparison with 0 also turns a NaN elapsed time into 0, since a NaN compares false.
  DownloadProgress p{downloaded, total};
  p.elapsed_secs = elapsed > 0 ? elapsed : 0;
  // An unknown total of 0 gives 0 percent instead of a division by zero. 50 of 200 bytes gives 25,
  // and a count beyond the total stays at 100.
  p.percent = total == 0 ? 0 : std::min(100.0, static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  // Below a tenth of a second the quotient would jump wildly, so the rate is left unset. 1,000,000
  // bytes in 4 seconds gives 250,000.
  if (p.elapsed_secs > 0.1) {
    double rate = static_cast<double>(downloaded) / p.elapsed_secs;
    if (std::isnan(rate) || rate <= 0) {
      // Converting a double that doesn't fit into 64 bits is undefined, so the upper bound is
      // tested first. The maximum rounds up to 2^64 as a double, hence >= and not >.
      p.bytes_per_sec = 0;
    } else if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
      p.bytes_per_sec = std::numeric_limits<std::uint64_t>::max();
    } else {
      p.bytes_per_sec = static_cast<std::uint64_t>(rate);
    }
  }
  return p;
}

constexpr core::JsonRecord kDownloadProgressJson{
    core::Field{"downloaded", &DownloadProgress::downloaded},
    core::Field{"total", &DownloadProgress::total},
    core::Field{"percent", &DownloadProgress::percent},
    core::Field{"bytesPerSec", &DownloadProgress::bytes_per_sec},
    core::Field{"elapsedSecs", &DownloadProgress::elapsed_secs},
};

core::OrderedJson download_progress_value(const DownloadProgress& p) { return kDownloadProgressJson.of(p); }

std::optional<DownloadProgress> model_download_progress(std::string_view id) {
  std::shared_ptr<DownloadCounter> counter;
  {
    auto& t = model_table();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(id);
    if (it == t.entries.end()) return std::nullopt;
    // Copies the shared pointer under the lock and computes after releasing it. The counter stays
    // alive even if the download unregisters in between.
    counter = it->second;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - counter->started).count();
  return progress_snapshot(counter->downloaded.load(), counter->total, elapsed);
}

bool register_model_download(const std::string& id, std::shared_ptr<DownloadCounter> counter) {
  auto& t = model_table();
  std::lock_guard lock(t.mutex);
  // Test and insertion are one step under the lock, so of two callers with the same id exactly one
  // gets true. The loser's counter is dropped and the running one stays untouched.
  return t.entries.emplace(id, std::move(counter)).second;
}

void unregister_model_download(const std::string& id) {
  auto& t = model_table();
  std::lock_guard lock(t.mutex);
  t.entries.erase(id);
}

// status

std::string model_state_text(std::string_view state) {
  if (state == "installed") return "已安装";
  if (state == "partial") return "不完整（可续传）";
  if (state == "downloading") return "下载中";
  if (state == "checksumFailed") return "校验失败";
  return "未安装";
}

// An id missing from the catalogue is simply not installed; no error is raised.
bool asr_model_installed(std::string_view id) {
  auto entry = find_asr_model(id);
  return entry && installed_manifest_matches(entry->id, entry->files, asr_models_dir() / entry->id);
}

ModelStatus asr_model_status(const AsrModelEntry& e) {
  ModelStatus s;
  s.id = e.id;
  s.name = e.name;
  s.size_label = e.size_label;
  for (const auto& f : e.files) s.size_bytes += f.size;
  s.languages = e.languages;
  s.speed_note = e.speed_note;
  s.engine = engine_text(e.engine);
  s.is_default = e.is_default;
  // A model is offered when the catalogue allows it and its files all have a digest, the same
  // conditions download_asr_model enforces.
  s.downloadable = e.downloadable &&
                   std::all_of(e.files.begin(), e.files.end(), [](const ModelFile& f) { return !f.sha256.empty(); });
  s.note = e.note;
  return compute_model_status(std::move(s), e.files, asr_models_dir() / e.id);
}

ModelStatus default_tts_model_status() {
  const TtsModelEntry e = tts_catalogue();
  ModelStatus s;
  s.id = e.id;
  s.name = e.name;
  s.size_label = e.size_label;
  s.size_bytes = e.size_bytes;
  s.languages = e.languages;
  s.speed_note = e.speed_note;
  s.engine = e.engine;
  s.is_default = true;
  s.downloadable = true;
  s.note = e.note;
  return compute_model_status(std::move(s), e.files, tts_models_dir() / e.id);
}

std::vector<ModelStatus> list_asr_model_statuses() {
  std::vector<ModelStatus> out;
  for (const auto& e : asr_catalogue()) out.push_back(asr_model_status(e));
  return out;
}

// Differs from asr_model_installed in that an unknown id is an error with its own text, not a
// quiet no.
std::expected<ModelStatus, std::string> asr_model_status_by_id(std::string_view id) {
  auto e = find_asr_model(id);
  if (!e) return std::unexpected(unknown_asr_model_error(id));
  return asr_model_status(*e);
}

// Written as null when no download is running, so the key is present either way.
constexpr auto kModelProgressJson = [](const ModelStatus& s) {
  return s.progress ? download_progress_value(*s.progress) : core::OrderedJson(nullptr);
};
constexpr core::JsonRecord kModelStatusJson{
    core::Field{"id", &ModelStatus::id},
    core::Field{"name", &ModelStatus::name},
    core::Field{"sizeLabel", &ModelStatus::size_label},
    core::Field{"sizeBytes", &ModelStatus::size_bytes},
    core::Field{"languages", &ModelStatus::languages},
    core::Field{"speedNote", &ModelStatus::speed_note},
    core::Field{"engine", &ModelStatus::engine},
    core::Field{"isDefault", &ModelStatus::is_default},
    core::Field{"downloadable", &ModelStatus::downloadable},
    core::Field{"state", &ModelStatus::state},
    core::Field{"stateText", &ModelStatus::state_text},
    core::Field{"installedBytes", &ModelStatus::installed_bytes},
    core::Field{"progress", kModelProgressJson},
    core::Field{"error", &ModelStatus::error},
    core::Field{"note", &ModelStatus::note},
    core::Field{"fileNames", &ModelStatus::file_names},
};

core::OrderedJson model_status_json(const ModelStatus& s) { return kModelStatusJson.of(s); }

core::OrderedJson model_status_value(const std::optional<ModelStatus>& s) {
  return s ? model_status_json(*s) : core::OrderedJson(nullptr);
}

bool tts_model_installed(std::string_view id) {
  if (id != kTtsModelId) return false;
  const auto e = tts_catalogue();
  return installed_manifest_matches(e.id, e.files, tts_models_dir() / e.id);
}

std::uint64_t tts_last_used_ms() { return g_tts_last_used.load(); }
void record_tts_use(std::uint64_t now_ms) { g_tts_last_used.store(now_ms); }

// now_ms comes from the caller and must be on the same clock as the values given to
// record_tts_use.
TtsModelInfo build_tts_model_info(std::uint64_t now_ms) {
  TtsModelInfo info;
  const fs::path folder = tts_models_dir() / std::string(kTtsModelId);
  info.installed = tts_model_installed(kTtsModelId);
  std::error_code ec;
  // Adds up the regular files directly in the folder, part files and the manifest included, so the
  // sum can exceed the one in ModelStatus. Symbolic links and subfolders are skipped. A missing
  // folder sets ec, the loop doesn't run and nothing is added.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    auto n = fs::file_size(it->path(), sec);
    if (!sec) info.installed_bytes += n;
  }
  info.model_dir = path_text(folder);
  info.model_path = path_text(folder / "model.onnx");
  if (auto bin = locate_tts_binary()) info.runtime_bin = path_text(*bin);
  info.last_used_ms = tts_last_used_ms();
  // A clock that went backwards gives 0 rather than a huge unsigned difference. Last use at
  // 1,000,000 and now at 1,900,000 makes 900,000, which is due; without a recorded use it is never
  // due. The limit is repeated as idleUnloadMs below and both must change together.
  const std::uint64_t since = now_ms > info.last_used_ms ? now_ms - info.last_used_ms : 0;
  info.idle_due = info.last_used_ms != 0 && since >= 900'000;
  return info;
}

// The keys that do not vary: one model, one version, no resident process to unload.
constexpr core::JsonRecord kTtsModelInfoJson{
    core::Field{"modelId", [](const TtsModelInfo&) { return kTtsModelId; }},
    core::Field{"installed", &TtsModelInfo::installed},
    core::Field{"version", [](const TtsModelInfo&) { return "2"; }},
    core::Field{"installedBytes", &TtsModelInfo::installed_bytes},
    core::Field{"modelDir", &TtsModelInfo::model_dir},
    core::Field{"modelPath", &TtsModelInfo::model_path},
    core::Field{"runtimeBin", &TtsModelInfo::runtime_bin},
    core::Field{"resident", [](const TtsModelInfo&) { return false; }},
    core::Field{"idleUnloadMs", [](const TtsModelInfo&) { return 900000; }},
    core::Field{"lastUsedMs", &TtsModelInfo::last_used_ms},
    core::Field{"idleDue", &TtsModelInfo::idle_due},
    core::Field{
        "note",
        [](const TtsModelInfo&) { return "每次合成起一个 sherpa-onnx-offline-tts 进程，结束后退出，空闲内存为 0"; }},
};

core::OrderedJson tts_model_info_json(const TtsModelInfo& info) { return kTtsModelInfoJson.of(info); }

namespace {

// Refuses while the id is in the download table, because the download would be writing into the
// folder being removed. A folder that isn't there counts as deleted, so the call can be repeated.
std::expected<void, std::string> delete_model_folder(const std::string& id, const fs::path& folder) {
  if (model_download_progress(id)) return std::unexpected("正在下载中，先等下载结束（或重启应用）再删除");
  std::error_code ec;
  // Looks at the entry itself: if the folder is a symbolic link, remove_all takes away the link
  // and not what it points to.
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return {};
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(fmt::format("删除失败: {}", core::os_error_text(ec.value())));
  return {};
}

}  // namespace

std::expected<void, std::string> delete_asr_model_files(std::string_view id) {
  auto e = find_asr_model(id);
  if (!e) return std::unexpected(unknown_asr_model_error(id));
  // The path is built from the catalogue's id, not from the caller's text, so an id like "../x"
  // ends at the lookup above.
  return delete_model_folder(e->id, asr_models_dir() / e->id);
}

std::expected<void, std::string> delete_tts_model_files(std::string_view id) {
  if (id != kTtsModelId) return std::unexpected(unknown_tts_model_error(id));
  return delete_model_folder(std::string(id), tts_models_dir() / std::string(id));
}

// download

DownloadTimings& download_timings() {
  static DownloadTimings t;
  return t;
}

namespace {

// Common part of the HEAD probe and the GET. fetch_once adds a stall limit of its own, so a large
// file is judged by whether data keeps coming and not by its total time.
core::HttpRequest voice_request(std::string method, const std::string& url) {
  core::HttpRequest r;
  r.method = std::move(method);
  r.url = url;
  r.headers = {{"User-Agent", std::string(kUserAgent)}};
  r.connect_timeout = download_timings().connect;
  r.timeout = std::chrono::milliseconds(0);
  return r;
}

// What one file's download needs. The references point into download_model_files and its
// arguments, so a job must not outlive that call. done holds the bytes of files already finished
// and is carried from file to file; the counter shows done plus the current file's bytes.
struct FileJob {
  const ModelFile& file;
  fs::path final_path, part_path;
  std::uint64_t& done;
  DownloadCounter& counter;
};

// One GET of the part file; the text of a failed attempt, or the digest of the whole part.
std::expected<std::string, std::string> fetch_once(FileJob& job, const std::string& url) {
  const std::uint64_t size = job.file.size;
  // The part file's length is the whole resume state, read anew on each attempt, so a retry or
  // another source goes on where the last one stopped. For a size of 1000: 400 bytes asks for
  // "bytes=400-", 1000 needs no request, 1200 starts over. A size of 0 switches the length checks
  // off.
  std::uint64_t have = file_length(job.part_path).value_or(0);
  if (size != 0 && have > size) {
    // Longer than the file can be: every server would refuse the range, so start over.
    std::error_code ec;
    fs::remove(job.part_path, ec);
    have = 0;
  }
  if (size != 0 && have == size) {
    job.counter.downloaded = job.done + have;
    return file_sha256_hex(job.part_path);
  }

  core::HttpRequest request = voice_request("GET", url);
  if (have > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", have)});
  // The cast cuts fractions of a second, so 500 ms would become 0; the lower bound makes it 1.
  const auto stall = std::chrono::duration_cast<std::chrono::seconds>(download_timings().stall);
  request.stall_limit = core::StallLimit{1, std::max(stall, std::chrono::seconds(1))};

  core::Sha256 sha;
  core::OwnedFd out;
  std::uint64_t count = 0;
  std::optional<std::string> failure;
  core::BodySink sink;
  sink.on_head = [&](long status, const std::vector<core::HttpHeader>& headers) {
    if (status == 206 && have > 0) {
      std::string range;
      for (const auto& h : headers) {
        if (core::ascii_iequals(h.name, "content-range")) range = h.value;
      }
      // The answer must begin exactly where the part ends. With 400 bytes on disk, "bytes
      // 400-999/1000" is accepted; another start, or a header that is missing or unreadable, would
      // leave a gap or overlap and is refused.
      unsigned long long start = 0;
      if (std::sscanf(range.c_str(), "bytes %llu-", &start) != 1 || start != have) {
        failure = fmt::format("HTTP 206：Content-Range {} 不是从 {} 开始", range, have);
        return false;
      }
      log::info(kLog, "{} 断点续传：从 {} 字节开始（HTTP Range）", job.part_path.string(), have);
      // Append mode puts the new bytes after the existing ones without a seek.
      out = core::OwnedFd(::open(job.part_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!out.valid()) {
        failure = fmt::format("打开续传文件失败: {}", core::os_error_text(errno));
        return false;
      }
      // The digest must cover the whole file, but no hash state is kept between attempts, so the
      // bytes on disk are read back into it before the first new piece arrives.
      core::OwnedFd in(::open(job.part_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in.valid()) {
        failure = fmt::format("读续传前缀失败: {}", core::os_error_text(errno));
        return false;
      }
      std::string buf(kHashBlock, '\0');
      std::uint64_t left = have;
      while (left > 0) {
        ssize_t n = ::read(in.get(), buf.data(), std::min<std::uint64_t>(left, buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failure = fmt::format("读续传前缀失败: {}", core::os_error_text(errno));
          return false;
        }
        // End of file before "have" bytes means the part shrank since it was measured.
        if (n == 0) {
          failure = fmt::format("续传前缀不完整：期望 {} 字节，读不到", have);
          return false;
        }
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        left -= static_cast<std::uint64_t>(n);
      }
      count = have;
    } else {
      // A server that ignores the range answers 200 with the whole file; the part is emptied and
      // the count begins at 0, as the still unused digest does.
      out = core::OwnedFd(::open(job.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!out.valid()) {
        failure = fmt::format("创建临时文件失败: {}", core::os_error_text(errno));
        return false;
      }
      count = 0;
    }
    job.counter.downloaded = job.done + count;
    return true;
  };
  sink.on_piece = [&](std::string_view piece) {
    // Written first, then hashed and counted, so a failed write never shows up as progress.
    if (int e = core::write_all_fd(out.get(), piece); e != 0) {
      failure = fmt::format("写盘失败: {}", core::os_error_text(e));
      return false;
    }
    sha.update(piece);
    count += piece.size();
    job.counter.downloaded = job.done + count;
    return true;
  };
  auto response = core::http_stream(request, sink);
  // Set when a callback stopped the transfer; its text is more precise than the transport's error.
  if (failure) return std::unexpected(*failure);
  if (!response) {
    return std::unexpected(download_failure_text(response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("HTTP {}", core::http_status_line(response->status)));
  }
  // Flushed before the caller renames the part, so a write error held back by the system surfaces
  // here and not after the file has its final name.
  if (::fsync(out.get()) != 0) return std::unexpected(fmt::format("刷新失败: {}", core::os_error_text(errno)));
  out.reset();
  // A short part stays on disk, and the next attempt resumes from it.
  if (size != 0 && count != size) return std::unexpected(fmt::format("下载不完整：期望 {} 字节，实际 {}", size, count));
  return sha.hex();
}

// Brings one file to its final name, or returns the error that ends the whole download. On success
// done has grown by the file's size, whether it was fetched or already there.
std::expected<void, std::string> download_one(const std::string& model_id, const fs::path& folder, FileJob& job) {
  const ModelFile& f = job.file;
  // A final file already there.
  if (auto len = file_length(job.final_path)) {
    if (*len == f.size) {
      OSTREL_TRY(digest, file_sha256_hex(job.final_path));
      if (*digest == f.sha256) {
        job.done += f.size;
        job.counter.downloaded = job.done;
        return {};
      }
      log::warn(kLog, "{} 已存在但 sha256 不匹配，重下", f.name);
    }
    std::error_code ec;
    fs::remove(job.final_path, ec);
  }

  // Probe the sources.
  std::optional<std::string> probed;
  // Stops at the first source that answers with a 2xx status; the later ones aren't asked. A
  // failed probe excludes nothing, as some servers refuse HEAD but serve GET.
  for (const auto& url : f.sources) {
    auto head = core::http_send(voice_request("HEAD", url));
    if (!head) {
      log::warn(kLog, "HEAD {} 失败：{}", url, head.error().text());
      continue;
    }
    if (head->status < 200 || head->status > 299) {
      log::warn(kLog, "HEAD {} -> HTTP {}", url, core::http_status_line(head->status));
      continue;
    }
    auto length = head->header("content-length").and_then([](const std::string& v) { return core::parse_u64(v); });
    // A length that contradicts the catalogue ends the download at once, without trying the other
    // sources. One that is missing, unreadable or 0 says nothing and passes.
    if (length && *length != 0 && f.size != 0 && *length != f.size) {
      return std::unexpected(
          fmt::format("{} 远端 Content-Length={} 与清单 {} 不符（源 {}），拒绝下载", f.name, *length, f.size, url));
    }
    probed = url;
    break;
  }
  std::vector<std::string> tries;
  if (probed) {
    tries.push_back(*probed);
  } else {
    log::warn(kLog, "{} 所有源的 HEAD 都不可用，直接 GET；完整性由 sha256 保证", f.name);
  }
  // The probed source goes first and the rest follow in catalogue order without repeats. With
  // sources A, B, C and a failed probe of A, the order is B, A, C.
  for (const auto& url : f.sources) {
    if (std::find(tries.begin(), tries.end(), url) == tries.end()) tries.push_back(url);
  }

  std::optional<std::string> last_error;
  std::optional<std::string> digest;
  const std::size_t n = tries.size();
  // Two attempts per source with a pause after the first, so three sources mean at most six
  // fetches. The first digest ends both loops; whether it is the right one is decided afterwards.
  for (std::size_t i = 0; i < n && !digest; ++i) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto got = fetch_once(job, tries[i]);
      if (got) {
        digest = *got;
        break;
      }
      log::warn(kLog, "{} 从源 {}/{} 第 {} 次下载失败：{}", f.name, i + 1, n, attempt, got.error());
      last_error = fmt::format("源 {}：{}", tries[i], got.error());
      if (attempt == 1) std::this_thread::sleep_for(download_timings().retry_pause);
    }
  }
  if (!digest) {
    return std::unexpected(
        fmt::format("下载 {} 失败（已尝试 {} 个源）：{}", f.name, n, last_error.value_or("未知错误")));
  }

  if (*digest != f.sha256) {
    std::error_code ec;
    // The part has to go: at full length it would be hashed again without a request on the next
    // download and fail the same way for ever.
    fs::remove(job.part_path, ec);
    std::string message = fmt::format("{} 校验失败：期望 sha256 {}，实际 {}", f.name, f.sha256, *digest);
    (void)core::write_file_atomic(folder / "checksum-failed.txt", message);
    log::error(kLog, "模型 {} 校验失败（{}）", model_id, message);
    return std::unexpected(message);
  }
  std::error_code ec;
  // The final name appears after the digest has matched. The totals move after the rename, so a
  // failed one isn't counted as a finished file.
  fs::rename(job.part_path, job.final_path, ec);
  if (ec) return std::unexpected(fmt::format("落盘 {} 失败: {}", f.name, core::os_error_text(ec.value())));
  job.done += f.size;
  job.counter.downloaded = job.done;
  return {};
}

}  // namespace

// Downloads the files in order and writes the manifest last. An already installed model returns
// success at once, without registering or calling claimed.
std::expected<void, std::string> download_model_files(const std::string& model_id, const std::vector<ModelFile>& files,
                                                      const fs::path& folder, std::uint64_t total,
                                                      std::string_view engine, const ClaimedFn& claimed) {
  if (installed_manifest_matches(model_id, files, folder)) return {};
  // An early answer for the usual case. Another caller may still register between here and the
  // registration below, and that one decides.
  if (model_download_progress(model_id)) return std::unexpected("正在下载中");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("建模型目录失败: {}", core::os_error_text(ec.value())));
  // Removes the old failure mark, which would otherwise keep the status at checksumFailed even
  // after a good download. A missing mark is no error.
  fs::remove(folder / "checksum-failed.txt", ec);

  auto counter = std::make_shared<DownloadCounter>();
  // Set before the counter is published, because readers take total without the lock.
  counter->total = total;
  if (!register_model_download(model_id, counter)) return std::unexpected("正在下载中");
  // A program killed while it wrote the marker left its temporary file; this download owns
  // the folder now.
  core::remove_ended_temp_siblings(folder / "installed.json");
  // Ends the registration on whichever return follows. It is created after registering succeeded;
  // earlier, a refused second caller would remove the entry of the running download. As it lives
  // to the end of the function, the manifest is in place before the model stops showing as
  // downloading.
  struct Unregister {
    const std::string& id;
    ~Unregister() { unregister_model_download(id); }
  } unregister{model_id};
  // Called once the id is in the table, so a status read from inside the callback already sees the
  // download.
  if (claimed) claimed();

  std::uint64_t done = 0;
  for (const auto& f : files) {
    FileJob job{f, folder / f.name, folder / (f.name + ".part"), done, *counter};
    // The first failing file ends the run. Files finished before it stay and are recognised by
    // size and digest next time.
    if (auto r = download_one(model_id, folder, job); !r) return r;
  }

  // Records the catalogue's digests, which download_one has just matched against the contents.
  // Until this is written the folder counts as partial, even with its files complete.
  InstalledManifest m{model_id, std::string(engine), core::rfc3339_local(std::chrono::system_clock::now()), {}};
  for (const auto& f : files) m.files.push_back({f.name, f.sha256, f.size});
  core::AtomicWriteOptions options;
  options.mode = core::default_file_mode();
  if (auto w = core::write_file_atomic(folder / "installed.json", installed_manifest_text(m), options); !w) {
    return std::unexpected(fmt::format("写安装标记失败: {}", w.error().error.message()));
  }
  return {};
}

std::expected<void, std::string> download_asr_model(std::string_view id, const ClaimedFn& claimed) {
  auto e = find_asr_model(id);
  if (!e) return std::unexpected(unknown_asr_model_error(id));
  if (!e->downloadable) return std::unexpected("该模型仅登记，未锁定 sha256，暂不提供下载");
  std::uint64_t total = 0;
  for (const auto& f : e->files) {
    // The digest is the final test of what was fetched, so a file without one is refused before
    // anything is downloaded.
    if (f.sha256.empty()) return std::unexpected("该模型有文件未锁定 sha256，暂不提供下载");
    total += f.size;
  }
  return download_model_files(e->id, e->files, asr_models_dir() / e->id, total, engine_text(e->engine), claimed);
}

// The total here is the catalogue's own size_bytes, not a sum over the files as for the
// recognition models, so the percentage depends on that figure being right.
std::expected<void, std::string> download_tts_model_task(std::string_view id, const ClaimedFn& claimed) {
  if (id != kTtsModelId) return std::unexpected(unknown_tts_model_error(id));
  const auto e = tts_catalogue();
  for (const auto& f : e.files) {
    if (f.sha256.empty()) return std::unexpected("该模型有文件未锁定 sha256，暂不提供下载");
  }
  return download_model_files(e.id, e.files, tts_models_dir() / e.id, e.size_bytes, "tts", claimed);
}

}  // namespace ostrel::voice
