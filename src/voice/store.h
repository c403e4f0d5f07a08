#pragma once
// The speech store: folders, the model catalogue (built in, or replaced by the file named
// in OSTRELAI_SPEECH_CATALOGUE), model status and download, the speech runtime's status,
// download and installation, and the tables of running downloads.
#include "core/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {
struct HttpError;
}

namespace ostrel::voice {

namespace fs = std::filesystem;

// folders (computed from the data root; nothing is created)
fs::path asr_models_dir();
fs::path tts_models_dir();
fs::path tts_output_dir();
fs::path sherpa_runtime_dir();
fs::path runtime_cache_dir();
fs::path logs_dir();

// catalogue
struct ModelFile {
  std::string name;
  std::vector<std::string> sources;
  std::string sha256;  // empty: not pinned, never downloaded
  std::uint64_t size = 0;
};

enum class EngineKind { SenseVoice, Paraformer, Whisper };
std::string_view engine_text(EngineKind kind);

struct AsrModelEntry {
  std::string id, name, size_label, languages, speed_note;
  std::optional<std::string> note;
  std::vector<ModelFile> files;
  EngineKind engine = EngineKind::SenseVoice;
  bool is_default = false;
  bool downloadable = false;
};

struct TtsModelEntry {
  std::string id, name, version, size_label;
  std::uint64_t size_bytes = 0;
  std::string languages, speed_note, engine, note;
  std::vector<ModelFile> files;
};

struct RuntimeEntry {
  std::string id, name, version, size_label, archive_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // empty: the download is refused before any request
  std::vector<std::string> mirrors;
  std::vector<std::string> key_binaries;
};

inline constexpr std::string_view kTtsModelId = "ostrel-child-v2";
inline constexpr std::string_view kCatalogueEnv = "OSTRELAI_SPEECH_CATALOGUE";

// The catalogue in force: the built-in one, with the files of the override file (read on
// each call) in place of the built-in sizes, digests and sources. A faulty override file
// is reported once per call as a warning and the built-in table is used whole.
std::vector<AsrModelEntry> asr_catalogue();
TtsModelEntry tts_catalogue();
RuntimeEntry runtime_entry();

// Reads an override file's text: the error says what is wrong.
struct CatalogueOverride {
  std::vector<std::pair<std::string, std::vector<ModelFile>>> models;
  struct Runtime {
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::vector<std::string> mirrors;
  };
  std::optional<Runtime> runtime;
};
std::expected<CatalogueOverride, std::string> parse_catalogue_override(std::string_view text);

std::optional<AsrModelEntry> find_asr_model(std::string_view id);
std::string unknown_asr_model_error(std::string_view id);
std::string unknown_tts_model_error(std::string_view id);

// progress tables
struct DownloadCounter {
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> downloaded{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct DownloadProgress {
  std::uint64_t downloaded = 0, total = 0;
  double percent = 0;
  std::uint64_t bytes_per_sec = 0;
  double elapsed_secs = 0;
};
core::OrderedJson download_progress_value(const DownloadProgress& p);
// percent capped at 100 (0 for total 0); rate 0 until more than 0.1 s have passed.
DownloadProgress progress_snapshot(std::uint64_t downloaded, std::uint64_t total, double elapsed_secs);

std::optional<DownloadProgress> model_download_progress(std::string_view id);
// Registers a download of `id`; false when one runs already.
bool register_model_download(const std::string& id, std::shared_ptr<DownloadCounter> counter);
void unregister_model_download(const std::string& id);

// Why a whole-file download stopped: before an answer, stalled, or cut off while reading.
std::string download_failure_text(const core::HttpError& e);

using TransferCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct RuntimeDownloadState {
  explicit RuntimeDownloadState(std::uint64_t total_bytes) : total(total_bytes) {}
  std::mutex counter_mutex;
  std::vector<TransferCounter> counters;
  std::mutex phase_mutex;
  std::string phase = "准备中";
  const std::uint64_t total;
  std::atomic<std::size_t> connections{0};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct RuntimeDownloadProgress : DownloadProgress {
  std::uint64_t connections = 0;
  std::string phase;
};
core::OrderedJson runtime_progress_value(const RuntimeDownloadProgress& p);

std::optional<RuntimeDownloadProgress> runtime_download_progress();
void set_runtime_download_phase(RuntimeDownloadState& state, std::string phase);
std::vector<TransferCounter> reset_transfer_counters(RuntimeDownloadState& state, std::size_t n);

// model status
struct ModelStatus {
  std::string id, name, size_label;
  std::uint64_t size_bytes = 0;
  std::string languages, speed_note, engine;
  bool is_default = false, downloadable = false;
  std::string state, state_text;
  std::uint64_t installed_bytes = 0;
  std::optional<DownloadProgress> progress;
  std::optional<std::string> error;
  std::optional<std::string> note;
  std::vector<std::string> file_names;
};

std::string model_state_text(std::string_view state);
bool installed_manifest_matches(std::string_view model_id, const std::vector<ModelFile>& files, const fs::path& folder);
bool asr_model_installed(std::string_view id);
ModelStatus asr_model_status(const AsrModelEntry& entry);
ModelStatus default_tts_model_status();
std::vector<ModelStatus> list_asr_model_statuses();
std::expected<ModelStatus, std::string> asr_model_status_by_id(std::string_view id);
core::OrderedJson model_status_json(const ModelStatus& status);
core::OrderedJson model_status_value(const std::optional<ModelStatus>& status);

bool tts_model_installed(std::string_view id);

struct TtsModelInfo {
  bool installed = false;
  std::uint64_t installed_bytes = 0;
  std::string model_dir, model_path;
  std::optional<std::string> runtime_bin;
  std::uint64_t last_used_ms = 0;
  bool idle_due = false;
};
TtsModelInfo build_tts_model_info(std::uint64_t now_ms);
core::OrderedJson tts_model_info_json(const TtsModelInfo& info);
// Wall-clock milliseconds of the last local synthesis in this process; 0 when none.
std::uint64_t tts_last_used_ms();
void record_tts_use(std::uint64_t now_ms);

std::expected<void, std::string> delete_asr_model_files(std::string_view id);
std::expected<void, std::string> delete_tts_model_files(std::string_view id);

// manifests and small shared helpers
struct InstalledFile {
  std::string file, sha256;
  std::uint64_t size = 0;
};
struct InstalledManifest {
  std::string model_id, engine, installed_at;
  std::vector<InstalledFile> files;
};
std::optional<InstalledManifest> parse_installed_manifest(std::string_view text);
std::string installed_manifest_text(const InstalledManifest& manifest);

// A JSON text with every object's keys unique, depth-bounded, nothing after the value.
std::optional<core::Json> parse_unique_json(std::string_view text);
// Pretty JSON with two-space indentation and no final line break.
std::string pretty_json(const core::OrderedJson& value);
std::expected<std::string, std::string> file_sha256_hex(const fs::path& path);

// model download
// Times of the download loop, shortened by tests.
struct DownloadTimings {
  std::chrono::milliseconds stall{60'000};
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds connect{15'000};
};
DownloadTimings& download_timings();

// Called once the download is registered as this model's (or the runtime's) one run;
// a start waits for it so its answer already shows the download.
using ClaimedFn = std::function<void()>;

// Blocking: every file of the model into its folder, verified, then the manifest.
std::expected<void, std::string> download_model_files(const std::string& model_id, const std::vector<ModelFile>& files,
                                                      const fs::path& folder, std::uint64_t total,
                                                      std::string_view engine, const ClaimedFn& claimed = {});
std::expected<void, std::string> download_asr_model(std::string_view id, const ClaimedFn& claimed = {});
std::expected<void, std::string> download_tts_model_task(std::string_view id, const ClaimedFn& claimed = {});

// runtime
struct RuntimeStatus {
  std::string id, name, version;
  std::optional<std::string> installed_version;
  std::string state, state_text, size_label;
  std::uint64_t size_bytes = 0, installed_bytes = 0;
  std::string root;
  std::optional<std::string> bin;
  std::optional<RuntimeDownloadProgress> progress;
  std::optional<std::string> error;
};
std::optional<fs::path> find_asr_server_binary_in(const fs::path& folder);
bool dir_has_asr_server_binary(const fs::path& folder);
bool key_binaries_ready(const fs::path& folder, const std::vector<std::string>& relative);
std::optional<fs::path> locate_sherpa_runtime_dir();
std::optional<fs::path> find_tts_binary_in(const fs::path& folder);
std::optional<fs::path> locate_tts_binary();
RuntimeStatus compute_runtime_status();
core::OrderedJson runtime_status_value(const RuntimeStatus& status);

// The presence of the cloud recognition keys, read from the data root's keys file.
struct CloudAsrKeys {
  bool minimax = false, dashscope = false;
};
CloudAsrKeys cloud_asr_key_presence();

struct RuntimeTimings {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds read{60'000};
  std::chrono::milliseconds segment_retry_min{500};
  std::chrono::milliseconds segment_retry_max{2'000};
};
RuntimeTimings& runtime_timings();

// "OSTRELAI_DL_CONNECTIONS": default 16, 1..32.
std::size_t download_connections(const char* value);
// Segment bounds [first, last] of a k-way split of total bytes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_bounds(std::uint64_t total, std::size_t k);

std::expected<void, std::string> install_voice_runtime(const ClaimedFn& claimed = {});
// Unpacks a verified archive and puts the runtime in place of the old one.
std::expected<void, std::string> extract_and_install_runtime(const fs::path& archive, const RuntimeEntry& entry);
std::expected<void, std::string> delete_voice_runtime_files();
void clear_runtime_last_error();

// A rename that tests can make fail (the runtime swap's fault injection).
using RenameFn = std::function<std::error_code(const fs::path& from, const fs::path& to)>;
RenameFn& runtime_rename_hook();

}  // namespace ostrel::voice
