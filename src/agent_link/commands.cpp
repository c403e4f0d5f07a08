#include "agent_link/commands.h"
#include "agent_link/internal.h"

#include "brindlex/brindlex.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "sessions/sessions.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ostrel::agent_link {

namespace {

constexpr std::size_t kMaxSendBytes = 262'144;
constexpr std::chrono::milliseconds kAbortLimit{1'800};
constexpr std::chrono::milliseconds kHistoryLimit{1'500};
constexpr std::chrono::milliseconds kStateLimit{800};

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

// The server session id of the live connection, read under `conn`.
Task<std::optional<std::string>> current_server_session(EntryHandle entry) {
  co_await entry->conn.lock();
  AsyncLock held(entry->conn);
  if (!entry->session || session_ended(*entry->session) || entry->session->server_session_id.empty()) {
    co_return std::nullopt;
  }
  co_return entry->session->server_session_id;
}

// connect

// The agent's bot session key from bot-identity.json; the failure's text otherwise. Only
// `bot_id` is read: the file also holds the bots' secret tokens.
std::expected<std::string, std::string> bot_session_id(const std::filesystem::path& data_root,
                                                       const std::string& agent) {
  const std::filesystem::path path = data_root / "bot-identity.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("读不到 {}：{}", core::display_path(path), core::os_error_text(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = core::parse_strict_json(text.str());
  if (!parsed)
    return std::unexpected(fmt::format("{} 不是合法 JSON：{}", core::display_path(path), parsed.error().text()));
  const core::Json& doc = *parsed;
  if (!doc.is_object() || doc.empty() || !doc.contains(agent)) {
    return std::unexpected(fmt::format("bot-identity.json 里没有别名 `{}`", agent));
  }
  const core::Json& bot = doc[agent];
  std::optional<std::string> id;
  if (bot.is_object() && !bot.empty()) id = core::get_string(bot, "bot_id");
  std::string trimmed = id ? std::string(core::trim(*id)) : std::string();
  if (trimmed.empty()) return std::unexpected(fmt::format("别名 `{}` 没有 bot_id", agent));
  return sessions::derive_session_key({agent, trimmed, sessions::SessionKind::Bot});
}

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

// send

// Every code point has the Unicode White_Space property (an empty text too).
bool only_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) return false;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!core::is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

core::OrderedJson send_outcome(std::string_view status, std::uint64_t queued) {
  core::OrderedJson out = core::OrderedJson::object();
  out["status"] = status;
  out["queued"] = queued;
  return out;
}

bool queued_with_id(LinkEntry& entry, const std::optional<std::string>& id) {
  if (!id) return false;
  return std::any_of(entry.queue.begin(), entry.queue.end(),
                     [&](const QueuedMessage& m) { return m.client_msg_id == id; });
}

// Nothing (and nothing queued) when the entry was evicted: the caller goes to the live one.
using SendTurn = std::optional<shell::Outcome>;

Task<SendTurn> append_and_flush(EntryHandle entry, std::string content, std::optional<std::string> client_msg_id) {
  {
    std::lock_guard lock(entry->queue_mutex);
    if (entry->retired.load()) co_return std::nullopt;
    if (!queued_with_id(*entry, client_msg_id)) {
      if (entry->queue.size() >= kMaxQueued) co_return fail(queue_full_error());
      entry->queue.push_back({std::move(content), std::move(client_msg_id), entry->next_seq.fetch_add(1)});
    }
  }
  (void)co_await flush_offline_queue(entry);
  co_return shell::Answer::ordered(send_outcome("queued", link_queue_len(*entry)));
}

SendTurn put_back(LinkEntry& entry, std::string content, std::optional<std::string> client_msg_id,
                  const brindlex::WsError& error) {
  log::warn(kLog, "bq: 发送失败，消息放回队首（返回 queued）：{}", brindlex::fmt_ws_error(error));
  std::lock_guard lock(entry.queue_mutex);
  if (entry.retired.load()) return std::nullopt;
  if (!queued_with_id(entry, client_msg_id)) {
    entry.queue.push_front({std::move(content), std::move(client_msg_id), entry.next_seq.fetch_add(1)});
  }
  return shell::Answer::ordered(send_outcome("queued", entry.queue.size()));
}

// HTTP reads of the daemon

std::expected<core::HttpResponse, brindlex::GatewayApiError> daemon_call(const brindlex::GatewayEndpoint& at,
                                                                         std::string method, std::string path,
                                                                         std::chrono::milliseconds limit,
                                                                         std::vector<core::HttpHeader> headers = {}) {
  const brindlex::GatewayApi api(at);
  brindlex::GatewayCall call;
  call.timeout = limit;
  call.connect_timeout = limit;
  call.headers = std::move(headers);
  return api.send(method, path, std::nullopt, call);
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

core::OrderedJson reset_answer(const std::string& session_id, bool fell_back, const std::string& message) {
  core::OrderedJson out = core::OrderedJson::object();
  out["sessionId"] = session_id;
  out["fellBack"] = fell_back;
  out["message"] = message;
  return out;
}

}  // namespace

AgentLinks& links_of(const shell::AppHandle* app) {
  if (app != nullptr) {
    if (auto links = app->state<AgentLinks>()) return *links;
  }
  return AgentLinks::process();
}

void install_link_emitters(const shell::AppHandle& app) {
  auto emit = [app](std::string event, core::Json payload) { app.emit(std::move(event), std::move(payload)); };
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
  auto derived = bot_session_id(core::data_root(), agent);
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
    if (auto derived = bot_session_id(core::data_root(), agent)) session_id = std::move(*derived);
  }
  if (session_id && !core::trim(*session_id).empty()) {
    chosen = std::move(session_id);
  } else {
    auto derived = bot_session_id(core::data_root(), agent);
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

namespace {

// One try of the send on the entry the command holds.
Task<SendTurn> send_on_entry(EntryHandle entry, std::string content, std::optional<std::string> client_msg_id) {
  if (client_msg_id) {
    bool sent_before = false;
    {
      std::lock_guard lock(entry->recent_mutex);
      purge_client_ids(*entry, entry->steady_now());
      sent_before = entry->recent_client_ids.contains(*client_msg_id);
    }
    if (sent_before) co_return shell::Answer::ordered(send_outcome("sent", link_queue_len(*entry)));
    bool waiting = false;
    {
      std::lock_guard lock(entry->queue_mutex);
      waiting = queued_with_id(*entry, client_msg_id);
    }
    if (waiting) co_return shell::Answer::ordered(send_outcome("queued", link_queue_len(*entry)));
  }
  if (link_queue_len(*entry) != 0)
    co_return co_await append_and_flush(entry, std::move(content), std::move(client_msg_id));

  co_await entry->conn.lock();
  AsyncLock held(entry->conn);
  // Messages queued meanwhile go first: this one must not overtake them.
  if (!entry->session || link_queue_len(*entry) != 0) {
    held.release();
    co_return co_await append_and_flush(entry, std::move(content), std::move(client_msg_id));
  }
  if (session_ended(*entry->session)) {
    entry->session.reset();
    held.release();
    co_return put_back(*entry, std::move(content), std::move(client_msg_id),
                       brindlex::WsError{brindlex::WsError::Kind::ConnectionClosed, 0, {}});
  }
  std::string frame_text = content;
  auto sent = co_await entry->send_message(*entry->session, std::move(frame_text));
  if (sent) entry->carried.store(true);
  held.release();
  if (!sent) co_return put_back(*entry, std::move(content), std::move(client_msg_id), sent.error());
  entry->last_used_ms->store(core::wall_clock_ms());
  remember_sent_client_id(*entry, client_msg_id);
  co_return shell::Answer::ordered(send_outcome("sent", 0));
}

}  // namespace

core::Task<shell::Outcome> cmd_bq_send(const shell::Invocation& inv, std::string agent, std::string content,
                                       std::optional<std::string> client_msg_id) {
  co_await leave_made_up_session(inv, agent);
  for (int turn = 0;; ++turn) {
    auto reserved = links_reserve_slot(links_of(inv.app()), agent);
    if (!reserved) co_return fail(reserved.error());
    if (only_white_space(content))
      co_return fail(link_error_new("empty-content", "消息内容为空", "输入一些内容再发送。"));
    if (content.size() > kMaxSendBytes) {
      co_return fail(link_error_new("too-long",
                                    fmt::format("内容太长（{} 字节，上限 {} 字节）", content.size(), kMaxSendBytes),
                                    "请拆分后分次发送；不会自动分段（分段会变成多个独立回合）。"));
    }
    // The entry was evicted under the send: the message goes to the agent's live entry, so
    // that an answer of "queued" always names a queue the next connect flushes.
    if (auto answer = co_await send_on_entry(std::move(*reserved), content, client_msg_id))
      co_return std::move(*answer);
    if (turn + 1 >= kEvictedRetries) co_return fail(evicted_error());
  }
}

core::Task<std::expected<AbortOutcome, LinkError>> abort_session_http(std::uint16_t port, std::string token,
                                                                      std::string server_session_id) {
  const auto start = std::chrono::steady_clock::now();
  // The id came from the daemon, but it still becomes one path segment and nothing more.
  std::string path = fmt::format("/api/sessions/{}/abort", brindlex::GatewayApi::segment(server_session_id));
  const brindlex::GatewayEndpoint at{port, std::move(token)};
  auto job = [&at, &path] { return daemon_call(at, "POST", path, kAbortLimit, {{"Content-Length", "0"}}); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response) {
    co_return std::unexpected(link_error_new("connect", fmt::format("中断请求没发出去：{}", response.error().text()),
                                             "连接可能已断开；本地会在 2 秒内强制停止显示。"));
  }
  core::Json body = core::parse_json(response->body).value_or(core::Json(nullptr));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        link_error_new("protocol", fmt::format("中断返回 HTTP {}：{}", response->status, core::to_compact(body)),
                       "这是协议层问题，请把日志发给开发者。"));
  }
  AbortOutcome out;
  if (body.is_object()) out.status = core::get_string(body, "status").value_or("");
  out.unknown_status = out.status != "aborted" && out.status != "no_active_response";
  out.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  co_return out;
}

core::Task<shell::Outcome> cmd_bq_abort(const shell::Invocation& inv, std::string agent,
                                        std::optional<std::string> server_session_id) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  if (!entry) co_return fail(no_entry("先连接再中断。"));
  auto ready = ready_daemon(inv);
  if (!ready) co_return fail(not_ready_error());
  auto current = co_await current_server_session(entry);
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
  core::OrderedJson out = core::OrderedJson::object();
  out["status"] = outcome->status;
  out["latencyMs"] = outcome->latency_ms;
  out["unknownStatus"] = outcome->unknown_status;
  co_return shell::Answer::ordered(out);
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
  auto current = co_await current_server_session(entry);
  std::optional<std::string> id = session_id ? session_id : current;
  if (!id) co_return fail(not_ready_error());
  std::string path = fmt::format("/api/sessions/{}/messages", brindlex::GatewayApi::segment(*id));
  auto job = [&ready, &path] { return daemon_call(*ready, "GET", path, kHistoryLimit); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response) {
    co_return fail(link_error_new("connect", fmt::format("读历史失败：{}", response.error().text()),
                                  "连接可能已断开，稍后重试。"));
  }
  if (response->status < 200 || response->status > 299) {
    co_return fail(link_error_new("protocol", fmt::format("读历史返回 HTTP {}", response->status),
                                  "这是协议层问题，请把日志发给开发者。"));
  }
  core::Json body = core::parse_json(response->body).value_or(core::Json(nullptr));
  core::OrderedJson messages = core::OrderedJson::array();
  if (body.is_object()) {
    if (auto list = body.find("messages"); list != body.end() && list->is_array()) {
      // The date line the daemon puts before user messages stays: this is the raw history.
      for (const core::Json& m : *list) {
        auto role = m.is_object() ? core::get_string(m, "role") : std::nullopt;
        if (!role) continue;
        core::OrderedJson item = core::OrderedJson::object();
        item["role"] = *role;
        item["content"] = core::get_string(m, "content").value_or("");
        auto created = core::get_string(m, "created_at");
        item["createdAt"] = core::or_null(created);
        messages.push_back(std::move(item));
      }
    }
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["sessionId"] = body.is_object() ? core::get_string(body, "session_id").value_or(*id) : *id;
  out["messages"] = std::move(messages);
  out["persistence"] = core::get_bool(body, "session_persistence").value_or(false);
  co_return shell::Answer::ordered(out);
}

core::Task<shell::Outcome> cmd_bq_session_state(const shell::Invocation& inv, std::string agent) {
  EntryHandle entry = links_get(links_of(inv.app()), agent);
  if (!entry) co_return fail(no_entry("先连接。"));
  auto ready = ready_daemon(inv);
  if (!ready) co_return fail(not_ready_error());
  auto current = co_await current_server_session(entry);
  if (!current) co_return fail(not_ready_error());
  const LinkError failed = link_error_new("protocol", "读会话状态失败", "这是诊断信息，失败不影响发送；可查看诊断页。");
  if (current->empty() || ready->token->empty()) co_return fail(failed);
  std::string path = fmt::format("/api/sessions/{}/state", brindlex::GatewayApi::segment(*current));
  auto job = [&ready, &path] { return daemon_call(*ready, "GET", path, kStateLimit); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response || response->status < 200 || response->status > 299) co_return fail(failed);
  auto body = core::parse_json(response->body);
  if (!body) co_return fail(failed);
  core::OrderedJson out = core::OrderedJson::object();
  out["sessionId"] = body->is_object() ? core::get_string(*body, "session_id").value_or(*current) : *current;
  std::string state = body->is_object() ? core::get_string(*body, "state").value_or("") : "";
  out["state"] = state;
  auto turn = body->is_object() ? core::get_string(*body, "turn_id") : std::nullopt;
  out["turnId"] = core::or_null(turn);
  co_return shell::Answer::ordered(out);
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
