// The recognition pipeline: any audio through ffmpeg into 16 kHz mono PCM, then the
// resident worker of the chosen model, the cloud, or the worker falling back to the cloud.
#include "voice/speech.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

namespace ostrel::voice {

namespace {

// Turns one recording into a TranscriptionResult. transcribe_audio settles mode and model first,
// puts uploaded bytes into a temporary file, has convert_to_wav16k make the WAV and reads its
// samples; the worker then gets the samples, while the cloud gets the WAV's path. That WAV
// therefore has to exist until the call ends, which TempFile sees to. A local failure is kept as
// text, because it goes into the error or the fallback note that the caller reads. speech_timings
// and worker_transcriber return references to process-wide objects without a lock, so change them
// before other threads recognise.
constexpr std::string_view kLog = "ostrelai_lib::voice::transcribe";

// Removes its file when dropped, whatever way the call ends.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(fs::path p) : path_(std::move(p)) {}
  // Not copyable: two holders of one path would let the first one dropped delete the file under
  // the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { drop(); }
  void hold(fs::path p) {
    drop();
    path_ = std::move(p);
  }
  // Clearing the path makes a second call do nothing, so an early drop and the destructor can both
  // run. A file that is already gone is no error.
  void drop() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

// Shortens a tool's error output for a one-line message: "a", "b" and "c" on three lines become "a
// | b".
std::string first_two_lines(std::string_view err) {
  const std::string text = core::utf8_lossy(err);
  auto lines = core::split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < 2; ++i) {
    std::string_view l = lines[i];
    if (l.ends_with('\r')) l.remove_suffix(1);
    out += (i ? " | " : "") + std::string(l);
  }
  return std::string(core::trim(out));
}

// On success the caller owns the returned file and has to delete it. `budget` is a point in time,
// not a length.
std::expected<fs::path, std::string> convert_to_wav16k(const fs::path& input, SpeechClock::time_point budget) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return std::unexpected("找不到 ffmpeg —— 本机识别需要它转码（装好 ffmpeg 或设置 OSTRELAI_FFMPEG）");
  // ffmpeg would wait on a FIFO until its time limit: only a regular file goes on.
  if (auto source = core::open_regular_file(input); !source) {
    // Both errors mean that nothing exists at this path: the second one comes up when a parent in
    // it is a plain file.
    if (source.error() == std::errc::no_such_file_or_directory || source.error() == std::errc::not_a_directory) {
      return std::unexpected(fmt::format("音频文件不存在：{}", core::utf8_lossy(input.string())));
    }
    return std::unexpected(
        fmt::format("读音频失败：{}（{}）", core::utf8_lossy(input.string()), core::os_error_text(source.error())));
  }
  struct stat st{};
  fs::path out = temp_dir() / fmt::format("ostrelai-asr-{}.wav", core::uuid_v4());
  // No one can answer a prompt here: -nostdin keeps ffmpeg off the input and -y stops it asking
  // before it writes.
  std::vector<std::string> argv{ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  // ffmpeg applies options to the next file named, so these have to stand before -i, and the mono,
  // 16000 Hz and PCM16 options after it, where they shape the output.
  for (auto& o : safe_input_options()) argv.push_back(std::move(o));
  for (const char* a : {"-i"}) argv.emplace_back(a);
  argv.push_back(input.string());
  for (const char* a : {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"}) argv.emplace_back(a);
  argv.push_back(out.string());
  // The earlier limit wins: with the default 300 s and a budget 30 s away, the run ends after 30
  // s. Without a caller's deadline the budget is the largest time point, so the own limit counts.
  const auto own_limit = SpeechClock::now() + speech_timings().ffmpeg_limit;
  auto run = run_tool(std::move(argv), std::min(own_limit, budget));
  if (!run.started) return std::unexpected(fmt::format("启动 ffmpeg 失败: {}", run.start_error));
  if (run.timed_out || !run.status.success()) {
    ::unlink(out.c_str());
    if (run.timed_out) {
      // Tells which limit ended the run, since the caller's budget and ffmpeg's own limit have
      // different messages.
      if (SpeechClock::now() >= budget && budget < own_limit)
        return std::unexpected("ffmpeg 已中止：超出本次调用的时间预算");
      return std::unexpected(
          fmt::format("ffmpeg 转码失败：超过 {} 秒未结束", speech_timings().ffmpeg_limit.count() / 1000));
    }
    return std::unexpected(fmt::format("ffmpeg 转码失败：{}", first_two_lines(run.err)));
  }
  if (::stat(out.c_str(), &st) != 0) return std::unexpected("ffmpeg 没有产出文件");
  return out;
}

// Model and runtime are checked before the worker is asked, so the error names what has to be
// installed. requested_mode and audio_secs stay unset here; transcribe_audio fills them in.
std::expected<TranscriptionResult, std::string> local_attempt(const AsrModelEntry& entry, const WavSamples& samples) {
  if (!asr_model_installed(entry.id)) return std::unexpected(fmt::format("模型未安装：{}", entry.id));
  if (!locate_sherpa_runtime_dir()) return std::unexpected("缺少 sherpa-onnx 运行库（可在设置→语音交互里下载）");
  OSTREL_TRY(w, worker_transcriber()(entry, samples));
  TranscriptionResult r;
  r.text = w->text;
  r.lang = w->lang;
  r.elapsed_secs = w->infer_secs;
  r.rtf = w->rtf;
  r.engine = "local:" + entry.id;
  r.mode = "local";
  r.model = entry.id;
  r.worker_reused = w->reused;
  // Taken from `reused`, so the two fields are opposites in each local result.
  r.cold_start = !w->reused;
  r.notes.push_back(fmt::format("{}常驻进程（pid {}，端口 {}）", w->reused ? "复用" : "冷启动", w->pid, w->port));
  return r;
}

// A time that is not a finite number goes out as null.
core::OrderedJson finite_or_null(double v) {
  return std::isfinite(v) ? core::OrderedJson(v) : core::OrderedJson(nullptr);
}
// Binds a member to the null rule, so both time fields can share it in the table below. JSON has
// no notation for NaN or infinity.
constexpr auto finite_seconds(double TranscriptionResult::* member) {
  return [member](const TranscriptionResult& r) { return finite_or_null(r.*member); };
}

}  // namespace

SpeechTimings& speech_timings() {
  static SpeechTimings t;
  return t;
}

WorkerFn& worker_transcriber() {
  static WorkerFn fn = [](const AsrModelEntry& e, const WavSamples& s) { return transcribe_with_worker(e, s); };
  return fn;
}

constexpr auto kFiniteRtf = [](const TranscriptionResult& r) {
  return r.rtf ? finite_or_null(*r.rtf) : core::OrderedJson(nullptr);
};
// The strings are the keys that readers of the JSON see: a member can be renamed freely, a key
// cannot.
constexpr core::JsonRecord kTranscriptionJson{
    core::Field{"text", &TranscriptionResult::text},
    core::Field{"engine", &TranscriptionResult::engine},
    core::Field{"mode", &TranscriptionResult::mode},
    core::Field{"requestedMode", &TranscriptionResult::requested_mode},
    core::Field{"lang", &TranscriptionResult::lang},
    core::Field{"elapsedSecs", finite_seconds(&TranscriptionResult::elapsed_secs)},
    core::Field{"audioSecs", finite_seconds(&TranscriptionResult::audio_secs)},
    core::Field{"rtf", kFiniteRtf},
    core::Field{"model", &TranscriptionResult::model},
    core::Field{"provider", &TranscriptionResult::provider},
    core::Field{"fallbackFrom", &TranscriptionResult::fallback_from},
    core::Field{"workerReused", &TranscriptionResult::worker_reused},
    core::Field{"coldStart", &TranscriptionResult::cold_start},
    core::Field{"notes", &TranscriptionResult::notes},
};

core::OrderedJson transcription_json(const TranscriptionResult& r) { return kTranscriptionJson.of(r); }

// A blank word counts as no word. An unknown word is refused, while an unknown settings model
// falls back to sensevoice-small-int8. Example: " SV " is trimmed, lowered to "sv" and gives
// sensevoice-small-int8.
std::expected<std::string, std::string> resolve_asr_model(std::optional<std::string_view> engine,
                                                          std::string_view settings_model) {
  const std::string_view e = engine ? core::trim(*engine) : std::string_view();
  if (!e.empty()) {
    for (std::string_view id : {"whisper-large-v3", "paraformer-zh-int8", "sensevoice-small-int8"}) {
      if (e == id) return std::string(id);
    }
    const std::string low = core::ascii_lower(e);
    if (low == "sv" || low == "sensevoice" || low == "sense-voice") return std::string("sensevoice-small-int8");
    if (low == "pf" || low == "paraformer") return std::string("paraformer-zh-int8");
    if (low == "whisper" || low == "whisper-large-v3") return std::string("whisper-large-v3");
    return std::unexpected(fmt::format("未知引擎「{}」；可用：sensevoice / paraformer / whisper-large-v3", e));
  }
  if (settings_model == "whisper-large-v3" || settings_model == "paraformer-zh-int8")
    return std::string(settings_model);
  return std::string("sensevoice-small-int8");
}

// An unknown mode word is not refused: the settings decide then, and Auto if their word is unknown
// too.
AsrMode resolve_asr_mode(std::optional<std::string_view> mode, std::string_view settings_mode) {
  if (mode) {
    if (auto m = parse_asr_mode(*mode)) return *m;
  }
  return parse_asr_mode(settings_mode).value_or(AsrMode::Auto);
}

std::expected<TranscriptionResult, std::string> transcribe_audio(const AudioInput& input,
                                                                 std::optional<std::string> engine,
                                                                 std::optional<std::string> mode, bool allow_cloud,
                                                                 std::optional<SpeechClock::time_point> deadline) {
  const VoiceSettings settings = load_voice_settings();
  const AsrMode requested = resolve_asr_mode(mode, settings.asr_mode);
  // Resolved before any audio work, so a wrong engine word costs no conversion.
  OSTREL_TRY(model_id, resolve_asr_model(engine, settings.local_model));
  const auto budget = deadline.value_or(SpeechClock::time_point::max());

  TempFile input_file;
  fs::path in_path;
  if (input.path) {
    in_path = *input.path;
  } else {
    if (input.bytes.empty()) return std::unexpected("音频内容是空的");
    in_path = temp_dir() / fmt::format("ostrelai-asr-in-{}.bin", core::uuid_v4());
    // Held before it is opened, so a write that stops half-way leaves no file behind.
    input_file.hold(in_path);
    // O_EXCL takes only a name that does not exist yet, and 0600 keeps the recording readable by
    // this user alone.
    const int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int werr = fd < 0 ? errno : core::write_all_fd(fd, input.bytes);
    if (fd >= 0) ::close(fd);
    if (werr != 0) return std::unexpected(fmt::format("写临时音频失败: {}", core::os_error_text(werr)));
  }
  auto converted = convert_to_wav16k(in_path, budget);
  // The upload is not needed after the conversion, so it goes before the slow part. For a caller's
  // own path nothing is held, and that file stays.
  input_file.drop();
  if (!converted) return std::unexpected(converted.error());
  TempFile wav(*converted);
  OSTREL_TRY(samples, read_wav_samples(wav.path()));
  if (samples->samples.empty()) return std::unexpected("音频里没有采样（可能是空录音）");
  // At least one millisecond: 10 samples last 0.000625 s and are reported as 0.001.
  const double audio_secs = std::max(samples->seconds, 0.001);
  const CloudKeys keys = load_cloud_asr_keys();
  const bool cloud_available = keys.minimax.has_value() || keys.dashscope.has_value();
  const std::string local_label = "local:" + *model_id;

  // Completes a result from either side with the two fields that depend on this call.
  auto finish = [&](TranscriptionResult r) {
    r.requested_mode = std::string(asr_mode_word(requested));
    r.audio_secs = audio_secs;
    return r;
  };
  // An explicit cloud request never tries the worker, and it is refused when the caller forbids
  // the cloud.
  if (requested == AsrMode::Cloud) {
    if (!allow_cloud) return std::unexpected("当前设置为云端识别，但本次调用不允许云端");
    OSTREL_TRY(r, transcribe_cloud(wav.path(), audio_secs));
    return finish(std::move(*r));
  }
  // The dereference relies on the catalogue holding each of the three ids that resolve_asr_model
  // can return; keep the two in step.
  auto local = local_attempt(*find_asr_model(*model_id), *samples);
  if (local) return finish(std::move(*local));
  const std::string& why = local.error();
  if (requested == AsrMode::Local) return std::unexpected(fmt::format("本机识别不可用：{}", why));
  if (!allow_cloud) return std::unexpected(fmt::format("本机识别不可用：{}（本次不允许回落云端）", why));
  // Without a key no request is tried, and the message covers both sides at once.
  if (!cloud_available) {
    return std::unexpected(local_and_cloud_unavailable_error(why));
  }
  log::warn(kLog, "voice: 本机识别不可用，自动回落云端：{}", why);
  auto cloud = transcribe_cloud(wav.path(), audio_secs);
  if (!cloud) {
    return std::unexpected(fmt::format(
        "本机识别不可用：{}；云端也未配置/不可用：{}（本机可在设置→语音交互里下载运行库/模型；云端可在「模型配置→能力密钥」填 asr key）",
        why, cloud.error()));
  }
  TranscriptionResult r = std::move(*cloud);
  // The reason for the fallback comes first, ahead of the notes from the cloud side.
  std::vector<std::string> notes{fmt::format("本机不可用，回落云端：{}", why)};
  notes.insert(notes.end(), r.notes.begin(), r.notes.end());
  r.notes = std::move(notes);
  // Reads as "local:sensevoice-small-int8: " followed by the local error.
  r.fallback_from = local_label + ": " + why;
  return finish(std::move(r));
}

}  // namespace ostrel::voice
