/*
 * Decides on each call whether a session is generating locally, elsewhere or not at all.
 * session_typing updates the session's record under the lock and sees whether a probe is due,
 * queries the gateway without the lock, then locks again to store the outcome and pick the kind. A
 * foreign result is checked against the session list before it is reported. The records live in
 * one process-wide map, and no lock is held across a co_await.
 */
#include "sessions/internal.h"
#include "sessions/sessions.h"

#include "core/json_record.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace ostrel::sessions {

namespace {

struct TypingPoll {
  std::uint64_t next_probe_ms = 0;
  std::uint64_t polls = 0;
  std::uint32_t failures = 0;
  bool active = true;
  bool was_local = false;
  // Successful probes in a row that found the session running; "foreign" needs two.
  std::uint32_t remote_streak = 0;
  bool local_seen = false;
};

struct TypingPolls {
  std::mutex mutex;
  std::map<std::string, TypingPoll> entries;
};
TypingPolls& typing_polls() {
  // Never destroyed: tasks on the runtime may still use it while exit destroys static objects.
  static auto* registry = new TypingPolls;
  return *registry;
}

// Stays at the maximum; wrapping to 0 would make a long run of failures look like none.
template <typename T>
void saturating_increment(T& value) {
  if (value != std::numeric_limits<T>::max()) ++value;
}

// Between probes the remembered streak answers, so "foreign" lasts until a probe disproves it or
// fails; on a probe, that probe must also have found the session running.
std::string_view kind_of(const TypingPoll& poll, bool probed, bool probe_ok, bool running) {
  if (poll.local_seen) return "local";
  if (!probed) return poll.remote_streak >= 2 ? "foreign" : "idle";
  return probe_ok && running && poll.remote_streak > 1 ? "foreign" : "idle";
}

constexpr core::JsonRecord kTypingAnswerJson{
    core::Field{"kind", &TypingAnswer::kind},
    core::Field{"label", &TypingAnswer::label},
    core::Field{"serverState", &TypingAnswer::server_state},
    core::Field{"nextIntervalMs", &TypingAnswer::next_interval_ms},
    core::Field{"agent", &TypingAnswer::agent},
    core::Field{"gone", &TypingAnswer::gone},
    core::Field{"polls", &TypingAnswer::polls},
};

}  // namespace

std::uint64_t typing_interval_ms(std::uint32_t failures) {
  if (failures == 0) return 3000;
  // Failures 1 to 5 give 1000, 2000, 4000, 8000 and 10000 ms (16000 capped). Limiting the shift to
  // 20 keeps it below the 64-bit width, from which shifting is undefined.
  const std::uint32_t shift = std::min<std::uint32_t>(failures - 1, 20);
  return std::min<std::uint64_t>(1000ull << shift, 10000);
}

void stop_typing_poll(const std::string& session_id) {
  TypingPolls& registry = typing_polls();
  std::lock_guard lock(registry.mutex);
  registry.entries.erase(session_id);
}

core::OrderedJson typing_answer_json(const TypingAnswer& answer) { return kTypingAnswerJson.of(answer); }

core::Task<TypingAnswer> session_typing(brindlex::GatewayEndpoint endpoint, std::string session_id, bool local) {
  TypingPolls& registry = typing_polls();
  bool due = false;
  TypingPoll seen;  // the entry as this call left it, should a stop remove it meanwhile
  {
    std::lock_guard lock(registry.mutex);
    const std::uint64_t now = session_clock_ms();
    auto [it, made] = registry.entries.try_emplace(session_id);
    TypingPoll& poll = it->second;
    // A new record is due at once, unless this call reports local streaming.
    if (made) poll.next_probe_ms = now;
    if (local) {
      if (!poll.local_seen) {
        poll.local_seen = true;
        poll.remote_streak = 0;
      }
      poll.was_local = true;
    } else {
      if (poll.local_seen) {
        poll.local_seen = false;
        poll.remote_streak = 0;
      }
      if (poll.was_local) {
        poll.was_local = false;
        // After local streaming ends the next probe waits a full interval: at 10000 with no
        // failures, until 13000.
        poll.next_probe_ms = now + typing_interval_ms(poll.failures);
      }
    }
    due = poll.active && !local && now >= poll.next_probe_ms;
    if (due) {
      ++poll.polls;
      // Moved on before the lock is released, so another call for this session within the interval
      // doesn't start a second probe.
      poll.next_probe_ms = now + typing_interval_ms(poll.failures);
    }
    seen = poll;
  }

  TypingAnswer answer;
  bool probe_ok = false;
  bool running = false;
  if (due) {
    // Either request failing leaves probe_ok false, and the two together count as one failure.
    auto running_ids = co_await fetch_running_session_ids(endpoint);
    if (running_ids) {
      auto state = co_await fetch_session_state(session_id, endpoint);
      if (state) {
        probe_ok = true;
        if (*state == SessionRunState::NotFound) {
          // A missing session is still a successful probe: failures reset, and running stays
          // false, so the streak drops to 0.
          answer.gone = true;
        } else {
          answer.server_state = std::string(session_run_state_text(*state));
          running = running_ids->contains(session_id) || *state == SessionRunState::Running;
        }
      }
    }
  }

  std::string kind;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(session_id);
    // A stop, reset or delete during the probe removed the record: this call answers from
    // its own values and leaves it removed, so the next call starts afresh.
    TypingPoll& poll = it != registry.entries.end() ? it->second : seen;
    if (due) {
      // Read again because the probe took time; the next wait runs from its end, not its start.
      const std::uint64_t now2 = session_clock_ms();
      if (probe_ok) {
        poll.failures = 0;
        poll.next_probe_ms = now2 + 3000;
      } else {
        saturating_increment(poll.failures);
        poll.next_probe_ms = now2 + typing_interval_ms(poll.failures);
      }
      // A local call may have come in during the probe; the streak it reset is then left alone.
      if (!poll.local_seen) {
        if (probe_ok && running) {
          saturating_increment(poll.remote_streak);
        } else {
          poll.remote_streak = 0;
        }
      }
    }
    kind = kind_of(poll, due, probe_ok, running);
    answer.next_interval_ms = typing_interval_ms(poll.failures);
    answer.polls = poll.polls;
  }

  if (kind == "local") {
    answer.label = "正在生成…";
  } else if (kind == "foreign") {
    // Stays idle unless the listing succeeds and contains the session. The streak isn't touched,
    // so a later call can still report "foreign".
    kind = "idle";
    auto listed = co_await list_gateway_sessions(endpoint);
    if (listed) {
      auto hit = std::find_if(listed->begin(), listed->end(),
                              [&](const SessionSummary& s) { return s.session_id == session_id; });
      if (hit != listed->end()) {
        kind = "foreign";
        answer.agent = hit->agent_alias;
        answer.label = hit->agent_alias + " 另一处正在生成…";
      }
    }
  }
  answer.kind = std::move(kind);
  co_return answer;
}

}  // namespace ostrel::sessions
