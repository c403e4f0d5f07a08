/*
 * Keeps the approval requests of each chat session in arrival order and turns them into the JSON
 * view the page draws. A request enters as Pending through approval_ingest and leaves that state
 * once: answered, expired by a sweep, or made invalid by a disconnect. Settled entries stay in the
 * view until a reconnect prunes them or the session is forgotten. The public functions that touch
 * the registry hold its one mutex for their whole run, and the view is built under it because it
 * reads the live entries.
 */
#include "approval/approval.h"
#include "approval/internal.h"

#include "core/json_record.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>
#include <limits>

namespace ostrel::approval {

namespace {

std::string_view state_text(ApprovalState s) {
  switch (s) {
    case ApprovalState::Pending: return "pending";
    case ApprovalState::Answered: return "answered";
    case ApprovalState::Expired: return "expired";
    case ApprovalState::Invalid: return "invalid";
  }
  // Reached only by a value outside the enum, since the switch returns for each named state.
  return "pending";
}

constexpr core::JsonRecord kEntryJson{
    core::Field{"requestId", &PendingApproval::request_id},
    core::Field{"tool", &PendingApproval::tool},
    core::Field{"argsSummary", &PendingApproval::args_summary},
    core::Field{"timeoutSecs", &PendingApproval::timeout_secs},
    core::Field{"receivedAt", &PendingApproval::received_at},
    core::Field{"state", [](const PendingApproval& a) { return state_text(a.state); }},
};

core::OrderedJson entry_json(const PendingApproval& a) { return kEntryJson.of(a); }

core::OrderedJson buttons_json() {
  static constexpr std::pair<std::string_view, std::string_view> kButtons[] = {
      {"approve", "允许一次"}, {"always", "总是允许"}, {"deny", "拒绝"}};
  core::OrderedJson out = core::OrderedJson::array();
  for (auto [decision, label] : kButtons) {
    core::OrderedJson b = core::OrderedJson::object();
    b["decision"] = decision;
    b["label"] = label;
    out.push_back(std::move(b));
  }
  return out;
}

// A null session gives the same shape with empty prompts and zero counts. With A answered, B and C
// pending, `prompts` lists all three, `visible` is B, `pending` is 2 and `queueLen` is 1.
core::OrderedJson build_approval_view(const SessionApprovals* s) {
  core::OrderedJson visible = nullptr;
  core::OrderedJson prompts = core::OrderedJson::array();
  std::uint64_t pending = 0;
  if (s != nullptr) {
    for (const std::string& id : s->order) {
      auto it = s->entries.find(id);
      if (it == s->entries.end()) continue;
      prompts.push_back(entry_json(it->second));
      if (it->second.state != ApprovalState::Pending) continue;
      if (pending == 0) visible = prompts.back();
      ++pending;
    }
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["visible"] = std::move(visible);
  out["prompts"] = std::move(prompts);
  // The visible prompt is not counted as queued. The test for zero matters because the count is
  // unsigned and 0 - 1 would wrap to a huge number.
  out["queueLen"] = pending == 0 ? 0 : pending - 1;
  out["pending"] = pending;
  out["sent"] = s ? s->sent : 0;
  out["duplicates"] = s ? s->duplicates : 0;
  out["expired"] = s ? s->expired : 0;
  out["buttons"] = buttons_json();
  return out;
}

std::uint64_t timeout_of(const core::Json& frame) {
  auto it = frame.find("timeout_secs");
  // Only a plain non-negative integer counts; a fraction or a negative number is 0.
  if (it == frame.end() || !it->is_number_integer()) return 0;
  // Read as unsigned first, since a value above the signed 64-bit maximum would not survive the
  // signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Gives at least one part, and the parts are views into `text`, which must outlive them. A value
// holding ", " is cut as well: "cmd: ls, pwd" gives "cmd: ls" and "pwd".
std::vector<std::string_view> split_pairs(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(", ");
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 2);
  }
  parts.push_back(text);
  return parts;
}

bool plain_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// With `replace`, invalid UTF-8 in the text becomes a replacement character; the default handler
// would throw. Non-ASCII text stays readable instead of being escaped.
std::string json_string_literal(std::string_view text) {
  return core::Json(std::string(text)).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace

// A function-local static is built on first use, and the language makes that thread-safe.
ApprovalRegistry& approval_registry() {
  static ApprovalRegistry registry;
  return registry;
}

std::string normalize_approval_summary(std::string_view summary) {
  std::string_view text = core::trim(summary);
  // Only a leading approval flag is cut off, with the comma after it: "approved: true, path: /a,
  // mode: r" becomes "path: /a, mode: r" and ends as "path=/a, mode=r".
  if (text.size() >= 14 && text.starts_with("approved: true"))
    text.remove_prefix(14);
  else if (text.size() > 14 && text.starts_with("approved: false"))
    text.remove_prefix(15);
  text = core::trim(text);
  if (!text.empty() && text.front() == ',') text.remove_prefix(1);
  text = core::trim(text);
  if (text.empty()) return "(无参数)";

  const auto parts = split_pairs(text);
  const bool smuggled = std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
    auto at = part.find(": ");
    if (at == std::string_view::npos) return false;
    // Trimmed so that extra spaces around an approval word do not hide it from the comparison.
    std::string_view key = core::trim(part.substr(0, at));
    return key == "allow" || key == "approved" || key == "decision";
  });
  if (smuggled) {
    // Approval words among the arguments: show everything after the first key as one
    // quoted value, so nothing in it reads like a decision.
    auto first = parts.front().find(": ");
    std::string key =
        first == std::string_view::npos ? "args" : std::string(core::trim(parts.front().substr(0, first)));
    // Some part holds ": " when this is reached, so the find cannot miss. "cmd: ls, decision: ok"
    // becomes cmd="ls, decision: ok".
    return key + "=" + json_string_literal(text.substr(text.find(": ") + 2));
  }
  const bool all_pairs = std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    auto at = part.find(": ");
    return at != std::string_view::npos && plain_key(part.substr(0, at));
  });
  // One part without a plain key is enough to show the text unchanged, as a comma inside a value
  // cannot be told from one between pairs.
  if (!all_pairs) return std::string(text);
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += ", ";
    // Cut at the first ": " only, so "url: a: b" becomes "url=a: b".
    auto at = part.find(": ");
    out += part.substr(0, at);
    out += '=';
    out += part.substr(at + 2);
  }
  return out;
}

core::OrderedJson approval_ingest(const std::string& session_id, const core::Json& frame, std::uint64_t now_ms) {
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  // Creates the session when it is new, even if the frame turns out not to be an approval request.
  SessionApprovals& s = reg.sessions[session_id];
  // The object test comes first because value() throws on anything else; a missing type compares
  // as null and does not match.
  if (frame.is_object() && frame.value("type", core::Json()) == "approval_request") {
    auto id = frame.find("request_id");
    if (id != frame.end() && id->is_string()) {
      std::string request_id = id->get<std::string>();
      // The first copy wins whatever its state, so a repeated request cannot reopen an answered
      // one. After a reconnect has pruned the entry, the same id counts as new.
      if (s.entries.contains(request_id)) {
        ++s.duplicates;
      } else {
        PendingApproval a;
        a.request_id = request_id;
        a.tool = core::get_string(frame, "tool").value_or("");
        a.args_summary = normalize_approval_summary(core::get_string(frame, "arguments_summary").value_or(""));
        a.timeout_secs = timeout_of(frame);
        a.received_at = core::epoch_ms_to_rfc3339(now_ms);
        // All three containers gain the id together. The move comes last because the two lines
        // before it still copy from `request_id`.
        s.order.push_back(request_id);
        s.received_ms[request_id] = now_ms;
        s.entries.emplace(std::move(request_id), std::move(a));
      }
    }
  }
  return build_approval_view(&s);
}

core::OrderedJson approval_view(const std::string& session_id) {
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.sessions.find(session_id);
  // Unlike ingest, viewing does not create a session.
  return build_approval_view(it == reg.sessions.end() ? nullptr : &it->second);
}

std::uint32_t approval_sweep(const std::string& session_id, std::uint64_t now_ms) {
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.sessions.find(session_id);
  if (it == reg.sessions.end()) return 0;
  SessionApprovals& s = it->second;
  std::uint32_t expired = 0;
  for (const std::string& id : s.order) {
    auto entry = s.entries.find(id);
    if (entry == s.entries.end() || entry->second.state != ApprovalState::Pending) continue;
    const std::uint64_t secs = entry->second.timeout_secs;
    // Seconds that would overflow when turned into milliseconds are clamped to the largest value
    // instead of wrapping to a short limit.
    const std::uint64_t limit = secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : secs * 1000;
    auto received = s.received_ms.find(id);
    // A clock that went backwards counts as age 0 rather than wrapping to a huge age.
    const std::uint64_t age =
        received == s.received_ms.end() || now_ms < received->second ? 0 : now_ms - received->second;
    // Reaching the limit is enough: 30 seconds received at 1000 expires at 31000, not at 30999. A
    // timeout of 0 expires on the next sweep.
    if (age < limit) continue;
    entry->second.state = ApprovalState::Expired;
    ++s.expired;
    ++expired;
  }
  return expired;
}

// Only pending entries turn Invalid; answered and expired ones keep their state, and the session's
// `expired` count does not move.
std::uint32_t approval_disconnect(const std::string& session_id) {
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.sessions.find(session_id);
  if (it == reg.sessions.end()) return 0;
  std::uint32_t made_invalid = 0;
  for (auto& [id, entry] : it->second.entries) {
    if (entry.state != ApprovalState::Pending) continue;
    entry.state = ApprovalState::Invalid;
    ++made_invalid;
  }
  return made_invalid;
}

void approval_reconnect(const std::string& session_id) {
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.sessions.find(session_id);
  if (it == reg.sessions.end()) return;
  SessionApprovals& s = it->second;
  // Entries are pruned first, because the two lines below keep just the ids still found there.
  // Requests that are still pending survive, and the session's counters are left alone.
  std::erase_if(s.entries, [](const auto& kv) { return kv.second.state != ApprovalState::Pending; });
  std::erase_if(s.order, [&s](const std::string& id) { return !s.entries.contains(id); });
  std::erase_if(s.received_ms, [&s](const auto& kv) { return !s.entries.contains(kv.first); });
}

void approval_forget(const std::string& session_id) {
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  // Drops the counters along with the queue; an unknown session is no error.
  reg.sessions.erase(session_id);
}

}  // namespace ostrel::approval
