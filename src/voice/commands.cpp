/*
 * Carries out the page's voice requests: each command asks the model, worker or speech functions
 * for a result and turns it into ordered JSON, a plain value or a page error. A download command
 * refuses what it can at once, then hands the work to a detached thread through run_download_task
 * and answers with a status read after that thread has claimed its target. The thread reports its
 * end through voice_event_slot. Paths named by the page are resolved and admitted before a speech
 * job gets them, and the job uses the resolved path. Slow work is awaited through
 * core::run_blocking, with the job owning its arguments.
 */
#include "voice/commands.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "manifest/manifest.h"
#include "shell/file_scope.h"
#include "voice/sherpa.h"
#include "voice/store.h"
#include "voice/workers.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::shell {

std::expected<voice::SettingsPatch, std::string> ArgReader<voice::SettingsPatch>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SettingsPatch"));
  voice::SettingsPatch p;
  // The pointers aim into p, which outlives the loop. The braced list deduces a single pair type,
  // so a member added here must have the same type as the other three.
  for (auto [key, field] : {std::pair{"asrMode", &p.asr_mode}, std::pair{"localModel", &p.local_model},
                            std::pair{"micDeviceId", &p.mic_device_id}}) {
    OSTREL_TRY(value, optional_member<std::string>(v, key));
    *field = std::move(*value);
  }
  return p;
}

}  // namespace ostrel::shell

namespace ostrel::voice {

namespace {

// Both texts double as markers: run_download_task compares a task's error with them to recognise a
// lost race. They must equal the error the download functions return, byte for byte, or a lost
// race would be announced as a failed download.
constexpr std::string_view kModelBusy = "正在下载中";
constexpr std::string_view kRuntimeBusy = "运行库正在下载中（同一时刻只允许一个下载任务）";

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

// The status is a record: it goes out with its keys in its own order.
core::OrderedJson finished_payload(const std::string& id, const std::expected<void, std::string>& result,
                                   core::OrderedJson status) {
  core::OrderedJson payload = core::OrderedJson::object();
  payload["id"] = id;
  payload["ok"] = result.has_value();
  // The key is there in both outcomes and null on success, so a receiver need not test whether it
  // exists.
  payload["error"] = result ? core::OrderedJson(nullptr) : core::OrderedJson(result.error());
  payload["status"] = std::move(status);
  return payload;
}

// Set once a download task has claimed its target or has ended without doing so.
class StartSignal {
 public:
  // May be called more than once: a task that claimed its target fires then and again at its end,
  // and the second call changes nothing.
  void fire() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
      // then sleep on. Notifying after the unlock lets the woken thread take the mutex straight
      // away.
      std::lock_guard lock(mutex_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a signal fired before the wait began.
    cv_.wait(lock, [this] { return fired_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The start answers only once the task holds the download (or has ended), so its answer
// already shows the download and a second start finds it taken. A task that lost the
// race to a download already registered for its target says nothing: the download that
// runs will send the event.
void run_download_task(std::string event, std::string id,
                       std::function<std::expected<void, std::string>(const ClaimedFn&)> work,
                       std::function<core::OrderedJson()> status, std::string_view busy) {
  // Shared because the thread is detached: it can still be inside fire(), or fire again at its
  // end, after the starter has returned from wait() and left this function.
  auto started = std::make_shared<StartSignal>();
  // Everything is moved or copied in, as the thread outlives this call. busy stays a view, so
  // callers must pass text with static storage, as the two constants above are.
  std::thread([event = std::move(event), id = std::move(id), work = std::move(work), status = std::move(status), busy,
               started] {
    auto result = work([started] { started->fire(); });
    if (!result && result.error() == busy) {
      // The task may have ended without calling the claim callback; without this the starter would
      // wait for ever.
      started->fire();
      return;
    }
    // status() is asked after the work is over, so the event carries the resulting state. Sending
    // before the last fire means that a task failing ahead of its claim has reported the failure
    // by the time the start command answers.
    voice_event_slot().call(event, finished_payload(id, result, status()));
    started->fire();
  }).detach();
  started->wait();
}

core::OrderedJson status_array(const std::vector<ModelStatus>& list) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& s : list) out.push_back(model_status_json(s));
  return out;
}

// One file without a sha256 is enough to refuse a model. An empty list passes, since all_of over
// nothing is true.
bool all_pinned(const std::vector<ModelFile>& files) {
  return std::all_of(files.begin(), files.end(), [](const ModelFile& f) { return !f.sha256.empty(); });
}

// Goes through the registration's text form, so the page gets the same keys in the same order as
// that text.
core::OrderedJson registration_json(const WorkerRegistration& r) {
  return core::OrderedJson::parse(worker_registration_text(r));
}

// Audio the page names: a file its file scope admits (what the user dropped or picked
// included), checked with every link resolved and then read by that resolved path. Nothing
// is looked at before the check, so a path outside says nothing about what lies there.
std::expected<fs::path, std::string> page_audio_path(const std::string& path) {
  const fs::path given(path);
  fs::path resolved = shell::resolve_for_access(given);
  // The absolute test is made on the path as given: a relative one is refused whatever it resolves
  // to.
  if (!given.is_absolute() || !shell::page_file_scope().allows(resolved))
    return std::unexpected(fmt::format("音频路径不在页面可读的范围内：{}", path));
  // Opened without blocking: a FIFO or device is refused at once instead of holding the
  // conversion until its limit.
  if (auto file = core::open_regular_file(resolved); !file)
    return std::unexpected(fmt::format("读取音频失败: {}", core::os_error_text(file.error())));
  return resolved;
}

// Where the page may have audio written: anywhere in the speech output folder (ours, so a
// file there is replaced), or a new file where its file scope lets it create one. Checked
// and written with every link resolved.
std::expected<std::pair<fs::path, TtsTarget>, std::string> page_tts_output(const std::string& path) {
  const fs::path given(path);
  fs::path resolved = shell::resolve_for_access(given);
  // Both sides are resolved before the comparison. If /a links to /b, the folder /a/tts becomes
  // /b/tts and still contains /a/tts/x.wav, which becomes /b/tts/x.wav. This test comes before the
  // file scope, so a path both would admit gets Replace.
  if (given.is_absolute() && core::lies_under(resolved, shell::resolve_for_access(tts_output_dir())))
    return std::pair{std::move(resolved), TtsTarget::Replace};
  if (given.is_absolute() && shell::page_file_scope().allows(resolved))
    return std::pair{std::move(resolved), TtsTarget::CreateNew};
  return std::unexpected(fmt::format("TTS_WRITE_FAILED: 输出路径不在页面可写的范围内：{}", path));
}

}  // namespace

app::HookSlot<app::Emit>& voice_event_slot() {
  // Allocated once and never destroyed, so a download thread still running while the process exits
  // does not meet a destroyed slot.
  static auto* slot = new app::HookSlot<app::Emit>;
  return *slot;
}

shell::Outcome cmd_list_voice_models() { return shell::Answer::ordered(status_array(list_asr_model_statuses())); }

shell::Outcome cmd_voice_model_status(std::string id) {
  auto s = asr_model_status_by_id(id);
  if (!s) return fail(s.error());
  return shell::Answer::ordered(model_status_json(*s));
}

shell::Outcome cmd_download_voice_model(std::string id) {
  auto entry = find_asr_model(id);
  if (!entry) return fail(fmt::format("未知模型 id「{}」", id));
  if (!entry->downloadable) return fail("该模型仅登记，未锁定 sha256，暂不提供下载");
  if (!all_pinned(entry->files)) return fail("该模型有文件未锁定 sha256，暂不提供下载");
  // Already running or installed: no thread and no new event, just the current status. Another
  // start can still win between this test and the claim, and that case comes back as kModelBusy.
  if (!model_download_progress(id) && !asr_model_installed(id)) {
    run_download_task(
        "voice-model-finished", id, [id](const ClaimedFn& claimed) { return download_asr_model(id, claimed); },
        [id] {
          // Looked up again when the download is over; a failed lookup is passed on as an empty
          // status instead of replacing the download's own result.
          auto s = asr_model_status_by_id(id);
          return model_status_value(s ? std::optional<ModelStatus>(*s) : std::nullopt);
        },
        kModelBusy);
  }
  return cmd_voice_model_status(id);
}

// The model's worker is stopped before its files go. The result of the stop is ignored, so a model
// without a worker can still be deleted.
shell::Outcome cmd_delete_voice_model(std::string id) {
  (void)stop_worker(id);
  if (auto r = delete_asr_model_files(id); !r) return fail(r.error());
  return nullptr;
}

shell::Outcome cmd_voice_runtime_status() {
  return shell::Answer::ordered(runtime_status_value(compute_runtime_status()));
}

shell::Outcome cmd_download_voice_runtime() {
  // The runtime's progress is asked for without an id, and entry.id serves only to name the
  // runtime in the finished event.
  const RuntimeEntry entry = runtime_entry();
  if (!runtime_download_progress() && !key_binaries_ready(sherpa_runtime_dir(), entry.key_binaries)) {
    run_download_task(
        "voice-runtime-finished", entry.id, [](const ClaimedFn& claimed) { return install_voice_runtime(claimed); },
        [] { return runtime_status_value(compute_runtime_status()); }, kRuntimeBusy);
  }
  return cmd_voice_runtime_status();
}

shell::Outcome cmd_delete_voice_runtime() {
  // Every registered worker is stopped first, whatever its model, because they all depend on the
  // runtime about to be removed.
  for (const auto& r : list_worker_registrations()) (void)stop_worker(r.model_id);
  if (auto r = delete_voice_runtime_files(); !r) return fail(r.error());
  return nullptr;
}

shell::Outcome cmd_voice_worker_status(std::string model_id) {
  auto r = live_worker_registration(model_id);
  // No live worker is a normal answer, null, and not an error.
  if (!r) return nullptr;
  return shell::Answer::ordered(registration_json(*r));
}

shell::Outcome cmd_voice_stop_worker(std::optional<std::string> model_id) {
  std::vector<std::string> ids;
  // A missing or blank id means all registered workers. Trimming only decides whether an id was
  // given; the id is passed on as received.
  if (model_id && !core::trim(*model_id).empty()) {
    ids.push_back(*model_id);
  } else {
    for (const auto& r : list_worker_registrations()) ids.push_back(r.model_id);
  }
  std::uint64_t stopped = 0;
  for (const auto& id : ids) {
    // Counts a worker only if the call succeeded and returned true. With three ids, one failing
    // and one returning false, the answer is 1.
    if (auto r = stop_worker(id); r && *r) ++stopped;
  }
  return stopped;
}

shell::Outcome cmd_tts_list_models() { return shell::Answer::ordered(status_array({default_tts_model_status()})); }

shell::Outcome cmd_tts_model_status(std::optional<std::string> id) {
  const std::string voice = id.value_or(std::string(kTtsModelId));
  // Only the one voice is known, so past this test the status needs no id. A missing id stands for
  // that voice.
  if (voice != kTtsModelId) return fail(unknown_tts_model_error(voice));
  return shell::Answer::ordered(model_status_json(default_tts_model_status()));
}

shell::Outcome cmd_tts_model_info() {
  return shell::Answer::ordered(tts_model_info_json(build_tts_model_info(core::wall_clock_ms())));
}

shell::Outcome cmd_download_tts_model(std::optional<std::string> id) {
  const std::string voice = id.value_or(std::string(kTtsModelId));
  if (voice != kTtsModelId) return fail(fmt::format("未知 TTS 模型 id「{}」", voice));
  if (!all_pinned(tts_catalogue().files)) return fail("该模型有文件未锁定 sha256，暂不提供下载");
  if (!model_download_progress(voice) && !tts_model_installed(voice)) {
    run_download_task(
        "tts-model-finished", voice,
        [voice](const ClaimedFn& claimed) { return download_tts_model_task(voice, claimed); },
        [] { return model_status_value(default_tts_model_status()); }, kModelBusy);
  }
  return shell::Answer::ordered(model_status_json(default_tts_model_status()));
}

shell::Outcome cmd_delete_tts_model(std::optional<std::string> id) {
  if (auto r = delete_tts_model_files(id.value_or(std::string(kTtsModelId))); !r) return fail(r.error());
  return nullptr;
}

shell::Outcome cmd_voice_settings_get() {
  struct stat st{};
  // If stat fails, the page gets null instead of default settings, so it can tell that nothing has
  // been stored.
  if (::stat(voice_settings_path().c_str(), &st) != 0) return nullptr;
  return shell::Answer::ordered(voice_settings_json(load_voice_settings()));
}

shell::Outcome cmd_voice_settings_set(SettingsPatch patch) {
  auto saved = save_voice_settings_patch(patch);
  if (!saved) return fail(saved.error());
  return shell::Answer::ordered(voice_settings_json(*saved));
}

core::Task<shell::Outcome> cmd_asr_transcribe(std::optional<std::string> path, std::optional<std::string> audio_base64,
                                              std::optional<std::string> engine, std::optional<std::string> mode) {
  AudioInput input;
  // The path wins when both inputs are given, and blank text counts as absent. A refused path ends
  // the command without trying the base64 audio.
  if (path && !core::trim(*path).empty()) {
    auto admitted = page_audio_path(*path);
    if (!admitted) co_return fail(admitted.error());
    input.path = std::move(*admitted);
  } else if (audio_base64 && !core::trim(*audio_base64).empty()) {
    auto bytes = core::base64_decode(core::trim(*audio_base64));
    if (!bytes) co_return fail("音频 base64 解码失败: Invalid input");
    input.bytes = std::move(*bytes);
  } else {
    co_return fail("需要 path 或 audioBase64 其中之一");
  }
  auto job = [input = std::move(input), engine = std::move(engine), mode = std::move(mode)] {
    return transcribe_audio(input, engine, mode, true);
  };
  auto r = co_await core::run_blocking(std::move(job));
  if (!r) co_return fail(r.error());
  co_return shell::Answer::ordered(transcription_json(*r));
}

UrlPolicy page_url_policy() { return UrlPolicy{true, manifest::companion_origin(manifest::companion_base())}; }

core::Task<shell::Outcome> cmd_asr_transcribe_url(std::string url) {
  // The policy is built inside the job, so the companion origin is looked up when the
  // transcription runs.
  auto job = [url = std::move(url)] { return transcribe_url(url, page_url_policy()); };
  auto r = co_await core::run_blocking(std::move(job));
  if (!r) co_return fail(r.error());
  co_return shell::Answer::ordered(url_result_json(*r));
}

shell::Outcome cmd_tts_preprocess_text(std::string text) {
  const std::string tts = preprocess_tts_text(text);
  core::OrderedJson j;
  j["input"] = text;
  j["ttsText"] = tts;
  // Derived from the prepared text, not the input, so the subtitle follows the rewording that is
  // spoken, less the markers.
  j["subtitle"] = strip_tts_markers(tts);
  return shell::Answer::ordered(j);
}

core::Task<shell::Outcome> cmd_tts_synthesize(std::string text, std::optional<std::string> output_path) {
  // Stays Replace when the page names no path. Otherwise path and target come from the same
  // admission and must be passed on together: CreateNew keeps a file outside the speech folder
  // from being overwritten.
  TtsTarget target = TtsTarget::Replace;
  if (output_path && !core::trim(*output_path).empty()) {
    auto admitted = page_tts_output(*output_path);
    if (!admitted) co_return fail(admitted.error());
    output_path = admitted->first.string();
    target = admitted->second;
  }
  auto job = [text = std::move(text), output_path = std::move(output_path), target] {
    return synthesize_tts(text, output_path, target);
  };
  auto r = co_await core::run_blocking(std::move(job));
  if (!r) co_return fail(r.error());
  co_return shell::Answer::ordered(tts_result_json(*r));
}

core::Task<shell::Outcome> cmd_voice_doctor() {
  // Run as a blocking job because the report starts ffmpeg and probes worker ports. The summary
  // dropped here is also in the report, under "summary".
  auto job = [] { return build_voice_doctor_report().second; };
  auto report = co_await core::run_blocking(std::move(job));
  co_return report;
}

}  // namespace ostrel::voice
