/*
 * Gathers one diagnostics answer from the binary search, the daemon's facts, the recent log and
 * the two data folders. build_gateway_diag collects these into separate JSON parts, joins them
 * into one report, then sends the whole report through redact_json_value as its last step. A part
 * that has no value becomes null or a fixed text, so the report keeps its keys whatever state the
 * gateway is in.
 */
#include "diag.h"

#include <fmt/format.h>

#include "brindlex/brindlex.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/recent_log.h"
#include "core/redact.h"
#include "core/runtime_dir.h"
#include "core/text.h"

namespace ostrel::app {

namespace fs = std::filesystem;
namespace bx = brindlex;

namespace {

constexpr const char* kPortSource =
    "本机分配（Z2-04 分配 → 写入配置 gateway.port → Z2-05 传给 -p 并记录）；不用 /api/status.gateway_port —— 该字段实测不可信";

// The existence test runs on the real path; the display form is for reading only.
core::Json path_entry(const fs::path& p) {
  return {{"path", core::display_path(p)}, {"exists", core::exists_following(p)}};
}

}  // namespace

// Rebuilds the value recursively: {"a": ["x", 1]} gives {"a": [redacted "x", 1]}. Only string
// values go through redact_secrets, so a secret must never be used as an object key.
core::Json redact_json_value(const core::Json& value) {
  if (value.is_string()) return core::redact_secrets(value.get_ref<const std::string&>());
  if (value.is_array()) {
    // Made as an array explicitly, since a default Json is null and an empty list would otherwise
    // turn into null.
    core::Json out = core::Json::array();
    for (const auto& e : value) out.push_back(redact_json_value(e));
    return out;
  }
  if (value.is_object()) {
    core::Json out = core::Json::object();
    for (const auto& [k, v] : value.items()) out[k] = redact_json_value(v);
    return out;
  }
  return value;
}

core::Json build_gateway_diag(std::string_view state, std::optional<std::string> last_error,
                              std::optional<fs::path> resource_dir) {
  fs::path root = core::data_root();
  fs::path logs = root / "logs";

  std::optional<std::string> binary, source, version, error;
  std::string binary_status;
  // resource_dir is moved away here and must not be read after this call.
  bx::BinaryLookup lookup = bx::look_up_binary(std::move(resource_dir), root);
  if (lookup.path) binary = core::display_path(*lookup.path);
  source = std::move(lookup.source);
  version = std::move(lookup.version);
  binary_status = std::move(lookup.status);
  error = std::move(lookup.error);

  const bx::Daemon& daemon = bx::Daemon::process();
  // One snapshot feeds the runtime part. runtime_version and failure below are references into it,
  // so it has to stay a named local that outlives their last use.
  const bx::DaemonFacts facts = daemon.facts();
  std::uint16_t port = facts.port;
  std::optional<std::uint32_t> pid = facts.pid;
  bool paired = facts.paired;
  const std::optional<std::string>& runtime_version = facts.version;
  const std::optional<bx::BootFailure>& failure = facts.last_failure;
  std::vector<core::RecentLogEntry> ring = core::recent_log_snapshot();

  core::Json recent = core::Json::array();
  for (const auto& entry : ring)
    recent.push_back({{"scope", entry.source}, {"at", entry.at}, {"message", entry.message}});

  bool needs_key = facts.needs_key;
  // Port 0 stands for "not running": it gives a null port and ready false. The version is the
  // running daemon's own when known, else the located binary's, else null.
  core::Json runtime = {
      {"status", port == 0 ? "未启动" : "运行中"},
      {"binary", core::or_null<core::Json>(binary)},
      {"binarySource", core::or_null<core::Json>(source)},
      {"binaryVersion", core::or_null<core::Json>(version)},
      {"binaryStatus", binary_status},
      {"binaryError", core::or_null<core::Json>(error)},
      {"pid", core::or_null<core::Json>(pid)},
      {"port", port == 0 ? core::Json(nullptr) : core::Json(port)},
      {"version", runtime_version ? core::Json(*runtime_version) : core::or_null<core::Json>(version)},
      {"ready", port != 0},
      {"initMs", facts.init_ms},
      {"needsKey", needs_key},
      {"keyUrl", needs_key ? core::Json(bx::kBaselineKeyPageUrl) : core::Json(nullptr)},
      {"paired", paired},
      {"portSource", kPortSource},
  };

  const bx::DaemonFacts again = daemon.facts();
  std::uint16_t port_again = again.port;
  bool token_again = again.paired;
  core::Json pairing = {{"status", port_again == 0 ? "未启动" : (token_again ? "已配对" : "未配对")},
                        {"paired", paired}};

  core::Json last_failure = nullptr;
  if (failure) {
    last_failure = {{"code", failure->code},     {"title", failure->title},      {"reason", failure->reason},
                    {"action", failure->action}, {"logPath", failure->log_path}, {"at", failure->at}};
  }

  // lastError is a text even when there is no error, unlike the other absent values, which are
  // null.
  core::Json report = {
      {"state", std::string(state)},
      {"lastError", last_error ? *last_error : std::string("无")},
      {"client",
       {{"version", OSTREL_VERSION},
        {"name", "OstrelAI"},
        {"clientKey", "ostrelai"},
        {"appId", "com.quennet.ostrelai"},
        {"userAgent", "ostrelai-desktop/1.0.0"}}},
      {"platform", {{"os", "linux"}, {"arch", "x86_64"}, {"family", "unix"}}},
      {"paths", {{"configDir", path_entry(root)}, {"logDir", path_entry(logs)}}},
      {"runtime", std::move(runtime)},
      {"pairing", std::move(pairing)},
      {"lastFailure", std::move(last_failure)},
      {"recentErrors", std::move(recent)},
  };
  // Redaction comes last and covers the whole tree, so a field added above is included without
  // further work.
  return redact_json_value(report);
}

}  // namespace ostrel::app
