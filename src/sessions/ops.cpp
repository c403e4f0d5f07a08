/*
 * Lists, filters and deletes the gateway's chat sessions, and keeps a record of deletions for a
 * page to ask about later. Each request helper goes through gateway_request, turns bad statuses
 * into errors and reads the JSON; the coroutines pass these helpers to core::run_blocking and
 * await the result. list_agent_sessions builds on list_gateway_sessions. Separately,
 * record_pending_delete and session_delete_tick share one process-wide map under a mutex, timed by
 * a replaceable clock.
 */
#include "sessions/internal.h"
#include "sessions/sessions.h"

#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace ostrel::sessions {

namespace {

// Elements that aren't objects or lack a string session_id are skipped, so one bad entry doesn't
// lose the rest; a missing sessions array fails the whole listing.
std::expected<std::vector<SessionSummary>, SessionOpError> read_listing(const brindlex::GatewayEndpoint& endpoint) {
  OSTREL_TRY(answer, gateway_request("GET", "/api/sessions", endpoint));
  if (answer->status == 401) return std::unexpected(SessionOpError::unauthorized());
  if (answer->status < 200 || answer->status > 299) return std::unexpected(http_error(answer->status, answer->body));
  OSTREL_TRY(value, parse_body(answer->body));
  if (!value->is_object() || !value->contains("sessions") || !(*value)["sessions"].is_array()) {
    return std::unexpected(SessionOpError::bad_response("响应里没有 sessions 数组"));
  }
  std::vector<SessionSummary> out;
  for (const core::Json& element : (*value)["sessions"]) {
    if (!element.is_object()) continue;
    auto id = core::get_string(element, "session_id");
    if (!id) continue;
    SessionSummary s;
    s.session_id = std::move(*id);
    s.session_key = core::get_string(element, "session_key").value_or("");
    s.agent_alias = core::get_string(element, "agent_alias").value_or("");
    s.created_at = core::get_string(element, "created_at").value_or("");
    s.last_activity = core::get_string(element, "last_activity").value_or("");
    // Only an unsigned JSON integer is taken, so -1 or 2.5 leaves the count at 0. Larger values
    // are clamped before narrowing: 5000000000 becomes 4294967295 instead of wrapping.
    if (auto c = element.find("message_count"); c != element.end() && c->is_number_unsigned()) {
      s.message_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->get<std::uint64_t>(), UINT32_MAX));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// More lenient than read_listing: a JSON body without a sessions array gives an empty set, just as
// when nothing is running.
std::expected<std::set<std::string>, SessionOpError> read_running(const brindlex::GatewayEndpoint& endpoint) {
  OSTREL_TRY(answer, gateway_request("GET", "/api/sessions/running", endpoint));
  if (answer->status == 401) return std::unexpected(SessionOpError::unauthorized());
  if (answer->status < 200 || answer->status > 299) return std::unexpected(http_error(answer->status, answer->body));
  OSTREL_TRY(value, parse_body(answer->body));
  std::set<std::string> out;
  if (value->is_object()) {
    if (auto list = value->find("sessions"); list != value->end() && list->is_array()) {
      for (const core::Json& element : *list) {
        if (!element.is_object()) continue;
        if (auto id = core::get_string(element, "session_id")) out.insert(std::move(*id));
      }
    }
  }
  return out;
}

// Both values mean success: false when this call deleted the session, true when it was already
// gone. Failures come as the error.
std::expected<bool, SessionOpError> delete_session(const brindlex::GatewayEndpoint& endpoint,
                                                   const std::string& session_id) {
  if (session_id.empty()) return std::unexpected(SessionOpError::bad_response("会话 id 为空"));
  OSTREL_TRY(
      answer,
      gateway_request("DELETE", fmt::format("/api/sessions/{}", brindlex::GatewayApi::segment(session_id)), endpoint));
  // Tested before the 2xx check, which would otherwise report a session already gone as an Http
  // error.
  if (answer->status == 404) return true;
  if (answer->status == 401) return std::unexpected(SessionOpError::unauthorized());
  if (answer->status < 200 || answer->status > 299) return std::unexpected(http_error(answer->status, answer->body));
  auto value = core::parse_strict_json(answer->body);
  if (!value) {
    return std::unexpected(SessionOpError::bad_response(fmt::format("删除应答不是 JSON：{}：{}", value.error().text(),
                                                                    core::first_chars(answer->body, kExcerptChars))));
  }
  // A 2xx status alone isn't proof: only an object with "deleted": true counts, so {} ends in the
  // error below.
  if (value->is_object()) {
    if (core::get_bool(*value, "deleted").value_or(false)) return false;
  }
  return std::unexpected(SessionOpError::bad_response(
      fmt::format("删除未被服务端确认：{}", core::first_chars(answer->body, kExcerptChars))));
}

// The function-local static is set up on first use, even from another static initialiser; the
// atomic lets one thread swap the clock while others read it.
std::atomic<WallClockFn>& clock_slot() {
  static std::atomic<WallClockFn> slot{&core::wall_clock_ms};
  return slot;
}

struct PendingDelete {
  std::uint64_t at_ms = 0;
  enum class State : std::uint8_t { Confirmed = 0, Unconfirmed = 1, Pending = 2 } state = State::Pending;
};

struct PendingDeletes {
  std::mutex mutex;
  std::map<std::string, PendingDelete> entries;
};
PendingDeletes& pending_deletes() {
  // Never destroyed: tasks on the runtime may still use it while exit destroys static objects.
  static auto* registry = new PendingDeletes;
  return *registry;
}

}  // namespace

core::Task<std::expected<std::vector<SessionSummary>, SessionOpError>> list_gateway_sessions(
    brindlex::GatewayEndpoint endpoint) {
  auto job = [&endpoint] { return read_listing(endpoint); };
  co_return co_await core::run_blocking(std::move(job));
}

core::Task<std::expected<std::vector<SessionSummary>, SessionOpError>> list_agent_sessions(
    brindlex::GatewayEndpoint endpoint, std::string agent, std::optional<std::uint32_t> limit) {
  OSTREL_CO_TRY(listed, co_await list_gateway_sessions(endpoint));
  std::vector<SessionSummary> kept;
  for (SessionSummary& s : *listed) {
    if (s.agent_alias == agent) kept.push_back(std::move(s));
  }
  // Times compare as text, so newest first holds only while they share one sortable format; empty
  // ones go last. The id settles ties, so equal times don't depend on the gateway's order.
  std::stable_sort(kept.begin(), kept.end(), [](const SessionSummary& a, const SessionSummary& b) {
    if (a.last_activity != b.last_activity) return a.last_activity > b.last_activity;
    return a.session_id < b.session_id;
  });
  const std::size_t n = limit.value_or(50);
  // Cutting after the sort drops the least recent: with limit 2, activities "09", "11", "10" leave
  // "11" and "10". A limit of 0 gives an empty list.
  if (kept.size() > n) kept.resize(n);
  co_return kept;
}

core::Task<std::expected<std::set<std::string>, SessionOpError>> fetch_running_session_ids(
    brindlex::GatewayEndpoint endpoint) {
  auto job = [&endpoint] { return read_running(endpoint); };
  co_return co_await core::run_blocking(std::move(job));
}

core::Task<std::expected<bool, SessionOpError>> delete_gateway_session(brindlex::GatewayEndpoint endpoint,
                                                                       std::string session_id) {
  auto job = [&endpoint, &session_id] { return delete_session(endpoint, session_id); };
  co_return co_await core::run_blocking(std::move(job));
}

namespace {

constexpr core::JsonRecord kSessionOpErrorJson{
    core::Field{"kind", [](const SessionOpError& e) { return session_op_error_code(e); }},
    core::Field{"message", [](const SessionOpError& e) { return e.display(); }},
};

}  // namespace

core::OrderedJson session_op_error_json(const SessionOpError& error) { return kSessionOpErrorJson.of(error); }

// Null puts the wall clock back, so session_clock_ms never calls a null pointer.
void set_session_clock(WallClockFn clock) { clock_slot().store(clock ? clock : &core::wall_clock_ms); }
std::uint64_t session_clock_ms() { return clock_slot().load()(); }

void record_pending_delete(const std::string& session_id) {
  PendingDeletes& registry = pending_deletes();
  std::lock_guard lock(registry.mutex);
  // Recording an id again restarts its wait. The clock runs under the lock, so a replacement clock
  // mustn't call back into these functions: the mutex isn't recursive.
  registry.entries[session_id] = PendingDelete{session_clock_ms(), PendingDelete::State::Pending};
}

std::optional<std::string> session_delete_tick(const std::string& session_id) {
  PendingDeletes& registry = pending_deletes();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(session_id);
  if (it == registry.entries.end()) return std::nullopt;
  const std::uint64_t now = session_clock_ms();
  if (it->second.state == PendingDelete::State::Pending) {
    // If the clock has stepped back, the age counts as 0 instead of wrapping to a huge value that
    // would end the wait at once.
    const std::uint64_t age = now >= it->second.at_ms ? now - it->second.at_ms : 0;
    // For a deletion recorded at 10000, a tick at 12999 says nothing and one at 13000 goes on.
    if (age < 3000) return std::nullopt;
    it->second.state = PendingDelete::State::Unconfirmed;
  }
  std::string text = it->second.state == PendingDelete::State::Confirmed ? "会话已删除" : "会话已删除（未能确认）";
  // Erasing makes the notice one-shot: the next tick finds no entry and returns none.
  registry.entries.erase(it);
  return text;
}

}  // namespace ostrel::sessions
