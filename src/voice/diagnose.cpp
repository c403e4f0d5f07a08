// The speech diagnostics report: what recognition and local synthesis need, what is
// missing, and how the user gets it. It reads and probes; it changes nothing.
#include "voice/speech.h"

#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::voice {

namespace {

// Dumps and parses again to get the type the report is built from; the record's own key order is
// not kept.
core::Json sorted(const core::OrderedJson& j) { return core::Json::parse(j.dump()); }

// Path bytes need not be valid UTF-8, which JSON text must be, hence the lossy conversion.
core::Json path_or_null(const std::optional<fs::path>& p) {
  return p ? core::Json(core::utf8_lossy(p->string())) : core::Json(nullptr);
}

std::optional<std::string> ffmpeg_version(const fs::path& ffmpeg) {
  // The limit is a point in time, now plus the allowance, so an ffmpeg that hangs cannot hold up
  // the report. Failing to start, running over or exiting with an error all give no version.
  auto run = run_tool({ffmpeg.string(), "-version"}, SpeechClock::now() + speech_timings().ffmpeg_version);
  if (!run.started || run.timed_out || !run.status.success()) return std::nullopt;
  const std::string out = core::utf8_lossy(run.out);
  // Without a line break find returns npos and substr keeps the whole output. "ffmpeg version
  // X\nbuilt with Y" gives "ffmpeg version X".
  std::string_view first = std::string_view(out).substr(0, out.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string v(core::trim(first));
  if (out.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Gathers the facts first, then lists problems with their remedies, and last decides whether
// recognition can work. The verdict does not depend on the problem list: in Auto mode with a cloud
// key and no ffmpeg, ok is true although a problem is listed.
std::pair<std::string, core::Json> build_voice_doctor_report() {
  const VoiceSettings settings = load_voice_settings();
  // An unreadable mode is judged as Auto, while the report's asrMode still shows the stored text.
  const AsrMode mode = parse_asr_mode(settings.asr_mode).value_or(AsrMode::Auto);
  const std::string selected =
      settings.local_model == "paraformer-zh-int8" || settings.local_model == "whisper-large-v3"
          ? settings.local_model
          : "sensevoice-small-int8";
  // Dereferenced without a test, so the three ids that selected can hold must stay in the
  // catalogue.
  const AsrModelEntry entry = *find_asr_model(selected);

  core::Json models = core::Json::array();
  for (const auto& s : list_asr_model_statuses()) {
    models.push_back({{"id", s.id},
                      {"name", s.name},
                      {"state", s.state},
                      {"stateText", s.state_text},
                      {"sizeBytes", s.size_bytes},
                      {"installedBytes", s.installed_bytes},
                      {"downloadable", s.downloadable},
                      {"isDefault", s.is_default}});
  }
  const auto ffmpeg = find_ffmpeg();
  std::optional<std::string> version;
  if (ffmpeg) version = ffmpeg_version(*ffmpeg);
  const auto runtime_dir = locate_sherpa_runtime_dir();
  std::optional<fs::path> server;
  // Searched for only inside the located runtime folder, so a server path implies a runtime
  // folder.
  if (runtime_dir) server = find_asr_server_binary_in(*runtime_dir);
  const RuntimeStatus runtime = compute_runtime_status();
  const core::Json runtime_json = sorted(runtime_status_value(runtime));
  core::Json workers = core::Json::array();
  // A registration alone does not prove that its worker still runs, so each port is probed as the
  // report is made.
  for (const auto& r : list_worker_registrations()) {
    workers.push_back({{"modelId", r.model_id},
                       {"engine", r.engine},
                       {"port", r.port},
                       {"pid", r.pid},
                       {"startedAtUnix", r.started_at_unix},
                       {"alive", probe_worker_port(r.port)}});
  }
  const CloudAsrKeys keys = cloud_asr_key_presence();
  const bool any_key = keys.minimax || keys.dashscope;
  const bool installed = asr_model_installed(selected);
  const bool local_ready = installed && ffmpeg && server;

  std::vector<std::string> problems, recommendations;
  core::Json actions = core::Json::array();
  if (!ffmpeg) {
    problems.emplace_back("找不到 ffmpeg：任何音频都转不了 16kHz");
    recommendations.emplace_back(
        "装 ffmpeg（Ubuntu: sudo apt install ffmpeg；macOS: brew install ffmpeg；Windows: 解压后加 PATH），或设置环境变量 OSTRELAI_FFMPEG");
  }
  if (!runtime_dir) {
    problems.emplace_back("缺少 sherpa-onnx 运行库：本机识别起不来（可在设置→语音交互里下载）");
    recommendations.emplace_back(
        "下载：ostrelai voice-runtime download；或把静态包放到 ~/.ostrelai/runtime/sherpa-onnx/（其下可有 bin/），或设置 OSTRELAI_SHERPA_BIN_DIR");
    // The page is offered a download only where the runtime can be installed. Otherwise the reason
    // is listed, provided it is a string, as the key may also hold something else.
    if (runtime_json.value("supported", false)) {
      actions.push_back({{"action", "downloadRuntime"}, {"runtimeId", runtime.id}});
    } else if (runtime_json.contains("unsupportedReason") && runtime_json["unsupportedReason"].is_string()) {
      problems.push_back(fmt::format("无法自动下载运行库：{}", runtime_json["unsupportedReason"].get<std::string>()));
    }
  }
  // In Cloud mode the local model is not used for the verdict, so its state is no problem there.
  if (mode != AsrMode::Cloud) {
    const ModelStatus s = asr_model_status(entry);
    // Left empty on purpose of the chain: an installed model needs no entry and must not reach the
    // final else, which reports it as not installed.
    if (s.state == "installed") {
    } else if (s.state == "partial") {
      problems.push_back(fmt::format("模型 {} 没下完（{} / {} 字节）", selected, s.installed_bytes, s.size_bytes));
      recommendations.push_back(fmt::format("续传：ostrelai voice-models download {}", selected));
      actions.push_back({{"action", "download"}, {"modelId", selected}});
    } else if (s.state == "downloading") {
      // Progress can be absent and then counts as 0. The value is rounded before the cast, which
      // would cut it off: 41.6 shows as 42.
      const double pct = s.progress ? std::round(s.progress->percent) : 0.0;
      problems.push_back(
          fmt::format("模型 {} 正在下载（{}%），现在还不能用本机识别", selected, static_cast<long long>(pct)));
      recommendations.emplace_back("等下载完成；或先在「模型配置 → 能力密钥」配 asr key，本机没就绪时会自动回落云端");
    } else if (s.state == "checksumFailed") {
      problems.push_back(fmt::format("模型 {} 校验失败：{}", selected, s.error.value_or("")));
      recommendations.push_back(fmt::format(
          "删除并重下：ostrelai voice-models delete {} && ostrelai voice-models download {}", selected, selected));
      // A separate action from "download", matching the advice to delete the files before fetching
      // them again.
      actions.push_back({{"action", "redownload"}, {"modelId", selected}});
    } else {
      problems.push_back(fmt::format("本机模型 {} 未安装", selected));
      recommendations.push_back(fmt::format("下载：ostrelai voice-models download {}", selected));
      actions.push_back({{"action", "download"}, {"modelId", selected}});
    }
  }
  // Tested in every mode, so in Auto or Local it can follow an entry about the same model above.
  if (!any_key && !installed) {
    problems.emplace_back("本机模型没装，也没有配置任何云端 ASR key —— 语音无法识别");
    recommendations.emplace_back(
        "任一即可恢复语音识别：装本机模型（约 240MB，默认优先本机），或在「模型配置 → 能力密钥」填 asr/minimax 或 asr/dashscope（本机不就绪时自动回落云端）");
  }

  bool ok = false;
  std::string summary;
  // Local readiness wins in Auto, and a cloud key is the fallback there. Local mode has no
  // fallback: with a key but no model, ok stays false.
  if ((mode == AsrMode::Auto || mode == AsrMode::Local) && local_ready) {
    ok = true;
    summary = fmt::format("可以本机识别（{}）", selected);
  } else if (mode == AsrMode::Auto && any_key) {
    ok = true;
    summary = "本机未就绪，将自动回落云端";
  } else if (mode == AsrMode::Cloud && any_key) {
    ok = true;
    summary = "可以云端识别";
  } else {
    for (const auto& p : problems) summary += (summary.empty() ? "" : "；") + p;
    // The list can be empty here: in Local mode with the model, ffmpeg and a runtime folder
    // present but no server binary in it, nothing above adds a problem.
    if (summary.empty()) summary = "环境未就绪";
  }

  const TtsModelInfo tts = build_tts_model_info(core::wall_clock_ms());
  const core::Json tts_json = sorted(tts_model_info_json(tts));
  const auto tts_bin = locate_tts_binary();
  const bool tts_ready = tts.installed && tts_bin;
  // Stays null exactly when tts_ready is true. The case of both parts missing is tested first,
  // since either single test would hide the other part.
  core::Json tts_issue = nullptr;
  if (!tts.installed && !tts_bin)
    tts_issue = "modelMissing,runtimeMissing";
  else if (!tts.installed)
    tts_issue = "modelMissing";
  else if (!tts_bin)
    tts_issue = "runtimeMissing";

  core::Json report;
  report["ok"] = ok;
  report["summary"] = summary;
  report["asrMode"] = settings.asr_mode;
  report["selectedModel"] = selected;
  // Asked afresh, so a download that moves on meanwhile can make this differ from the entry in
  // models.
  report["selectedModelState"] = asr_model_status(entry).state;
  report["models"] = models;
  report["ffmpeg"] = {
      {"found", ffmpeg.has_value()}, {"path", path_or_null(ffmpeg)}, {"version", core::or_null<core::Json>(version)}};
  report["sherpa"] = {{"found", server.has_value()}, {"dir", path_or_null(runtime_dir)}, {"bin", path_or_null(server)}};
  report["runtime"] = runtime_json;
  report["cloud"] = {{"minimax", keys.minimax}, {"dashscope", keys.dashscope}, {"any", any_key}};
  report["workers"] = workers;
  report["problems"] = problems;
  report["recommendations"] = recommendations;
  report["actions"] = actions;
  // Where the selected model belongs, given whether or not it is installed.
  report["modelDir"] = core::utf8_lossy((asr_models_dir() / selected).string());
  report["ttsRuntime"] = tts_bin.has_value();
  report["ttsRuntimeBin"] = path_or_null(tts_bin);
  report["ttsModelInstalled"] = tts.installed;
  report["ttsModelId"] = tts_json.value("modelId", std::string(kTtsModelId));
  report["ttsModelVersion"] = tts_json.value("version", std::string());
  report["ttsModelBytes"] = tts.installed_bytes;
  report["ttsModelDir"] = tts.model_dir;
  report["ttsReady"] = tts_ready;
  report["ttsIssue"] = tts_issue;
  return {summary, report};
}

}  // namespace ostrel::voice
