#pragma once
// Speech recognition and synthesis: the voice settings, the audio tools, recognition on
// this machine or at the cloud providers, recognition by URL, text preprocessing, local
// synthesis and the diagnostics report. Every function here is blocking: call it from
// the blocking pool (the page's commands do) or from the command line's own thread.
#include "core/json.h"
#include "core/process.h"

#include <sys/socket.h>
#include "voice/sherpa.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::voice {

using SpeechClock = std::chrono::steady_clock;

// voice settings (voice-settings.json in the data root)
struct VoiceSettings {
  std::string asr_mode = "auto";
  std::string local_model = "sensevoice-small-int8";
  std::string mic_device_id;
};
struct SettingsPatch {
  std::optional<std::string> asr_mode, local_model, mic_device_id;
};
fs::path voice_settings_path();
// Never fails: defaults for a missing, unreadable or malformed file (the last logged).
VoiceSettings load_voice_settings();
core::OrderedJson voice_settings_json(const VoiceSettings& s);
// The settings as they would be written, or the refusal; the file is untouched on refusal.
std::expected<VoiceSettings, std::string> apply_settings_patch(VoiceSettings current, const SettingsPatch& patch);
std::expected<VoiceSettings, std::string> save_voice_settings_patch(const SettingsPatch& patch);

// audio tools
enum class AsrMode { Auto, Local, Cloud };
std::optional<AsrMode> parse_asr_mode(std::string_view word);
std::string_view asr_mode_word(AsrMode mode);
std::optional<fs::path> find_ffmpeg();
std::optional<fs::path> find_ffprobe();
// The input options every ffmpeg and ffprobe run gets before its input: local files
// only, and only the demuxers of the audio containers (no playlists, no concat).
std::vector<std::string> safe_input_options();

// A child run to its end or to `deadline`, whichever comes first (the child is killed
// then). `timed_out` tells the second case.
struct ToolRun {
  bool started = false, timed_out = false;
  std::string start_error;
  core::ExitStatus status;
  std::string out, err;
};
ToolRun run_tool(std::vector<std::string> argv, SpeechClock::time_point deadline);

// recognition
struct AudioInput {
  std::optional<fs::path> path;
  std::string bytes;  // used when path is empty
};

struct TranscriptionResult {
  std::string text, engine, mode, requested_mode;
  std::optional<std::string> lang;
  double elapsed_secs = 0, audio_secs = 0;
  std::optional<double> rtf;
  std::optional<std::string> model, provider, fallback_from;
  std::optional<bool> worker_reused, cold_start;
  std::vector<std::string> notes;
};
core::OrderedJson transcription_json(const TranscriptionResult& r);

// The model an engine word names, or the refusal; no word: the settings' model.
std::expected<std::string, std::string> resolve_asr_model(std::optional<std::string_view> engine,
                                                          std::string_view settings_model);
AsrMode resolve_asr_mode(std::optional<std::string_view> mode, std::string_view settings_mode);

// The local recogniser; tests put a scripted one in its place.
using WorkerFn = std::function<std::expected<WorkerTranscript, std::string>(const AsrModelEntry&, const WavSamples&)>;
WorkerFn& worker_transcriber();

struct SpeechTimings {
  std::chrono::milliseconds ffmpeg_limit{300'000};
  std::chrono::milliseconds minimax_request{120'000};
  std::chrono::milliseconds dashscope_connect{15'000};
  std::chrono::milliseconds dashscope_start{20'000};
  std::chrono::milliseconds dashscope_result_min{30'000};
  std::chrono::milliseconds url_budget{30'000};
  std::chrono::milliseconds ffmpeg_version{5'000};
  std::chrono::milliseconds tts_poll{5};
};
SpeechTimings& speech_timings();

// `deadline`: the caller's budget (recognition by URL); the conversion is also bounded by
// its own limit. The two temporary files are gone when this returns.
std::expected<TranscriptionResult, std::string> transcribe_audio(
    const AudioInput& input, std::optional<std::string> engine, std::optional<std::string> mode, bool allow_cloud,
    std::optional<SpeechClock::time_point> deadline = std::nullopt);

// cloud providers
struct CloudTranscript {
  std::string text;
  double elapsed_secs = 0;
};
struct CloudKeys {
  std::optional<std::string> minimax, dashscope;
};
CloudKeys load_cloud_asr_keys();
std::string summarize_response_text(std::string_view text);
// Plain http and ws only to a loopback host: a key never travels in clear.
bool clear_transport_allowed(std::string_view url);
std::string minimax_stt_url();
std::string dashscope_ws_url();
std::expected<CloudTranscript, std::string> transcribe_minimax(const fs::path& wav, const std::string& key);
std::string dashscope_run_task(std::string_view task_id);
std::string dashscope_finish_task(std::string_view task_id);
std::string pcm16_bytes(const std::vector<float>& samples);
std::vector<std::string> dashscope_frames(const std::string& pcm);
std::expected<CloudTranscript, std::string> transcribe_dashscope(const fs::path& wav, const std::string& key);
// MiniMax, then DashScope; the result without requestedMode and audioSecs.
std::expected<TranscriptionResult, std::string> transcribe_cloud(const fs::path& wav, double audio_secs);

// recognition by URL
struct UrlTranscribeResult {
  std::string text, engine;
  std::uint64_t elapsed_ms = 0;
  bool cached = false;
  std::optional<std::string> fallback_from;
};
std::string write_url_transcribe_result(const UrlTranscribeResult& r);
std::optional<UrlTranscribeResult> parse_url_transcribe_result(std::string_view text);
core::OrderedJson url_result_json(const UrlTranscribeResult& r);
std::string shorten_for_message(std::string_view text);
// `page_origin`: from the page every hop must connect to a public address, the
// companion service's origin excepted; the command line asks without restriction.
struct UrlPolicy {
  bool public_only = false;
  std::optional<std::string> admitted_origin;  // "http://127.0.0.1:1234"
};
std::expected<UrlTranscribeResult, std::string> transcribe_url(std::string_view url, const UrlPolicy& policy);
// Loopback, private, link-local, shared, multicast or unspecified (v4 and v6).
bool is_non_public_address(const ::sockaddr* addr);

// text preprocessing
std::string number_to_hanzi(std::uint64_t value);
std::string digits_to_hanzi(std::string_view text);
std::string preprocess_tts_text(std::string_view text);
std::string strip_tts_markers(std::string_view text);

// local synthesis
struct TtsResult {
  std::string output_path;
  std::uint64_t bytes = 0, text_chars = 0;
  double duration_secs = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t elapsed_ms = 0, first_audio_ms = 0;
  double rtf = 0;
  std::string tts_text, subtitle;
};
core::OrderedJson tts_result_json(const TtsResult& r);
struct WavHeaderInfo {
  std::uint32_t sample_rate = 0, data_bytes = 0;
  std::uint16_t channels = 0, bits_per_sample = 0;
};
std::expected<WavHeaderInfo, std::string> read_wav_header(const fs::path& path);
// OSTRELAI_TTS_TIMEOUT_SECS: 120 unless a positive unsigned decimal.
std::uint64_t tts_timeout_secs(const char* value);
// What a given output path may be: Replace writes over whatever regular file is there (the
// command line's choice, folders made as needed); CreateNew only makes a new file, which a
// failed request removes again. The process's error output is kept in the output folder.
enum class TtsTarget { Replace, CreateNew };
std::expected<TtsResult, std::string> synthesize_tts(std::string_view text, std::optional<std::string> output_path,
                                                     TtsTarget target = TtsTarget::Replace);

// diagnostics
std::pair<std::string, core::Json> build_voice_doctor_report();

}  // namespace ostrel::voice
