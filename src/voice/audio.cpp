// The audio tools: the recognition mode words, where ffmpeg and ffprobe are, and how
// they are run.
#include "voice/speech.h"

#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

#include <cstdlib>

namespace ostrel::voice {

namespace {

// Each element of PATH joined with `name`; an empty element gives the bare name.
std::optional<fs::path> on_path(const std::string& name) {
  auto path = core::env_text("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path->find(':', start);
    const std::string element = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    fs::path candidate = element.empty() ? fs::path(name) : fs::path(element) / name;
    if (core::is_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> fixed_places(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/opt/homebrew/bin/"}) {
    fs::path p = std::string(dir) + name;
    if (core::is_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

// Trims and lowers ASCII letters first, so " Cloud " gives Cloud. An unknown word gives nullopt
// rather than Auto, leaving that choice to the caller.
std::optional<AsrMode> parse_asr_mode(std::string_view word) {
  const std::string w = core::ascii_lower(core::trim(word));
  if (w == "auto" || w == "自动") return AsrMode::Auto;
  if (w == "local" || w == "本机") return AsrMode::Local;
  if (w == "cloud" || w == "云端") return AsrMode::Cloud;
  return std::nullopt;
}

std::string_view asr_mode_word(AsrMode mode) {
  switch (mode) {
    case AsrMode::Local: return "local";
    case AsrMode::Cloud: return "cloud";
    case AsrMode::Auto: break;
  }
  return "auto";
}

std::optional<fs::path> find_ffmpeg() {
  // The variable counts only if it names an existing file; a stale path is passed over and the
  // search goes on.
  if (auto v = core::env_text("OSTRELAI_FFMPEG"); v && core::is_file(*v)) return fs::path(*v);
  if (auto p = on_path("ffmpeg")) return p;
  return fixed_places("ffmpeg");
}

std::optional<fs::path> find_ffprobe() {
  if (auto v = core::env_text("OSTRELAI_FFPROBE"); v && core::is_file(*v)) return fs::path(*v);
  // Prefers the ffprobe next to the ffmpeg found, so both tend to come from one installation. A
  // bare name has no parent folder and skips this step.
  if (auto ffmpeg = find_ffmpeg(); ffmpeg && ffmpeg->has_parent_path()) {
    if (fs::path beside = ffmpeg->parent_path() / "ffprobe"; core::is_file(beside)) return beside;
  }
  if (auto p = on_path("ffprobe")) return p;
  return fixed_places("ffprobe");
}

std::vector<std::string> safe_input_options() {
  // ffmpeg applies these to the input that follows, so they must stand before its -i. They limit
  // it to local files in the listed containers, so an input cannot make it open a network address.
  return {"-protocol_whitelist", "file", "-format_whitelist", "wav,matroska,webm,ogg,mov,mp4,m4a,mp3,aac,flac"};
}

// The deadline is a point in time, so several runs given the same one share a single time budget.
ToolRun run_tool(std::vector<std::string> argv, SpeechClock::time_point deadline) {
  ToolRun out;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SpeechClock::now());
  // The cast cuts to whole milliseconds, so 0.9 ms left counts as none. Nothing is launched, yet
  // started is set so that the caller sees a timeout and not a failed start.
  if (left.count() <= 0) {
    out.started = true;
    out.timed_out = true;
    return out;
  }
  core::SpawnSpec spec;
  // A bare name from the finder is a file in the working folder, not a PATH look-up.
  if (!argv.empty() && argv[0].find('/') == std::string::npos) argv[0] = "./" + argv[0];
  spec.argv = std::move(argv);
  spec.new_session = true;
  auto r = core::run_capture(spec, {.timeout = left, .poll = std::chrono::milliseconds(5)});
  if (r) {
    out.started = true;
    out.status = r->status;
    out.out = std::move(r->out);
    out.err = std::move(r->err);
    return out;
  }
  const auto& e = r.error();
  if (e.kind == core::CaptureError::Kind::Spawn) {
    out.start_error = e.spawn ? e.spawn->os_text() : e.text();
    return out;
  }
  // A timeout counts as started and keeps the output captured so far; other failures leave started
  // false and put their text in start_error.
  out.timed_out = e.kind == core::CaptureError::Kind::TimedOut;
  out.started = out.timed_out;
  if (!out.timed_out) out.start_error = e.text();
  out.out = e.out;
  out.err = e.err;
  return out;
}

}  // namespace ostrel::voice
