#include "agent_link/commands.h"
#include "agent_link/internal.h"

#include "brindlex/brindlex.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "sessions/sessions.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

namespace ostrel::agent_link {

namespace {

shell::Outcome fail(const LinkError& error) {
  return std::unexpected(shell::PageError::ordered(link_error_json(error)));
}

LinkError no_entry(std::string_view hint) { return link_error_new("not-ready", "该 agent 没有连接", hint); }

// The daemon's port and token while it runs paired (the token is then always there); none otherwise.
std::optional<brindlex::GatewayEndpoint> ready_daemon(const shell::Invocation& inv) {
  auto endpoint = brindlex::daemon_of(inv.app()).endpoint();
  if (!endpoint || endpoint->port == 0 || !endpoint->token) return std::nullopt;
  return endpoint;
}

// connect

// How often a command goes to the agent's live entry after the one it held was evicted.
constexpr int kEvictedRetries = 4;

Task<std::expected<ConnectionRecord, LinkError>> connect_agent_link(const shell::Invocation& inv, std::string agent,
                                                                    std::optional<std::string> session_id) {
  for (int turn = 0;; ++turn) {
    OSTREL_CO_TRY(entry, links_reserve_slot(links_of(inv.app()), agent));
    auto ready = ready_daemon(inv);
    if (!ready) co_return std::unexpected(not_ready_error());
    auto binary = brindlex::daemon_of(inv.app()).facts().located_binary;
    if (!binary) co_return std::unexpected(link_error_new("not-ready", "不知道运行时二进制路径", "重启 App。"));
    ConnectArgs args;
    args.agent = agent;
    args.token = ready->token;
    args.port = ready->port;
    args.session_id = session_id;
    args.repair = RepairTarget{core::data_root(), *binary, ready->port};
    auto record = co_await link_connect(std::move(*entry), std::move(args));
    if (record || !is_evicted_error(record.error()) || turn + 1 >= kEvictedRetries) co_return record;
  }
}

bool twelve_digits(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// the session reset

shell::Outcome session_fail(const sessions::SessionOpError& error) {
  return std::unexpected(shell::PageError::ordered(sessions::session_op_error_json(error)));
}

std::string fresh_session_id() { return core::uuid_v4(); }

std::atomic<NewSessionIdFn>& id_source() {
  static std::atomic<NewSessionIdFn> source{&fresh_session_id};
  return source;
}

// The link connect of the reset: no re-pair (a refused upgrade ends it at once).
Task<std::expected<ConnectionRecord, sessions::SessionOpError>> reset_reconnect(EntryHandle entry, std::string agent,
                                                                                brindlex::GatewayEndpoint endpoint,
                                                                                std::string session_id) {
  ConnectArgs args;
  args.agent = std::move(agent);
  args.token = endpoint.token;
  args.port = endpoint.port;
  args.session_id = std::move(session_id);
  auto record = co_await link_connect(std::move(entry), std::move(args));
  if (!record) {
    co_return std::unexpected(
        sessions::SessionOpError::reset_failed(fmt::format("{}：{}", record.error().kind, record.error().message)));
  }
  co_return std::move(*record);
}

bool clean(const ConnectionRecord& record) { return !record.resumed && record.message_count == 0; }

struct ResetAnswer {
  std::string_view session_id;
  bool fell_back;
  std::string_view message;
};
constexpr core::JsonRecord kResetAnswerJson{
    core::Field{"sessionId", &ResetAnswer::session_id},
    core::Field{"fellBack", &ResetAnswer::fell_back},
    core::Field{"message", &ResetAnswer::message},
};

core::OrderedJson reset_answer(const std::string& session_id, bool fell_back, const std::string& message) {
  return kResetAnswerJson.of(ResetAnswer{session_id, fell_back, message});
}

constexpr core::JsonRecord kSendResultJson{
    core::Field{"status", [](const SendResult& r) { return r.sent ? "sent" : "queued"; }},
    core::Field{"queued", &SendResult::queued},
};

constexpr core::JsonRecord kAbortOutcomeJson{
    core::Field{"status", &AbortOutcome::status},
    core::Field{"latencyMs", &AbortOutcome::latency_ms},
    core::Field{"unknownStatus", &AbortOutcome::unknown_status},
};

constexpr core::JsonRecord kHistoryMessageJson{
    core::Field{"role", &HistoryMessage::role},
    core::Field{"content", &HistoryMessage::content},
    core::Field{"createdAt", &HistoryMessage::created_at},
};

core::OrderedJson history_messages_json(const std::vector<HistoryMessage>& list) {
  return kHistoryMessageJson.list_of(list);
}

constexpr core::JsonRecord kSessionHistoryJson{
    core::Field{"sessionId", &SessionHistory::session_id},
    core::Field{"messages", [](const SessionHistory& h) { return history_messages_json(h.messages); }},
    core::Field{"persistence", &SessionHistory::persistence},
};

constexpr core::JsonRecord kSessionStateJson{
    core::Field{"sessionId", &SessionStateRead::session_id},
    core::Field{"state", &SessionStateRead::state},
    core::Field{"turnId", &SessionStateRead::turn_id},
};

}  // namespace

AgentLinks& links_of(const shell::AppHandle* app) {
  if (app != nullptr) {
    if (auto links = app->state<AgentLinks>()) return *links;
  }
  return AgentLinks::process();
}

void install_link_emitters(const shell::AppHandle& app) {
  auto emit = [app](std::string event, core::OrderedJson payload) { app.emit(std::move(event), std::move(payload)); };
  link_event_emitters().state.install(app::make_chat_state_emitter(emit));
  link_event_emitters().frame.install(app::make_frame_emitter(emit));
  link_event_emitters().heartbeat.install(app::make_heartbeat_emitter(emit));
}

namespace {

// The socket client made this session up for the agent's entry: the page echoes it back.
bool made_up_session(const shell::Invocation& inv, const std::string& agent, const std::string& session_id) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  return entry && link_session_made_up(*entry, session_id);
}

// A connection that came up before the agent's session key could be derived (sign-in had
// not yet written bot-identity.json) moves to the real session before its first message,
// while no turn runs on it; otherwise the conversation is lost at the next restart.
core::Task<void> leave_made_up_session(const shell::Invocation& inv, const std::string& agent) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  if (!entry || entry->carried.load()) co_return;
  auto live = co_await link_connection_snapshot(entry, agent);
  entry.reset();
  if (!live || !live->session_made_up) co_return;
  auto derived = bot_session_key(core::data_root(), agent);
  if (!derived) co_return;
  if (auto moved = co_await connect_agent_link(inv, agent, *derived); !moved) {
    log::warn(kLog, "bq: 临时会话 {} 没能换成 {}：{}", live->client_session_id, *derived, moved.error().message);
  }
}

}  // namespace

core::Task<shell::Outcome> cmd_bq_connect(const shell::Invocation& inv, std::string agent,
                                          std::optional<std::string> session_id) {
  std::optional<std::string> chosen;
  // The page echoes a made-up session: the real one, once it can be derived, is better.
  if (session_id && made_up_session(inv, agent, *session_id)) {
    if (auto derived = bot_session_key(core::data_root(), agent)) session_id = std::move(*derived);
  }
  if (session_id && !core::trim(*session_id).empty()) {
    chosen = std::move(session_id);
  } else {
    auto derived = bot_session_key(core::data_root(), agent);
    if (derived) {
      log::info(kLog, "bq: 连接用派生会话 agent={} session_id={}", agent, *derived);
      chosen = std::move(*derived);
    } else {
      log::warn(kLog, "bq: 派生 session_id 失败（{}），回退服务端 UUID", derived.error());
    }
  }
  auto record = co_await connect_agent_link(inv, agent, std::move(chosen));
  if (!record) co_return fail(record.error());
  co_return shell::Answer::ordered(connection_record_json(*record));
}

core::Task<shell::Outcome> cmd_bq_connect_channel(const shell::Invocation& inv, std::string agent,
                                                  std::string channel_id, std::optional<std::string> kind) {
  if (!twelve_digits(channel_id)) {
    co_return fail(link_error_new("bad_channel",
                                  fmt::format("频道 ID 应为 12 位数字（收到 {}）", core::quote_debug(channel_id)),
                                  "检查频道 ID 是否为本期的 12 位纯数字形态（例如 100001990145）。"));
  }
  auto parsed = sessions::parse_session_kind(kind.value_or("dm"));
  if (!parsed) {
    co_return fail(link_error_new("bad_kind", fmt::format("未知会话类型：{}", core::quote_debug(*kind)),
                                  "kind 只能是 dm / group / channel，缺省为 dm。"));
  }
  std::optional<std::string> session_id = sessions::derive_session_key({agent, channel_id, *parsed});
  auto record = co_await connect_agent_link(inv, agent, std::move(session_id));
  if (!record) co_return fail(record.error());
  co_return shell::Answer::ordered(connection_record_json(*record));
}

core::Task<shell::Outcome> cmd_bq_send(const shell::Invocation& inv, std::string agent, std::string content,
                                       std::optional<std::string> client_msg_id) {
  co_await leave_made_up_session(inv, agent);
  for (int turn = 0;; ++turn) {
    auto reserved = links_reserve_slot(links_of(inv.app()), agent);
    if (!reserved) co_return fail(reserved.error());
    if (auto refused = send_refusal(content)) co_return fail(*refused);
    // The entry was evicted under the send: the message goes to the agent's live entry, so
    // that an answer of "queued" always names a queue the next connect flushes.
    if (auto result = co_await link_send(std::move(*reserved), content, client_msg_id)) {
      if (!*result) co_return fail(result->error());
      co_return shell::Answer::ordered(kSendResultJson.of(**result));
    }
    if (turn + 1 >= kEvictedRetries) co_return fail(evicted_error());
  }
}

core::Task<shell::Outcome> cmd_bq_abort(const shell::Invocation& inv, std::string agent,
                                        std::optional<std::string> server_session_id) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  if (!entry) co_return fail(no_entry("先连接再中断。"));
  auto ready = ready_daemon(inv);
  if (!ready) co_return fail(not_ready_error());
  auto current = co_await link_current_server_session(entry);
  if (!current) {
    co_return fail(link_error_new("not-ready", "没有可中断的连接", "连接已断开；界面会回到已停止状态。"));
  }
  if (server_session_id && !server_session_id->empty() && *server_session_id != *current) {
    co_return fail(link_error_new("bad-request",
                                  fmt::format("会话不匹配：请求的是 {}，当前是 {}", *server_session_id, *current),
                                  "不要拿客户端 session id 调中断接口。"));
  }
  std::string token = *ready->token;
  std::string id = *current;
  auto outcome = co_await abort_session_http(ready->port, std::move(token), std::move(id));
  if (!outcome) co_return fail(outcome.error());
  co_return shell::Answer::ordered(kAbortOutcomeJson.of(*outcome));
}

core::Task<shell::Outcome> cmd_bq_ping(const shell::Invocation& inv, std::string agent) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  if (!entry) co_return fail(no_entry("先连接。"));
  co_await entry->conn.lock();
  AsyncLock held(entry->conn);
  if (!entry->session) co_return fail(not_ready_error());
  if (session_ended(*entry->session)) co_return fail(link_error_new("closed", "连接已关闭", "重新连接后再发送消息。"));
  std::string payload = "bq-heartbeat";
  auto pinged = co_await brindlex::ws_send_ping(*entry->session, std::move(payload));
  held.release();
  if (!pinged) {
    co_return fail(
        link_error_from_ws(brindlex::WsError{brindlex::WsError::Kind::SendFailed, 0, pinged.error().text}, ""));
  }
  co_return nullptr;
}

core::Task<shell::Outcome> cmd_bq_history(const shell::Invocation& inv, std::string agent,
                                          std::optional<std::string> session_id) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  if (!entry) co_return fail(no_entry("先连接。"));
  auto ready = ready_daemon(inv);
  if (!ready) co_return fail(not_ready_error());
  auto current = co_await link_current_server_session(entry);
  std::optional<std::string> id = session_id ? session_id : current;
  if (!id) co_return fail(not_ready_error());
  auto history = co_await read_session_history(*ready, *id);
  if (!history) co_return fail(history.error());
  co_return shell::Answer::ordered(kSessionHistoryJson.of(*history));
}

core::Task<shell::Outcome> cmd_bq_session_state(const shell::Invocation& inv, std::string agent) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  if (!entry) co_return fail(no_entry("先连接。"));
  auto ready = ready_daemon(inv);
  if (!ready) co_return fail(not_ready_error());
  auto current = co_await link_current_server_session(entry);
  if (!current) co_return fail(not_ready_error());
  const LinkError failed = link_error_new("protocol", "读会话状态失败", "这是诊断信息，失败不影响发送；可查看诊断页。");
  if (current->empty() || ready->token->empty()) co_return fail(failed);
  auto read = co_await read_session_state(*ready, *current);
  if (!read) co_return fail(failed);
  co_return shell::Answer::ordered(kSessionStateJson.of(*read));
}

core::Task<shell::Outcome> cmd_bq_disconnect(const shell::Invocation& inv, std::optional<std::string> agent) {
  AgentLinks& links = links_of(inv.app());
  std::vector<std::string> agents = agent ? std::vector<std::string>{*agent} : links_agents(links);
  for (const std::string& a : agents) {
    if (EntryHandle entry = links_get(links, a)) co_await link_disconnect(std::move(entry));
  }
  co_return nullptr;
}

void set_reset_id_source(NewSessionIdFn source) { id_source().store(source ? source : &fresh_session_id); }

core::Task<shell::Outcome> cmd_session_reset(const shell::Invocation& inv, std::string agent, std::string session_id) {
  auto endpoint = sessions::gateway_endpoint(brindlex::daemon_of(inv.app()));
  if (!endpoint) co_return session_fail(endpoint.error());
  brindlex::GatewayEndpoint at = *endpoint;
  auto entry = links_reserve_slot(links_of(inv.app()), agent);
  if (!entry) co_return session_fail(sessions::SessionOpError::reset_failed(entry.error().message));
  co_await link_disconnect(*entry);
  std::string id = session_id;
  auto deleted = co_await sessions::delete_gateway_session(at, id);
  if (!deleted) co_return session_fail(deleted.error());

  auto same = co_await reset_reconnect(*entry, agent, at, id);
  if (same) {
    std::fputs(fmt::format("reset: 同 id session_start session={} resumed={} message_count={}\n",
                           same->server_session_id, same->resumed, same->message_count)
                   .c_str(),
               stderr);
    if (clean(*same)) {
      sessions::stop_typing_poll(session_id);
      co_return shell::Answer::ordered(reset_answer(same->server_session_id, false, "会话已重置。"));
    }
    std::fputs(fmt::format("reset: 同 id 重连不干净（resumed={} message_count={}），走 fallback\n", same->resumed,
                           same->message_count)
                   .c_str(),
               stderr);
    // The connect would hand back this live connection instead of opening the new id.
    co_await link_disconnect(*entry);
  } else {
    const std::string code = sessions::session_op_error_code(same.error());
    std::fputs(fmt::format("reset: 同 id 重连失败 {}\nreset: 同 id 重连失败（{}），走 fallback\n", code, code).c_str(),
               stderr);
  }

  // A random source that fails ends the reset: an id every failed reset would share is
  // no fresh session.
  std::string fresh;
  try {
    fresh = id_source().load()();
  } catch (const std::exception& e) {
    co_return session_fail(sessions::SessionOpError::reset_failed(fmt::format("生成新会话 id 失败：{}", e.what())));
  }
  auto other = co_await reset_reconnect(*entry, agent, at, fresh);
  if (!other)
    co_return session_fail(
        sessions::SessionOpError::reset_failed(fmt::format("重置失败：{}", other.error().display())));
  if (!clean(*other)) {
    co_return session_fail(sessions::SessionOpError::reset_failed(
        fmt::format("新会话也不干净：resumed={} message_count={}", other->resumed, other->message_count)));
  }
  sessions::stop_typing_poll(session_id);
  co_return shell::Answer::ordered(
      reset_answer(other->server_session_id, true,
                   fmt::format("原会话没能重置干净，已改用新会话（{}）。",
                               std::string(core::first_chars(other->server_session_id, 8)))));
}

}  // namespace ostrel::agent_link
