// Local synthesis: one sherpa-onnx-offline-tts process per request with the built-in
// voice, watched until it ends, its WAV file checked and measured.
#include "voice/speech.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace ostrel::voice {

namespace {

// Runs one synthesis request from text to measured WAV file. synthesize_tts checks text, model and
// program first, then claims the output path, opens the log, starts the process and polls it until
// it exits or the time limit passes. The output comes before the log because the log's name can
// derive from it, and both exist before the process that writes to them. At the end the WAV header
// gives the duration, from which the real-time factor follows. Each error text starts with a code
// such as TTS_TIMEOUT and a colon. Once opened, the log survives a failure and is deleted on
// success.
constexpr std::string_view kLog = "ostrelai_lib::voice::tts";

std::string err(std::string_view code, std::string_view message) { return fmt::format("{}: {}", code, message); }

// An empty result means that stat failed, while 0 is a real size; the callers depend on the
// difference. `error` is written only on failure.
std::optional<std::uint64_t> size_of(const fs::path& p, int* error = nullptr) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// "tts-5.wav" gives "tts-5.stderr.log"; a name without an extension gets the whole suffix
// appended.
fs::path log_path_for(const fs::path& out) {
  fs::path p = out;
  if (p.has_extension()) return p.replace_extension("stderr.log");
  return fs::path(out.string() + ".stderr.log");
}

// The process's error output goes into our own output folder, never beside a caller's
// file: a name of that pattern there may well be the user's.
std::expected<std::pair<fs::path, core::OwnedFd>, std::string> open_log(const fs::path& out, bool ours) {
  fs::path path;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // `ours` means that claim_default_output has just made the file, so the log name beside it
  // belongs to this request too and may be truncated. The other branch uses a fresh random name
  // and insists on a new file.
  if (ours) {
    path = log_path_for(out);
    flags |= O_TRUNC;
  } else {
    // The error is not looked at here: if the folder is missing, the open below fails and reports
    // it.
    std::error_code ec;
    fs::create_directories(tts_output_dir(), ec);
    path = tts_output_dir() / fmt::format("tts-{}.stderr.log", core::uuid_v4());
    flags |= O_EXCL;
  }
  core::OwnedFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid())
    return std::unexpected(err("TTS_WRITE_FAILED", fmt::format("建日志文件失败: {}", core::os_error_text(errno))));
  return std::pair{std::move(path), std::move(fd)};
}

// A new file at `out`, its folders made first: created exclusively and without following a
// link at the name, so an existing file is never replaced.
std::expected<void, std::string> create_new_output(const fs::path& out) {
  std::error_code ec;
  // A bare name such as "a.wav" has no parent and lands in the working directory.
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  if (ec)
    return std::unexpected(err("TTS_WRITE_FAILED", fmt::format("建输出目录失败: {}", core::os_error_text(ec.value()))));
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // With O_EXCL a link at the name also ends here, even one that leads nowhere.
    if (errno == EEXIST) return std::unexpected(err("TTS_WRITE_FAILED", fmt::format("文件已存在：{}", out.string())));
    return std::unexpected(err("TTS_WRITE_FAILED", fmt::format("建输出文件失败: {}", core::os_error_text(errno))));
  }
  ::close(fd);
  return {};
}

// A caller's output path: a .wav name, and whatever is there already a regular file.
std::optional<std::string> check_output_path(const std::string& path) {
  std::string refused = err("TTS_WRITE_FAILED", fmt::format("输出路径必须是 .wav 普通文件：{}", path));
  // The comparison is case-sensitive, so "a.WAV" is refused.
  if (!path.ends_with(".wav")) return refused;
  struct stat st{};
  // lstat looks at the name itself, so a link is refused even when it leads to a regular file. A
  // path where nothing exists passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refused;
  return std::nullopt;
}

// tts-<ms>.wav in the output folder, created exclusively: two requests in the same
// millisecond get tts-<ms>.wav and tts-<ms>-1.wav instead of deleting each other's audio.
std::expected<fs::path, std::string> claim_default_output() {
  const fs::path dir = tts_output_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(err("TTS_WRITE_FAILED", fmt::format("建输出目录失败: {}", core::os_error_text(ec.value()))));
  const std::uint64_t ms = core::wall_clock_ms();
  for (unsigned n = 0;; ++n) {
    fs::path p = dir / (n == 0 ? fmt::format("tts-{}.wav", ms) : fmt::format("tts-{}-{}.wav", ms, n));
    // The creation is the claim: the empty file reserves the name until the process writes its
    // audio there.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    // Only a taken name moves on to the next number; any other error would repeat for each name.
    // The bound on n ends the loop.
    if (errno != EEXIST || n > 10'000) {
      return std::unexpected(err("TTS_WRITE_FAILED", fmt::format("建输出文件失败: {}", core::os_error_text(errno))));
    }
  }
}

// A status without an exit code, as after death by a signal, reads "None"; exit code 1 reads
// "Some(1)".
std::string exit_text(const core::ExitStatus& s) {
  if (auto c = s.code()) return fmt::format("Some({})", *c);
  return "None";
}

// Little-endian, as WAV stores its numbers: the bytes 44 AC 00 00 give 0xAC44, which is 44100. n
// may be at most 4, the width of the result.
std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

constexpr core::JsonRecord kTtsResultJson{
    core::Field{"outputPath", &TtsResult::output_path},
    core::Field{"bytes", &TtsResult::bytes},
    core::Field{"textChars", &TtsResult::text_chars},
    core::Field{"durationSecs", &TtsResult::duration_secs},
    core::Field{"sampleRate", &TtsResult::sample_rate},
    core::Field{"channels", &TtsResult::channels},
    core::Field{"elapsedMs", &TtsResult::elapsed_ms},
    core::Field{"firstAudioMs", &TtsResult::first_audio_ms},
    core::Field{"rtf", &TtsResult::rtf},
    core::Field{"ttsText", &TtsResult::tts_text},
    core::Field{"subtitle", &TtsResult::subtitle},
};

core::OrderedJson tts_result_json(const TtsResult& r) { return kTtsResultJson.of(r); }

// Leaves the default for anything but plain digits after an optional plus: "+90" gives 90, while
// "", "0", "-5" and "1.5" give 120.
std::uint64_t tts_timeout_secs(const char* value) {
  if (value == nullptr) return 120;
  std::string_view v = value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 120;
  auto n = core::parse_u64(v);
  return n && *n > 0 ? *n : 120;
}

// Walks the chunks instead of assuming a fixed header length, because other chunks may stand
// before the audio. It stops at "data" without reading the samples; the stream is then at the
// first of them.
std::expected<WavHeaderInfo, std::string> read_wav_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(err("TTS_SYNTH_FAILED", fmt::format("打开 wav 失败: {}", core::os_error_text(errno))));
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12)) {
    return std::unexpected(err("TTS_SYNTH_FAILED", "wav 头不完整: failed to fill whole buffer"));
  }
  if (std::string_view(reinterpret_cast<char*>(head), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(head) + 8, 4) != "WAVE") {
    return std::unexpected(err("TTS_SYNTH_FAILED", "不是 RIFF/WAVE 文件"));
  }
  WavHeaderInfo info;
  while (true) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) break;
    const std::string_view id(reinterpret_cast<char*>(ch), 4);
    const std::uint32_t size = le(ch + 4, 4);
    if (id == "fmt ") {
      unsigned char f[16];
      if (!in.read(reinterpret_cast<char*>(f), 16)) {
        return std::unexpected(err("TTS_SYNTH_FAILED", "fmt 块不完整: failed to fill whole buffer"));
      }
      info.channels = static_cast<std::uint16_t>(le(f + 2, 2));
      info.sample_rate = le(f + 4, 4);
      info.bits_per_sample = static_cast<std::uint16_t>(le(f + 14, 2));
      // The format chunk may be longer than the 16 bytes used here; the rest is skipped so that
      // the next read starts at a chunk.
      if (size > 16) in.ignore(size - 16);
    } else if (id == "data") {
      info.data_bytes = size;
      return info;
    } else {
      in.ignore(size);
    }
    // RIFF pads chunks to an even length: one of size 5 takes up 6 bytes. Without this step the
    // next id would be read one byte early.
    if (size % 2 == 1) in.ignore(1);
    if (!in) break;
  }
  // A file that ends without a "data" chunk is not an error here: it counts as zero audio bytes,
  // and the caller gets a duration of 0.
  info.data_bytes = 0;
  return info;
}

std::expected<TtsResult, std::string> synthesize_tts(std::string_view raw_text, std::optional<std::string> output_path,
                                                     TtsTarget target) {
  const std::string text(core::trim(raw_text));
  if (text.empty()) return std::unexpected(err("TTS_EMPTY_TEXT", "文本为空"));
  const fs::path voice_dir = tts_models_dir() / std::string(kTtsModelId);
  if (!tts_model_installed(kTtsModelId)) {
    return std::unexpected(err("TTS_MODEL_NOT_INSTALLED",
                               fmt::format("本机 TTS 模型未安装（{}）。先执行 `ostrelai tts-models download {}`",
                                           core::utf8_lossy(voice_dir.string()), kTtsModelId)));
  }
  auto bin = locate_tts_binary();
  if (!bin)
    return std::unexpected(
        err("TTS_RUNTIME_MISSING", "找不到 sherpa-onnx-offline-tts（可设 OSTRELAI_SHERPA_TTS_BIN 指定）"));
  const fs::path model = voice_dir / "model.onnx", tokens = voice_dir / "tokens.txt",
                 lexicon = voice_dir / "lexicon_runtime.txt";
  // Checks by name the three files that the process is about to open, so the error can say which
  // one is missing. A failed lookup counts as missing.
  for (const fs::path& p : {model, tokens, lexicon}) {
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      return std::unexpected(
          err("TTS_MODEL_NOT_INSTALLED", fmt::format("模型文件缺失：{}（{}）", core::utf8_lossy(p.string()),
                                                     core::utf8_lossy(p.filename().string()))));
    }
  }
  TtsResult result;
  result.tts_text = preprocess_tts_text(text);
  // Made from the preprocessed text, not the raw one, so the subtitle matches what is spoken apart
  // from the markers.
  result.subtitle = strip_tts_markers(result.tts_text);

  // A blank path counts as none, and the default name is used.
  const bool given = output_path && !core::trim(*output_path).empty();
  fs::path out;
  if (given) {
    // Comes before either target touches the disk, so a refused path is neither created nor
    // unlinked.
    if (auto refused = check_output_path(*output_path)) return std::unexpected(*refused);
    out = *output_path;
    if (target == TtsTarget::CreateNew) {
      OSTREL_TRY(created, create_new_output(out));
    } else {
      if (out.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        if (ec)
          return std::unexpected(
              err("TTS_WRITE_FAILED", fmt::format("建输出目录失败: {}", core::os_error_text(ec.value()))));
      }
      ::unlink(out.c_str());  // a stale file is never reported as this request's audio
    }
  } else {
    OSTREL_TRY(claimed, claim_default_output());
    out = *claimed;
  }
  // A new file made for this request does not outlive its failure.
  struct DropOnFailure {
    fs::path path;
    bool armed;
    // Covers each return from here to the disarming at the end, a failed log, a failed start and a
    // timeout included. It is armed only for CreateNew with a given path.
    ~DropOnFailure() {
      if (armed) ::unlink(path.c_str());
    }
  } made{out, given && target == TtsTarget::CreateNew};
  OSTREL_TRY(opened_log, open_log(out, !given));
  const fs::path log_file = opened_log->first;
  core::OwnedFd log_fd = std::move(opened_log->second);

  core::SpawnSpec spec;
  // A text that begins with "-" would be read as an option: the voice ignores a blank.
  const std::string spoken = result.tts_text.starts_with('-') ? " " + result.tts_text : result.tts_text;
  // The text is a single argument, so spaces and quotes in it need no escaping. It goes last,
  // after the options.
  spec.argv = {bin->string(),
               "--vits-model=" + model.string(),
               "--vits-tokens=" + tokens.string(),
               "--vits-lexicon=" + lexicon.string(),
               "--num-threads=1",
               "--output-filename=" + out.string(),
               spoken};
  spec.in = spec.out = core::Stdio::null();
  // Only the number is passed on, so log_fd has to stay open until spawn has returned; our copy is
  // closed after that.
  spec.err = core::Stdio::from_fd(log_fd.get());
  const auto start = SpeechClock::now();
  auto child = core::spawn(spec);
  if (!child)
    return std::unexpected(err("TTS_RUNTIME_MISSING", fmt::format("启动 TTS 进程失败: {}", child.error().os_text())));
  log_fd.reset();
  // Counts as a use as soon as the process runs, whether or not the synthesis succeeds.
  record_tts_use(core::wall_clock_ms());
  const std::uint64_t limit = tts_timeout_secs(std::getenv("OSTRELAI_TTS_TIMEOUT_SECS"));
  const std::uint64_t text_chars = core::char_count(text);

  std::optional<std::uint64_t> first_audio;
  core::ExitStatus status;
  while (true) {
    if (!first_audio) {
      // A plain WAV header takes 44 bytes, so 1024 bytes mean that samples have arrived. The time
      // is only as fine as the polling pause, 5 ms by default.
      if (auto size = size_of(out); size && *size >= 1024) first_audio = core::ms_since(start);
    }
    // Two layers: the outer one is empty when waiting itself failed, the inner one while the
    // process is still running.
    auto done = child->try_wait();
    if (!done) {
      return std::unexpected(
          err("TTS_SYNTH_FAILED", fmt::format("等待 TTS 进程失败: {}", core::os_error_text(done.error().value()))));
    }
    if (*done) {
      status = **done;
      break;
    }
    if (SpeechClock::now() - start > std::chrono::seconds(limit)) {
      (void)child->kill(SIGKILL);
      return std::unexpected(err("TTS_TIMEOUT", fmt::format("合成超时（>{} s）：{} 字", limit, text_chars)));
    }
    std::this_thread::sleep_for(speech_timings().tts_poll);
  }
  const auto elapsed = SpeechClock::now() - start;
  const std::uint64_t elapsed_ms = core::ms_since(start);

  if (!status.success()) {
    std::string tail;
    if (auto t = core::read_file(log_file, 16 << 20)) tail = std::string(core::trim(core::utf8_lossy(*t)));
    // Keeps the end of the output, where the final error usually stands. Counting characters
    // instead of bytes avoids cutting one in half.
    if (core::char_count(tail) > 600) tail = std::string(core::last_chars(tail, 600));
    auto size = size_of(out);
    // More than a header in the file means that the process got as far as writing audio; otherwise
    // the failure is put down to loading. An untouched default output has 0 bytes and gives
    // TTS_LOAD_FAILED.
    const std::string_view code = size && *size > 44 ? "TTS_SYNTH_FAILED" : "TTS_LOAD_FAILED";
    return std::unexpected(err(code, fmt::format("sherpa-onnx-offline-tts 退出码 {}：{}", exit_text(status), tail)));
  }
  int size_error = 0;
  auto size = size_of(out, &size_error);
  if (!size)
    return std::unexpected(err("TTS_SYNTH_FAILED", fmt::format("没有生成 wav: {}", core::os_error_text(size_error))));
  // Catches a process that reports success but wrote no audio, for instance when the claimed
  // default file is still empty.
  if (*size <= 44)
    return std::unexpected(err("TTS_SYNTH_FAILED", fmt::format("wav 只有 {} 字节（无音频数据）", *size)));
  OSTREL_TRY(header, read_wav_header(out));
  // Example: 16 bits and one channel make 2 bytes per frame, so 88200 data bytes at 22050 Hz last
  // 2 s. A zero in any of these header fields gives a duration of 0 instead of a division by zero.
  const double bytes_per_frame = header->bits_per_sample * 0.125 * header->channels;
  const double duration = bytes_per_frame <= 0 || header->sample_rate == 0
                              ? 0.0
                              : header->data_bytes / (bytes_per_frame * header->sample_rate);
  const double secs = std::chrono::duration<double>(elapsed).count();
  result.output_path = core::utf8_lossy(out.string());
  result.bytes = *size;
  result.text_chars = text_chars;
  result.duration_secs = duration;
  result.sample_rate = header->sample_rate;
  result.channels = header->channels;
  result.elapsed_ms = elapsed_ms;
  // A short text can finish before a poll sees 1024 bytes; the whole run time stands in then.
  result.first_audio_ms = first_audio.value_or(elapsed_ms);
  // Processing time over audio time: 0.5 s of work for 2 s of audio gives 0.25, and below 1 is
  // faster than playback.
  result.rtf = duration > 0 ? secs / duration : 0.0;
  log::info(kLog, "TTS 合成：{} 字，耗时 {} ms，音频 {:.2f} s，RTF {:.3f}，首音频 {} ms", text_chars, elapsed_ms,
            duration, result.rtf, result.first_audio_ms);
  ::unlink(log_file.c_str());
  // Nothing can fail after this point, so the new file now belongs to the caller.
  made.armed = false;
  return result;
}

}  // namespace ostrel::voice
