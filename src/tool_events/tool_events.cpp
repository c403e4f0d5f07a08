/*
 * Pairs a chat session's tool calls with their results in memory. A tool_call frame adds a pending
 * record, the tool_result with the same id settles it with status, output and duration, and sweep
 * gives up on calls left pending too long. Records stay in order of arrival until forget drops the
 * session. The functions that use the registry hold its mutex throughout; take_call, take_result
 * and records_json take no lock themselves and rely on their caller for it.
 */
#include "tool_events/tool_events.h"

#include "core/json_record.h"
#include "core/text.h"
#include "core/time.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ostrel::tool_events {

namespace {

// A call that timed out and one answered without output text both end not pending, "unknown" and
// without output; only a set duration_ms tells them apart.
struct ToolCallRecord {
  std::string id;
  std::string name;
  ArgsSummary args;
  std::string status = "unknown";
  std::optional<std::string> output;
  std::optional<std::uint64_t> duration_ms;
  std::string started_at;
  bool pending = true;
};

// records and started_ms grow together, so one position means the same call in both, and index
// maps an id to it. Nothing is removed or reordered inside a log, which keeps stored positions
// valid.
struct ToolEventLog {
  std::vector<ToolCallRecord> records;
  std::vector<std::uint64_t> started_ms;
  std::unordered_map<std::string, std::size_t> index;
  std::uint32_t orphans = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t timeouts = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, ToolEventLog> logs;
};
Registry& registry() {
  static Registry r;
  return r;
}

constexpr core::JsonRecord kRecordJson{
    core::Field{"id", &ToolCallRecord::id},
    core::Field{"name", &ToolCallRecord::name},
    core::Field{"argsSummary", [](const ToolCallRecord& r) { return r.args.text; }},
    core::Field{"argsCount", [](const ToolCallRecord& r) { return r.args.count; }},
    core::Field{"truncated", [](const ToolCallRecord& r) { return r.args.truncated; }},
    core::Field{"status", &ToolCallRecord::status},
    core::Field{"output", &ToolCallRecord::output},
    core::Field{"durationMs", &ToolCallRecord::duration_ms},
    core::Field{"startedAt", &ToolCallRecord::started_at},
    core::Field{"pending", &ToolCallRecord::pending},
};

core::OrderedJson records_json(const ToolEventLog& log) { return kRecordJson.list_of(log.records); }

constexpr core::JsonRecord kSnapshotJson{
    core::Field{"events", records_json},
    core::Field{"orphans", &ToolEventLog::orphans},
    core::Field{"duplicates", &ToolEventLog::duplicates},
    core::Field{"timeouts", &ToolEventLog::timeouts},
};

// A frame without an id, or with an id already known, changes nothing. A repeated call is not
// counted in duplicates, which is for results.
void take_call(ToolEventLog& log, const core::Json& frame, std::uint64_t now_ms) {
  auto id = core::get_string(frame, "id");
  if (!id || log.index.contains(*id)) return;
  ToolCallRecord r;
  r.id = *id;
  r.name = core::get_string(frame, "name").value_or("");
  auto args = frame.find("args");
  r.args = summarize_tool_args(args == frame.end() ? core::Json(nullptr) : *args);
  r.started_at = core::epoch_ms_to_rfc3339(now_ms);
  // The size before push_back is the position the new record will get.
  log.index.emplace(*id, log.records.size());
  log.records.push_back(std::move(r));
  log.started_ms.push_back(now_ms);
}

// Settles the call that has the frame's id. A result that comes before its call counts as an
// orphan and is not stored, so the call stays pending when it does arrive.
void take_result(ToolEventLog& log, const core::Json& frame, std::uint64_t now_ms) {
  auto id = core::get_string(frame, "id");
  if (!id) return;
  auto at = log.index.find(*id);
  if (at == log.index.end()) {
    ++log.orphans;
    return;
  }
  ToolCallRecord& r = log.records[at->second];
  // Only a stored output marks a call as answered. One that sweep gave up on has none, so its late
  // result still replaces the status, while the timeouts count stays.
  if (r.output) {
    ++log.duplicates;
    return;
  }
  auto output = core::get_string(frame, "output");
  r.status = std::string(classify_tool_status(r.name, output));
  r.output = std::move(output);
  r.pending = false;
  const std::uint64_t started = log.started_ms[at->second];
  // The wall clock can be set back; without the test the unsigned difference would wrap to a huge
  // number.
  r.duration_ms = now_ms >= started ? now_ms - started : 0;
}

}  // namespace

std::string_view classify_tool_status(std::string_view name, const std::optional<std::string>& output) {
  // Comes before the general prefixes, because this answer also starts with "Error:" and would
  // read as failed. The opening text is 16 bytes, hence the offset in compare.
  if (name == "ask_user" && output) {
    const std::string& o = *output;
    // The daemon's answer when its channel cannot show a structured choice: the
    // question still reached the user as text.
    if (o.size() >= 20 && o.starts_with("Error: Channel '") && o.compare(16, 4, "wss'") == 0 &&
        (o.find("ask_user") != std::string::npos || o.find("structured choice") != std::string::npos)) {
      return "degraded";
    }
  }
  if (!output) return "unknown";
  if (output->starts_with("Denied by user.")) return "denied";
  if (output->starts_with("Error:")) return "failed";
  return "ok";
}

std::pair<std::string, bool> truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  if (core::char_count(text) <= max_chars) return {std::string(text), false};
  return {core::cut_chars(text, max_chars), true};
}

ArgsSummary summarize_tool_args(const core::Json& args) {
  ArgsSummary out;
  std::string text;
  if (args.is_object()) {
    // Json keeps its keys in byte order, the order the summary lists them in.
    for (const auto& [key, value] : args.items()) {
      if (key == "approved") continue;
      // count is the number of entries written so far, so the first gets no separator:
      // {"a":1,"b":"x"} gives "a=1, b=x" and count 2.
      if (out.count != 0) text += ", ";
      text += key;
      text += '=';
      text += value.is_string() ? value.get<std::string>() : core::to_compact(value);
      ++out.count;
    }
    if (out.count == 0) text = "(无参数)";
  } else if (args.is_null()) {
    text = "(无参数)";
    out.count = 1;
  } else {
    text = core::to_compact(args);
    out.count = 1;
  }
  std::tie(out.text, out.truncated) = truncate_with_ellipsis(text, kSummaryChars);
  return out;
}

core::OrderedJson ingest(const std::string& session_id, const core::Json& frame, std::uint64_t now_ms) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  ToolEventLog& log = reg.logs[session_id];
  if (frame.is_object()) {
    auto type = core::get_string(frame, "type");
    if (type == "tool_call")
      take_call(log, frame, now_ms);
    else if (type == "tool_result")
      take_result(log, frame, now_ms);
  }
  return records_json(log);
}

core::OrderedJson sweep(const std::string& session_id, std::uint64_t now_ms) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  ToolEventLog& log = reg.logs[session_id];
  std::uint32_t timed_out = 0;
  for (std::size_t i = 0; i < log.records.size(); ++i) {
    ToolCallRecord& r = log.records[i];
    if (!r.pending) continue;
    const std::uint64_t age = now_ms >= log.started_ms[i] ? now_ms - log.started_ms[i] : 0;
    // A call started at 1000 has age 2999 at 3999 and stays pending; at 4000 it times out.
    if (age < kCallTimeoutMs) continue;
    r.pending = false;
    r.status = "unknown";
    ++timed_out;
  }
  log.timeouts += timed_out;
  return records_json(log);
}

core::OrderedJson snapshot(const std::string& session_id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.logs.find(session_id);
  // A session never seen reads as an empty log, without keeping one for it.
  static const ToolEventLog kNoLog;
  return kSnapshotJson.of(it == reg.logs.end() ? kNoLog : it->second);
}

void forget(const std::string& session_id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.logs.erase(session_id);
}

}  // namespace ostrel::tool_events
