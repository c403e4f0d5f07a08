// The speech command line of ostrelai: the nine sub-commands, their human and JSON
// output, and their exit statuses (0 done, 1 failed, 2 usage).
#include "voice/voice.h"

#include "core/json_fields.h"
#include "core/text.h"
#include "core/time.h"
#include "voice/speech.h"
#include "voice/store.h"
#include "voice/workers.h"

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

namespace ostrel::voice {

namespace {

// The one usage text, shared by usage_error on stderr, voice_help on stdout and voice_cli_usage.
// It is written by hand and not generated from kSpeechCommands, so a new command or verb has to be
// added here as well as to the table or its handler.
constexpr std::string_view kUsage =
    "用法：\n"
    "  ostrelAI voice-check [--json]（本机识别 + 本机合成状态）\n"
    "  ostrelAI voice-models list [--json]\n"
    "  ostrelAI voice-models status <model-id> [--json]\n"
    "  ostrelAI voice-models download <model-id> [--json]\n"
    "  ostrelAI voice-models delete <model-id>\n"
    "  ostrelAI voice-models stop-worker [model-id|all]\n"
    "  ostrelAI voice-runtime status [--json]\n"
    "  ostrelAI voice-runtime download [--json]\n"
    "  ostrelAI voice-runtime delete\n"
    "  ostrelAI voice-transcribe <音频文件> [engine] [--mode auto|local|cloud] [--no-cloud] [--json]\n"
    "  ostrelAI voice-transcribe-url <音频 URL> [--json]\n"
    "  ostrelAI tts-models list [--json]\n"
    "  ostrelAI tts-models status [id] [--json]\n"
    "  ostrelAI tts-models download [id] [--json]\n"
    "  ostrelAI tts-models info [--json]\n"
    "  ostrelAI tts-models delete [id]\n"
    "  ostrelAI tts-say <文本> [输出.wav] [--json]\n"
    "  ostrelAI tts-prep <文本> [--json]\n"
    "\n"
    "engine 可写 sensevoice / paraformer / whisper-large-v3（也可写模型 id）。\n"
    "--mode 默认 auto：先本机，本机不可用 / 失败时自动回落云端（需已配 asr key）。\n"
    "        local = 只走本机；cloud = 只走云端；--no-cloud = 禁止回落。\n";

using Args = std::vector<std::string>;

// Writes by length, so the view needs no terminating NUL. Nothing is flushed here; run_voice_cli
// flushes stdout once the command has finished.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Flushes on every call because progress lines start with \r and have no newline, so they must
// reach the terminal at once to appear as one line being rewritten.
void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}
void out_line(std::string_view s) { out(fmt::format("{}\n", s)); }
void err_line(std::string_view s) { err(fmt::format("{}\n", s)); }

// Matches the whole word, wherever it stands: "--json" is found before or after the positionals,
// but "--json=1" is not.
bool has_flag(const Args& a, std::string_view flag) { return std::find(a.begin(), a.end(), flag) != a.end(); }

// Keeps the words that are neither flags nor the value of a flag. "--engine" and "--mode" take the
// next word with them, so "a.wav --mode local whisper-large-v3" gives "a.wav" and
// "whisper-large-v3". Without that skip "local" would be read as the engine. The "--mode=local"
// form is one word and skips nothing more. Any other word starting with "--" is dropped without a
// complaint.
Args positional_args(const Args& a) {
  Args outv;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].starts_with("--")) {
      if (a[i] == "--engine" || a[i] == "--mode") ++i;
      continue;
    }
    outv.push_back(a[i]);
  }
  return outv;
}

// Gives nullopt when the arguments are empty or hold only flags, which lets each command choose
// between a default and a usage error.
std::optional<std::string> first_positional(const Args& a) {
  auto p = positional_args(a);
  if (p.empty()) return std::nullopt;
  return p.front();
}

// Pretty JSON and a newline on stdout; 1 when the value cannot be written.
template <typename J>
int print_json(const J& value) {
  std::string text;
  try {
    text = value.dump(2, ' ', false, J::error_handler_t::strict);
  } catch (const std::exception& e) {
    err_line(fmt::format("序列化失败：{}", e.what()));
    return 1;
  }
  out(text + "\n");
  return 0;
}

// Reads a field without throwing: a missing key, a null or a value of another type all give the
// fallback. The renderers below rely on this to print a line even when a field is absent.
template <typename J>
std::string str_of(const J& j, const char* key, std::string_view fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string(fallback);
}
// True only for a key that exists and is not null, so optional fields may be sent as null or left
// out with the same result.
template <typename J>
bool present(const J& j, const char* key) {
  // The contains test has to come first, because operator[] on a const JSON object requires the
  // key to exist.
  return j.contains(key) && !j[key].is_null();
}

// A download run beside a loop that shows its progress every `period`.
template <typename Snapshot, typename Line>
std::optional<std::expected<void, std::string>> download_with_progress(
    std::function<std::expected<void, std::string>()> task, std::chrono::milliseconds period, Snapshot snapshot,
    Line line, std::string& abnormal) {
  // The packaged_task carries both outcomes across the thread: a returned error stays inside the
  // expected, while an exception is stored and thrown again by done.get(). Callers can so tell a
  // failed download (expected with an error) from a task that broke (nullopt, with the reason in
  // `abnormal`).
  std::packaged_task<std::expected<void, std::string>()> job(std::move(task));
  auto done = job.get_future();
  std::thread worker(std::move(job));
  // The wait is also the timer: it returns early when the task ends, so a finished download is not
  // held up for the rest of the period. A snapshot that has nothing to show prints nothing in that
  // round.
  while (done.wait_for(period) != std::future_status::ready) {
    if (auto s = snapshot()) err(line(*s));
  }
  worker.join();
  // Ends the line that the \r updates kept rewriting, so later output starts on a fresh one.
  err("\n");
  try {
    return done.get();
  } catch (const std::exception& e) {
    abnormal = e.what();
    return std::nullopt;
  }
}

// Decimal megabytes, not units of 1,048,576: 1,500,000 bytes gives "1.5". Dividing by 1e6 makes
// the sum floating point, so the fraction survives.
std::string mb(std::uint64_t bytes, int decimals = 1) { return fmt::format("{:.{}f}", bytes / 1e6, decimals); }

// Prints the usage on stderr and returns 2, so a handler can end with it directly. Asking for help
// goes through voice_help instead, which uses stdout and status 0.
int usage_error() {
  err(kUsage);
  return 2;
}

// The exit status follows the report's "ok" field, not whether printing worked: an unhealthy
// environment returns 1 after its full report. A report without a boolean "ok" counts as
// unhealthy.
int voice_check(const Args& a) {
  auto [summary, report] = build_voice_doctor_report();
  if (has_flag(a, "--json")) {
    if (print_json(report) != 0) return 1;
  } else {
    out(doctor_text(summary, report));
  }
  return core::get_bool(report, "ok").value_or(false) ? 0 : 1;
}

// The value as JSON with --json, else as its text.
int print_as(const core::OrderedJson& value, bool json, std::string (*text)(const core::OrderedJson&)) {
  // The text form is rendered from the same JSON value, so the two outputs cannot drift apart in
  // their data.
  if (json) return print_json(value);
  out(text(value));
  return 0;
}

// The end of a download with progress: whether it went through; its failure is on stderr
// ("下载任务异常：…" when the task itself broke, else "<failed>：…").
bool download_went_through(const std::optional<std::expected<void, std::string>>& r, const std::string& abnormal,
                           std::string_view failed) {
  if (!r) {
    report_error_line(fmt::format("下载任务异常：{}", abnormal));
    return false;
  }
  if (!*r) {
    report_error_line(fmt::format("{}：{}", failed, r->error()));
    return false;
  }
  return true;
}

int print_status(const ModelStatus& s, bool json) { return print_as(model_status_json(s), json, model_status_text); }

// Converts every status to JSON first, because both the array printed under --json and the plain
// table are made from those values.
int print_list(const std::vector<ModelStatus>& list, bool json) {
  std::vector<core::OrderedJson> items;
  for (const auto& s : list) items.push_back(model_status_json(s));
  if (json) return print_json(core::OrderedJson(items));
  out(model_status_list_text(items));
  return 0;
}

// Dispatches on the first word. "list" and "stop-worker" work without a model id, so they are
// handled before the id check; the unknown-verb test also comes earlier, so a mistyped verb is
// reported as such and not as a missing id.
int voice_models(const Args& a) {
  if (a.empty()) return usage_error();
  const std::string& verb = a[0];
  const Args rest(a.begin() + 1, a.end());
  const bool json = has_flag(rest, "--json");
  const auto id = first_positional(rest);
  if (verb == "list") return print_list(list_asr_model_statuses(), json);
  if (verb == "stop-worker") {
    std::vector<std::string> targets;
    // No id means the same as "all". The targets are copied into a list first, so stopping workers
    // does not disturb the registrations being walked.
    if (!id || *id == "all") {
      for (const auto& r : list_worker_registrations()) targets.push_back(r.model_id);
    } else {
      targets.push_back(*id);
    }
    std::size_t count = 0;
    for (const auto& t : targets) {
      auto r = stop_worker(t);
      // The first failure ends the loop with status 1, and the targets after it are left
      // untouched.
      if (!r) {
        err_line(r.error());
        return 1;
      }
      // A successful call may still report false; only calls that return true are counted in the
      // closing message.
      if (*r) ++count;
    }
    out_line(fmt::format("已停止 {} 个常驻识别进程", count));
    return 0;
  }
  if (verb != "status" && verb != "delete" && verb != "download") {
    report_error_line(fmt::format("未知子命令 voice-models {}", verb));
    return usage_error();
  }
  if (!id) {
    err_line("缺 model-id");
    return 2;
  }
  if (verb == "status") {
    auto s = asr_model_status_by_id(*id);
    if (!s) {
      report_error_line(s.error());
      return 1;
    }
    return print_status(*s, json);
  }
  if (verb == "delete") {
    (void)stop_worker(*id);
    // The worker is asked to stop before its files are removed. That result is dropped on purpose
    // of control flow: deletion goes ahead whether or not a stop took place.
    if (auto r = delete_asr_model_files(*id); !r) {
      err_line(r.error());
      return 1;
    }
    out_line(fmt::format("已删除 {}", *id));
    return 0;
  }
  // Under --json the download runs on the calling thread without progress, and stdout receives
  // just the final status document. Otherwise it runs on a worker thread with a progress line on
  // stderr every 500 ms.
  std::expected<void, std::string> result;
  if (json) {
    result = download_asr_model(*id);
    if (!result) {
      report_error_line(result.error());
      return 1;
    }
  } else {
    std::string abnormal;
    const std::string model = *id;
    auto r = download_with_progress([model] { return download_asr_model(model); }, std::chrono::milliseconds(500),
                                    [model] { return model_download_progress(model); },
                                    [model](const DownloadProgress& p) {
                                      // The percentage has a fixed width of five, so 7.3 is shown
                                      // as "  7.3%" and 100 as "100.0%". The columns then stay in
                                      // place while \r rewrites the line.
                                      return fmt::format("\r  {}  {:>5.1f}%  {}/{} MB  {} MB/s", model, p.percent,
                                                         mb(p.downloaded), mb(p.total), mb(p.bytes_per_sec));
                                    },
                                    abnormal);
    if (!download_went_through(r, abnormal, "下载失败")) return 1;
  }
  // The status is looked up again after the download, so the output shows the state now in place
  // and not one taken before it.
  auto s = asr_model_status_by_id(*id);
  if (!s) {
    err_line(s.error());
    return 1;
  }
  return print_status(*s, json);
}

// Computes the status at the time of the call, which lets the download path use it to show the
// result of the installation.
int print_runtime(bool json) {
  return print_as(runtime_status_value(compute_runtime_status()), json, runtime_status_text);
}

// Works like voice_models but takes no id, as there is a single runtime. Both download paths end
// in print_runtime, and neither gets there if the installation failed.
int voice_runtime(const Args& a) {
  if (a.empty()) return usage_error();
  const std::string& verb = a[0];
  const Args rest(a.begin() + 1, a.end());
  const bool json = has_flag(rest, "--json");
  if (verb == "status") return print_runtime(json);
  if (verb == "delete") {
    if (auto r = delete_voice_runtime_files(); !r) {
      err_line(r.error());
      return 1;
    }
    out_line("已删除 sherpa-onnx 运行库");
    return 0;
  }
  if (verb != "download") {
    report_error_line(fmt::format("未知子命令 voice-runtime {}", verb));
    return usage_error();
  }
  if (json) {
    if (auto r = install_voice_runtime(); !r) {
      report_error_line(r.error());
      return 1;
    }
    return print_runtime(true);
  }
  std::string abnormal;
  auto r = download_with_progress([] { return install_voice_runtime(); }, std::chrono::milliseconds(500),
                                  [] { return runtime_download_progress(); },
                                  [](const RuntimeDownloadProgress& p) {
                                    return fmt::format("\r  sherpa-onnx  {:>5.1f}%  {}/{} MB  {} MB/s  {} 连接  {}",
                                                       p.percent, mb(p.downloaded), mb(p.total), mb(p.bytes_per_sec),
                                                       p.connections, p.phase);
                                  },
                                  abnormal);
  if (!download_went_through(r, abnormal, "运行库下载失败")) return 1;
  return print_runtime(false);
}

// The id is optional and falls back to kTtsModelId. "list" and "info" ignore it, while "delete"
// and "download" pass it on, leaving an unknown id to be refused by the functions they call.
int tts_models(const Args& a) {
  if (a.empty()) return usage_error();
  const std::string& verb = a[0];
  const Args rest(a.begin() + 1, a.end());
  const bool json = has_flag(rest, "--json");
  const std::string id = first_positional(rest).value_or(std::string(kTtsModelId));
  // Reports an unknown id itself, so callers only have to turn nullopt into status 1 and must not
  // print a second message.
  auto status_of = [&]() -> std::optional<ModelStatus> {
    if (id == kTtsModelId) return default_tts_model_status();
    report_error_line(unknown_tts_model_error(id));
    return std::nullopt;
  };
  if (verb == "list") return print_list({default_tts_model_status()}, json);
  if (verb == "status") {
    auto s = status_of();
    return s ? print_status(*s, json) : 1;
  }
  if (verb == "info") {
    return print_as(tts_model_info_json(build_tts_model_info(core::wall_clock_ms())), json, tts_info_text);
  }
  if (verb == "delete") {
    if (auto r = delete_tts_model_files(id); !r) {
      report_error_line(r.error());
      return 1;
    }
    out_line(fmt::format("已删除 TTS 模型 {}", id));
    return 0;
  }
  if (verb != "download") {
    report_error_line(fmt::format("未知子命令 tts-models {}", verb));
    return usage_error();
  }
  if (json) {
    if (auto r = download_tts_model_task(id); !r) {
      report_error_line(r.error());
      return 1;
    }
    auto s = status_of();
    return s ? print_status(*s, true) : 1;
  }
  std::string abnormal;
  // Polls every 300 ms and shows the speed with two decimals: 1,234,567 bytes per second appears
  // as "1.23 MB/s".
  auto r = download_with_progress([id] { return download_tts_model_task(id); }, std::chrono::milliseconds(300),
                                  [id] { return model_download_progress(id); },
                                  [](const DownloadProgress& p) {
                                    return fmt::format("\r  模型  {:>5.1f}%  {}/{} MB  {} MB/s", p.percent,
                                                       mb(p.downloaded), mb(p.total), mb(p.bytes_per_sec, 2));
                                  },
                                  abnormal);
  if (!download_went_through(r, abnormal, "TTS 模型下载失败")) return 1;
  auto s = status_of();
  return s ? print_status(*s, false) : 1;
}

// Compact JSON on a single line, unlike the indented output of print_json.
void print_error_object(std::string_view message) { out(core::Json{{"error", message}, {"ok", false}}.dump() + "\n"); }

// A failed recognition: the error object under --json, else a line saying what failed.
int recognition_failed(bool json, std::string_view what, std::string_view error) {
  // The error object goes to stdout, so a caller that passed --json reads its answer from the same
  // stream whether recognition worked or not. The status of 1 still marks the failure.
  if (json)
    print_error_object(error);
  else
    report_error_line(fmt::format("{}：{}", what, error));
  return 1;
}

// The first positional is the audio file and the second, if given, the engine. Both engine and
// mode stay unset when absent, and their values are passed to transcribe_audio unchecked, so a bad
// name is not a usage error here.
int voice_transcribe(const Args& a) {
  auto pos = positional_args(a);
  if (pos.empty()) {
    err_line("缺音频文件路径");
    return usage_error();
  }
  std::optional<std::string> engine;
  if (pos.size() > 1) engine = pos[1];
  std::optional<std::string> mode;
  bool found = false;
  // The "--mode=x" form is searched first and wins over "--mode x" wherever they stand: "--mode
  // local --mode=cloud" selects cloud. Within one form the first occurrence counts. The 7 is the
  // length of "--mode=".
  for (const auto& x : a) {
    if (x.starts_with("--mode=")) {
      mode = x.substr(7);
      found = true;
      break;
    }
  }
  if (!found) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == "--mode") {
        // A "--mode" that ends the line has no value to take, so the mode stays unset instead of
        // reading past the end.
        if (i + 1 < a.size()) mode = a[i + 1];
        break;
      }
    }
  }
  const bool json = has_flag(a, "--json");
  // The last argument says whether falling back to the cloud is allowed, hence the negation of
  // --no-cloud.
  auto r = transcribe_audio(AudioInput{fs::path(pos[0]), {}}, engine, mode, !has_flag(a, "--no-cloud"));
  if (!r) return recognition_failed(json, "识别失败", r.error());
  if (json) return print_json(transcription_json(*r));
  // Only the recognised text goes to stdout; engine, timing and fallback go to stderr, so the text
  // can be piped on its own. A missing real-time factor is shown as 0.000.
  out_line(r->text);
  err_line(fmt::format("引擎 {}｜音频 {:.1f}s｜耗时 {:.2f}s｜RTF {:.3f}{}", r->engine, r->audio_secs, r->elapsed_secs,
                       r->rtf.value_or(0.0), r->fallback_from ? "｜回落自 " + *r->fallback_from : std::string()));
  return 0;
}

int voice_transcribe_url(const Args& a) {
  auto url = first_positional(a);
  if (!url) {
    err_line("缺音频 URL");
    return usage_error();
  }
  const bool json = has_flag(a, "--json");
  // The user's own request: no address restriction.
  auto r = transcribe_url(*url, UrlPolicy{});
  if (!r) return recognition_failed(json, "按 URL 识别失败", r.error());
  if (json) return print_json(url_result_json(*r));
  out_line(r->text);
  err_line(fmt::format("引擎 {}｜耗时 {}ms｜缓存{}", r->engine, r->elapsed_ms, r->cached ? "命中" : "未命中"));
  return 0;
}

// Only the first positional is spoken and the second is the output path, so text with spaces must
// arrive as one quoted argument. Without a path, `output` stays empty and synthesize_tts decides.
int tts_say(const Args& a) {
  auto pos = positional_args(a);
  if (pos.empty()) {
    err_line("用法：ostrelAI tts-say <文本> [输出.wav] [--json]");
    return 2;
  }
  std::optional<std::string> output;
  if (pos.size() > 1) output = pos[1];
  auto r = synthesize_tts(pos[0], output);
  if (!r) {
    report_error_line(r.error());
    return 1;
  }
  if (has_flag(a, "--json")) return print_json(tts_result_json(*r));
  out_line(r->output_path);
  out_line(
      fmt::format("  时长 {:.2f}s  {} Hz  {} 声道  {} 字节", r->duration_secs, r->sample_rate, r->channels, r->bytes));
  out_line(fmt::format("  耗时 {} ms（首音频 {} ms）  RTF {:.3f}  字数 {}", r->elapsed_ms, r->first_audio_ms, r->rtf,
                       r->text_chars));
  out_line(fmt::format("  送 TTS：{}", r->tts_text));
  return 0;
}

// Shows what the text preparation does without synthesising. The subtitle is made from the
// prepared text, not from the input: the same string with its markers stripped.
int tts_prep(const Args& a) {
  auto text = first_positional(a);
  if (!text) {
    err_line("缺文本");
    return 2;
  }
  const std::string prepared = preprocess_tts_text(*text);
  if (!has_flag(a, "--json")) {
    out_line(prepared);
    return 0;
  }
  return print_json(core::Json{{"input", *text}, {"subtitle", strip_tts_markers(prepared)}, {"ttsText", prepared}});
}

}  // namespace

std::string_view voice_cli_usage() { return kUsage; }

// Pads on the right by characters, not bytes: "模型" is six bytes in UTF-8 but two characters, so a
// width of 4 adds two spaces. Text already at or over the width is returned whole, never cut.
std::string pad_chars(std::string_view text, std::size_t width) {
  std::string s(text);
  for (std::size_t n = core::char_count(text); n < width; ++n) s += ' ';
  return s;
}

// The message goes to stderr, and again to stdout when stdout is not a terminal. A program that
// captures only stdout then still sees the reason, while a person at a terminal does not see it
// twice.
void report_error_line(std::string_view message) {
  err_line(message);
  if (::isatty(STDOUT_FILENO) == 0) {
    out_line(message);
    std::fflush(stdout);
  }
}

// Renders from the JSON made by model_status_json. A missing "downloadable" counts as false and
// adds the "no download" remark; progress, error and note get a line only when present and not
// null.
std::string model_status_text(const core::OrderedJson& s) {
  std::string t;
  t += fmt::format("{}（{}）\n", str_of(s, "name"), str_of(s, "id"));
  t += fmt::format("  状态：{}{}\n", str_of(s, "stateText"), s.value("downloadable", false) ? "" : "（不提供下载）");
  t += fmt::format("  体积：{}（{} 字节）\n", str_of(s, "sizeLabel"), s.value("sizeBytes", std::uint64_t{0}));
  t += fmt::format("  语言：{}\n", str_of(s, "languages"));
  t += fmt::format("  速度：{}\n", str_of(s, "speedNote"));
  if (present(s, "progress")) {
    const auto& p = s["progress"];
    t += fmt::format("  进度：{:.1f}%（{} / {} 字节）\n", p.value("percent", 0.0),
                     p.value("downloaded", std::uint64_t{0}), p.value("total", std::uint64_t{0}));
  }
  if (present(s, "error")) t += fmt::format("  错误：{}\n", str_of(s, "error"));
  if (present(s, "note")) t += fmt::format("  说明：{}\n", str_of(s, "note"));
  return t;
}

// One model takes two lines: a row with tick, id padded to 22 and size label padded to 10, then
// its languages. Longer values push the rest of the row to the right.
std::string model_status_list_text(const std::vector<core::OrderedJson>& list) {
  std::string t = "模型清单\n";
  for (const auto& s : list) {
    const std::string state = str_of(s, "state");
    t += fmt::format("  {} {} {} {}\n", state == "installed" ? "✓" : "·", pad_chars(str_of(s, "id"), 22),
                     pad_chars(str_of(s, "sizeLabel"), 10), model_state_text(state));
    t += fmt::format("      {}\n", str_of(s, "languages"));
  }
  return t;
}

std::string runtime_status_text(const core::OrderedJson& s) {
  std::string t;
  t += fmt::format("{}（{}）\n", str_of(s, "name"), str_of(s, "version"));
  t += fmt::format("  状态：{}\n", str_of(s, "stateText"));
  // A missing "supported" counts as true, so the advice to install by hand appears only when the
  // status says false. The reason is worked into that advice if there is one.
  if (!s.value("supported", true)) {
    if (present(s, "unsupportedReason"))
      t += fmt::format("  说明：{}；请手动放置运行库\n", str_of(s, "unsupportedReason"));
    else
      t += "  说明：当前平台暂不支持自动下载，请手动放置运行库\n";
  }
  if (!str_of(s, "sizeLabel").empty()) {
    t += fmt::format("  体积：{}（{} 字节）\n", str_of(s, "sizeLabel"), s.value("sizeBytes", std::uint64_t{0}));
  }
  t += fmt::format("  已安装：{} 字节\n", s.value("installedBytes", std::uint64_t{0}));
  if (present(s, "installedVersion")) t += fmt::format("  已安装版本：{}\n", str_of(s, "installedVersion"));
  t += fmt::format("  目录：{}\n", str_of(s, "root"));
  if (present(s, "bin")) t += fmt::format("  可执行：{}\n", str_of(s, "bin"));
  if (present(s, "progress")) {
    const auto& p = s["progress"];
    t += fmt::format("  进度：{:.1f}%（{} / {} 字节，{} 连接，{}）\n", p.value("percent", 0.0),
                     p.value("downloaded", std::uint64_t{0}), p.value("total", std::uint64_t{0}),
                     p.value("connections", std::uint64_t{0}), str_of(p, "phase"));
  }
  if (present(s, "error")) t += fmt::format("  错误：{}\n", str_of(s, "error"));
  return t;
}

// The runtime line names the program that was not found when "runtimeBin" is absent or null. The
// idle time is turned into minutes by integer division, so 300,000 ms shows as 5 and 90,000 ms as
// 1.
std::string tts_info_text(const core::OrderedJson& i) {
  std::string t;
  t += fmt::format("Ostrel本机 TTS（{} v{}）\n", str_of(i, "modelId"), str_of(i, "version"));
  t += fmt::format("  已安装：{}\n", i.value("installed", false) ? "是" : "否");
  t += fmt::format("  占用：{} 字节\n", i.value("installedBytes", std::uint64_t{0}));
  t += fmt::format("  目录：{}\n", str_of(i, "modelDir"));
  t += fmt::format("  模型：{}\n", str_of(i, "modelPath"));
  t += fmt::format("  运行库：{}\n",
                   present(i, "runtimeBin") ? str_of(i, "runtimeBin") : "未找到 sherpa-onnx-offline-tts");
  t += fmt::format("  常驻进程：{}（空闲 {} 分钟后清理临时文件）\n", i.value("resident", false) ? "有" : "无",
                   i.value("idleUnloadMs", std::uint64_t{0}) / 60'000);
  return t;
}

// Reads the report defensively: sections that are missing or of the wrong type are left out, and a
// model entry that is not an object becomes a "?" row, so one odd entry does not lose the rest of
// the report.
std::string doctor_text(std::string_view summary, const core::Json& r) {
  std::string t = "语音识别环境检查\n";
  t += fmt::format("  结论：{}\n", summary);
  if (auto m = r.find("models"); m != r.end() && m->is_array()) {
    t += "  模型：\n";
    for (const auto& e : *m) {
      if (!e.is_object()) {
        t += fmt::format("    · {} ?\n", pad_chars("?", 24));
        continue;
      }
      t += fmt::format("    {} {} {}\n", str_of(e, "state", "") == "installed" ? "✓" : "·",
                       pad_chars(str_of(e, "id", "?"), 24), str_of(e, "stateText", "?"));
    }
  }
  const bool tts_installed = core::get_bool(r, "ttsModelInstalled").value_or(false);
  t += fmt::format("  语音合成：模型{}（{}），运行库{}\n", tts_installed ? "已安装" : "未安装",
                   str_of(r, "ttsModelId", "?"), core::get_bool(r, "ttsRuntime").value_or(false) ? "已找到" : "未找到");
  // The size is shown only for an installed model and only when the field is an unsigned integer,
  // which is what the get below needs to be exact.
  if (auto b = r.find("ttsModelBytes"); tts_installed && b != r.end() && b->is_number_unsigned()) {
    t += fmt::format("    占用：{} 字节\n", b->get<std::uint64_t>());
  }
  // Problems come before recommendations. An empty list is skipped together with its heading.
  for (auto [key, label] : {std::pair{"problems", "  问题：\n"}, std::pair{"recommendations", "  建议：\n"}}) {
    auto list = r.find(key);
    if (list == r.end() || !list->is_array() || list->empty()) continue;
    t += label;
    for (const auto& e : *list) t += fmt::format("    - {}\n", e.is_string() ? e.get<std::string>() : std::string());
  }
  return t;
}

namespace {

int voice_help(const Args&) {
  out(kUsage);
  return 0;
}

// Ties a command word to its handler. The handler receives the arguments after the word and
// returns the process exit status.
struct SpeechCommand {
  std::string_view word;
  int (*run)(const Args&);
};

// The single table behind both is_speech_word and run_voice_cli, so an entry added here is
// recognised and runnable at once. It stands after the handlers because it takes their addresses.
constexpr SpeechCommand kSpeechCommands[] = {
    {"tts-say", tts_say},
    {"tts-prep", tts_prep},
    {"voice-help", voice_help},
    {"tts-models", tts_models},
    {"voice-check", voice_check},
    {"voice-models", voice_models},
    {"voice-runtime", voice_runtime},
    {"voice-transcribe", voice_transcribe},
    {"voice-transcribe-url", voice_transcribe_url},
};

const SpeechCommand* find_speech_command(std::string_view word) {
  // Iterates by reference because the address of the entry is returned; it points into the
  // constexpr table and stays valid for the whole run.
  for (const SpeechCommand& c : kSpeechCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace

bool is_speech_word(std::string_view word) { return find_speech_command(word) != nullptr; }

// Runs on the command line's one-thread runtime; the steps block it, which is all this
// mode needs (a progress download runs its transfer on a thread of its own).
core::Task<int> run_voice_cli(std::vector<std::string> args) {
  // `args` must hold at least the command word, since front() and begin() + 1 are used without a
  // check. An unknown word gives status 2 with nothing printed; callers can ask is_speech_word
  // beforehand.
  const SpeechCommand* command = find_speech_command(args.front());
  const Args a(args.begin() + 1, args.end());
  const int status = command ? command->run(a) : 2;
  // Output written through out() may still sit in the stdio buffer, so it is pushed out before the
  // status is handed back.
  std::fflush(stdout);
  std::fflush(stderr);
  co_return status;
}

}  // namespace ostrel::voice
