#include "agent_link/agent_link.h"
#include "agent_link/internal.h"
#include "brindlex/brindlex.h"

#include "core/json_record.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>

namespace ostrel::agent_link {

namespace asio = boost::asio;
using brindlex::WsError;

// errors

LinkError link_error_new(std::string_view kind, std::string_view message, std::string_view hint) {
  return LinkError{std::string(kind), core::redact_secrets(message), std::string(hint)};
}

LinkError link_error_from_ws(const WsError& error, std::string_view agent) {
  using Kind = WsError::Kind;
  switch (error.kind) {
    case Kind::ConnectFailed:
      return link_error_new("connect", fmt::format("无法连接本机网关：{}", error.text),
                            "运行时可能刚开始启动，稍后重试；多次失败请查看诊断页。");
    case Kind::Protocol:
      return link_error_new("protocol", fmt::format("握手流程不符合预期：{}", error.text),
                            "协议不匹配，请把日志发给开发者。");
    case Kind::SendFailed:
      return link_error_new("closed", fmt::format("发送失败：{}", error.text), "连接可能已断开，重新连接后再试。");
    case Kind::ConnectionClosed: return link_error_new("closed", "连接已关闭", "重新连接后再发送消息。");
    case Kind::HandshakeRejected:
      if (error.status == 400) {
        return link_error_new(
            "bad-request", fmt::format("网关拒绝了请求（HTTP 400，agent=「{}」）：{}", agent, core::trim(error.text)),
            "检查 agent 别名是否存在于配置里；错误原文里会指出缺哪个参数。");
      }
      if (error.status == 401 || error.status == 403) {
        return link_error_new("unauthorized", fmt::format("网关拒绝鉴权（HTTP {}）：{}", error.status, error.text),
                              "配对已失效。重启 App 会自动重新配对；仍失败请查看诊断页。");
      }
      return link_error_new("protocol", fmt::format("握手被拒（HTTP {}）：{}", error.status, error.text),
                            "这是协议层问题，请把日志发给开发者。");
  }
  return link_error_new("protocol", brindlex::fmt_ws_error(error), "这是协议层问题，请把日志发给开发者。");
}

namespace {

constexpr core::JsonRecord kLinkErrorJson{
    core::Field{"kind", &LinkError::kind},
    core::Field{"message", &LinkError::message},
    core::Field{"hint", &LinkError::hint},
};

constexpr core::JsonRecord kConnectionRecordJson{
    core::Field{"clientSessionId", &ConnectionRecord::client_session_id},
    core::Field{"serverSessionId", &ConnectionRecord::server_session_id},
    core::Field{"resumed", &ConnectionRecord::resumed},
    core::Field{"messageCount", &ConnectionRecord::message_count},
    core::Field{"url", &ConnectionRecord::url},
    core::Field{"connectMs", &ConnectionRecord::connect_ms},
};

}  // namespace

core::OrderedJson link_error_json(const LinkError& error) { return kLinkErrorJson.of(error); }

LinkError queue_full_error() {
  return link_error_new("queue-full", fmt::format("离线队列已满（{} 条）", kMaxQueued), "等连接恢复、队列发完再继续。");
}

LinkError evicted_error() {
  return link_error_new("evicted", "该 agent 的连接刚被回收（同时连接的 agent 已满）", "再试一次即可。");
}

bool is_evicted_error(const LinkError& error) { return error.kind == "evicted"; }

LinkError not_ready_error() {
  return link_error_new("not-ready", "AI 运行时尚未就绪", "等待首启初始化完成（可能需要填写 API Key），然后再试。");
}

core::OrderedJson connection_record_json(const ConnectionRecord& record) { return kConnectionRecordJson.of(record); }

// the asynchronous lock: a channel of one slot; holding the lock is owning the slot

AsyncMutex::AsyncMutex() : slot_(core::runtime().executor(), 1) {}

Task<void> AsyncMutex::lock() {
  boost::system::error_code ec;
  co_await slot_.async_send(boost::system::error_code{}, true, asio::redirect_error(asio::use_awaitable, ec));
}

void AsyncMutex::unlock() {
  // Taking the value lets the longest-waiting sender put its own in.
  slot_.try_receive([](boost::system::error_code, bool) {});
}

// events

// Never destroyed, as the runtime is: a heartbeat or a reader still running on the runtime's
// threads as exit destroys static objects would call into a freed slot.
LinkEmitters& link_event_emitters() {
  static auto* emitters = new LinkEmitters;
  return *emitters;
}

void emit_link_state(const app::ChatState& state) { link_event_emitters().state.call(state); }

void emit_state(std::string state, std::string agent, std::uint32_t attempt,
                std::optional<std::string> server_session_id, std::optional<LinkError> error) {
  app::ChatState payload;
  payload.state = std::move(state);
  payload.agent = std::move(agent);
  payload.attempt = attempt;
  payload.server_session_id = std::move(server_session_id);
  if (error) payload.error = app::ChatError{error->kind, error->message, error->hint};
  emit_link_state(payload);
}

void emit_dropped(std::string agent, std::optional<std::string> client_msg_id, const std::string& content) {
  app::ChatState payload;
  payload.state = "dropped";
  payload.agent = std::move(agent);
  payload.client_msg_id = std::move(client_msg_id);
  payload.content = core::redact_secrets(content);
  payload.error = app::ChatError{"send-failed", "消息没有发出（连接中断），不会自动重发", "连接恢复后请重新发送。"};
  emit_link_state(payload);
}

// clocks

namespace {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace

// the registry

AgentLinks::AgentLinks() : send_message(&brindlex::ws_send_message), steady_now(&agent_link::steady_now) {}

AgentLinks& AgentLinks::process() {
  // Never destroyed, for the same reason as the event slots.
  static auto* links = new AgentLinks;
  return *links;
}

std::uint64_t link_queue_len(LinkEntry& entry) {
  std::lock_guard lock(entry.queue_mutex);
  return entry.queue.size();
}

std::expected<EntryHandle, LinkError> links_reserve_slot(AgentLinks& links, const std::string& agent) {
  EntryHandle victim;
  std::string victim_agent;
  EntryHandle made;
  {
    std::lock_guard lock(links.mutex);
    if (auto it = links.entries.find(agent); it != links.entries.end()) return it->second;
    while (links.entries.size() >= kMaxLinks) {
      std::map<std::string, EntryHandle>::iterator chosen = links.entries.end();
      std::uint64_t oldest = 0;
      for (auto it = links.entries.begin(); it != links.entries.end(); ++it) {
        LinkEntry& e = *it->second;
        if (e.handshaking.load() || link_queue_len(e) != 0) continue;
        std::uint64_t used = e.last_used_ms->load();
        if (chosen == links.entries.end() || used < oldest) {
          chosen = it;
          oldest = used;
        }
      }
      if (chosen == links.entries.end()) {
        return std::unexpected(link_error_new("too-many-agents",
                                              fmt::format("同时最多 {} 个 agent 连接（当前全部在使用中）", kMaxLinks),
                                              "断开一个再连新的。"));
      }
      // Retired under the queue's lock together with the idle check, so that a command
      // holding the entry either queued before (and the entry is not idle) or sees it
      // retired; the connect worker checks it under the same lock after raising its flag.
      {
        LinkEntry& e = *chosen->second;
        std::lock_guard queue(e.queue_mutex);
        if (e.handshaking.load() || !e.queue.empty()) continue;  // busy since the scan: choose again
        e.retired.store(true);
      }
      victim = chosen->second;
      victim_agent = chosen->first;
      links.entries.erase(chosen);
    }
    made = std::make_shared<LinkEntry>();
    made->agent = agent;
    made->last_used_ms->store(core::wall_clock_ms());
    made->send_message = links.send_message;
    made->steady_now = links.steady_now;
    links.entries.emplace(agent, made);
  }
  if (victim) {
    log::info(kLog, "bq: 连接数已满（{}），驱逐最久未用的空闲连接 {}", kMaxLinks, victim_agent);
    core::runtime().spawn(link_disconnect(std::move(victim)));
  }
  return made;
}

EntryHandle links_get(AgentLinks& links, std::string_view agent) {
  std::lock_guard lock(links.mutex);
  auto it = links.entries.find(std::string(agent));
  return it == links.entries.end() ? nullptr : it->second;
}

std::vector<std::string> links_agents(AgentLinks& links) {
  std::lock_guard lock(links.mutex);
  std::vector<std::string> out;
  for (const auto& [agent, entry] : links.entries) out.push_back(agent);
  return out;
}

bool link_session_made_up(LinkEntry& entry, std::string_view session_id) {
  std::lock_guard lock(entry.info_mutex);
  return std::ranges::find(entry.made_up_session_ids, session_id) != entry.made_up_session_ids.end();
}

LinkSessionSnapshot link_session_snapshot(LinkEntry& entry) {
  std::lock_guard lock(entry.info_mutex);
  LinkSessionSnapshot out;
  if (entry.info && !entry.info->server_session_id.empty()) out.server_session_id = entry.info->server_session_id;
  out.connected = out.server_session_id.has_value() && entry.connected->load();
  return out;
}

std::map<std::string, std::string> links_online_sessions(AgentLinks& links) {
  std::vector<std::pair<std::string, EntryHandle>> entries;
  {
    std::lock_guard lock(links.mutex);
    entries.assign(links.entries.begin(), links.entries.end());
  }
  std::map<std::string, std::string> online;
  for (const auto& [alias, entry] : entries) {
    if (!entry) continue;
    auto snap = link_session_snapshot(*entry);
    if (snap.connected && snap.server_session_id) online.emplace(alias, *snap.server_session_id);
  }
  return online;
}

void install_online_sessions(AgentLinks& links) {
  brindlex::install_online_sessions_hook([&links] { return links_online_sessions(links); });
}

bool session_ended(const brindlex::WsChatSession& session) {
  return !session.reader_end || session.reader_end->stopped();
}

Task<void> link_disconnect(EntryHandle entry) {
  entry->connected->store(false);
  std::optional<brindlex::WsChatSession> session;
  {
    co_await entry->conn.lock();
    AsyncLock held(entry->conn);
    session.swap(entry->session);
  }
  std::string agent;
  {
    std::lock_guard lock(entry->info_mutex);
    if (entry->info) agent = entry->info->agent;
    entry->info.reset();
  }
  // Retired before the socket closes, so its end watcher cannot announce this end too.
  entry->generation->fetch_add(1);
  if (session) {
    brindlex::WsChatSession closing = std::move(*session);
    session.reset();
    co_await brindlex::ws_close_session(std::move(closing));
  }
  emit_state("disconnected", std::move(agent), 0, std::nullopt, std::nullopt);
}

Task<std::optional<ConnectionRecord>> link_connection_snapshot(EntryHandle entry, std::string agent) {
  bool live = false;
  {
    co_await entry->conn.lock();
    AsyncLock held(entry->conn);
    live = entry->session && !session_ended(*entry->session);
  }
  if (!live) co_return std::nullopt;
  std::lock_guard lock(entry->info_mutex);
  if (!entry->info || entry->info->agent != agent) co_return std::nullopt;
  co_return *entry->info;
}

// the offline queue

void remember_sent_client_id(LinkEntry& entry, const std::optional<std::string>& client_msg_id) {
  if (!client_msg_id) return;
  const auto now = entry.steady_now();
  std::lock_guard lock(entry.recent_mutex);
  purge_client_ids(entry, now);
  entry.recent_client_ids[*client_msg_id] = now;
}

void purge_client_ids(LinkEntry& entry, std::chrono::steady_clock::time_point now) {
  std::erase_if(entry.recent_client_ids,
                [now](const auto& item) { return item.second <= now && now - item.second >= kClientIdWindow; });
}

namespace {

// Removes the queued message numbered `seq`; a concurrent flush may have taken the head
// already, so the number, not the position, says which one went out.
void drop_queued(LinkEntry& entry, std::uint64_t seq) {
  std::lock_guard lock(entry.queue_mutex);
  auto it =
      std::find_if(entry.queue.begin(), entry.queue.end(), [seq](const QueuedMessage& m) { return m.seq == seq; });
  if (it != entry.queue.end()) entry.queue.erase(it);
}

}  // namespace

Task<std::expected<std::uint64_t, LinkError>> flush_offline_queue(EntryHandle entry) {
  std::uint64_t sent = 0;
  for (;;) {
    QueuedMessage head;
    {
      std::lock_guard lock(entry->queue_mutex);
      if (entry->queue.empty()) co_return sent;
      head = entry->queue.front();
    }
    co_await entry->conn.lock();
    AsyncLock held(entry->conn);
    if (!entry->session || session_ended(*entry->session)) co_return sent;
    bool already = false;
    {
      std::lock_guard lock(entry->flushed_mutex);
      already = !entry->flushed_seqs.insert(head.seq).second;
    }
    if (already) {
      drop_queued(*entry, head.seq);
      continue;
    }
    std::string content = head.content;
    auto result = co_await entry->send_message(*entry->session, std::move(content));
    if (!result) {
      // The write may have reached the daemon before it failed, and an agent turn must
      // not run twice: the number stays flushed, so the next flush drops the message
      // unsent. The page hears which message did not go, to offer sending it again.
      held.release();
      log::warn(kLog, "bq: flush 中断（seq {}，不再重发），剩余 {} 条：{}", head.seq, link_queue_len(*entry),
                brindlex::fmt_ws_error(result.error()));
      emit_dropped(entry->agent, head.client_msg_id, head.content);
      co_return sent;
    }
    entry->carried.store(true);
    held.release();
    drop_queued(*entry, head.seq);
    remember_sent_client_id(*entry, head.client_msg_id);
    if (head.client_msg_id) {
      std::lock_guard lock(entry->queue_mutex);
      std::erase_if(entry->queue, [&](const QueuedMessage& m) { return m.client_msg_id == head.client_msg_id; });
    }
    ++sent;
  }
}

// the connection's tasks

namespace {

Task<void> frame_forwarder_task(std::string agent, brindlex::WsFrameReceiver frames,
                                std::shared_ptr<std::atomic<std::uint64_t>> last_used) {
  while (auto frame = co_await frames.next()) {
    last_used->store(core::wall_clock_ms());
    link_event_emitters().frame.call(agent, brindlex::bq_frame_payload(agent, *frame));
  }
}

Task<void> close_watcher_task(std::uint64_t generation, std::shared_ptr<std::atomic<std::uint64_t>> current,
                              std::string agent, std::uint32_t attempt, std::shared_ptr<brindlex::WsReaderEndSlot> end,
                              std::shared_ptr<std::atomic<bool>> connected) {
  for (;;) {
    co_await core::sleep_for(kCloseWatchPeriod);
    if (current->load() != generation) co_return;
    const brindlex::WsReaderEnd why =
        end ? end->get() : brindlex::WsReaderEnd{brindlex::WsReaderEnd::Kind::PeerClosed, {}};
    if (why.kind == brindlex::WsReaderEnd::Kind::Running) continue;
    if (current->load() != generation) co_return;
    connected->store(false);
    std::optional<LinkError> error;
    if (why.kind == brindlex::WsReaderEnd::Kind::Failed) {
      error = link_error_new("closed", fmt::format("连接断开：{}", why.text), "重新连接即可。");
    }
    emit_state("disconnected", agent, attempt, std::nullopt, std::move(error));
    co_return;
  }
}

Task<void> heartbeat_task(std::shared_ptr<brindlex::WsLiveness> liveness, std::uint64_t generation,
                          std::shared_ptr<std::atomic<std::uint64_t>> current, std::string agent) {
  std::uint64_t ping = 0;
  std::uint64_t pong = 0;
  for (;;) {
    co_await core::sleep_for(kHeartbeatPeriod);
    if (current->load() != generation) co_return;
    std::uint64_t now_ping = liveness->pings_received.load();
    std::uint64_t now_pong = liveness->pongs_received.load();
    if (now_ping == ping && now_pong == pong) continue;
    ping = now_ping;
    pong = now_pong;
    link_event_emitters().heartbeat.call(agent, ping, pong);
  }
}

}  // namespace

void spawn_frame_forwarder(std::string agent, brindlex::WsFrameReceiver frames,
                           std::shared_ptr<std::atomic<std::uint64_t>> last_used) {
  core::runtime().spawn(frame_forwarder_task(std::move(agent), std::move(frames), std::move(last_used)));
}

void spawn_close_watcher(std::uint64_t generation, std::shared_ptr<std::atomic<std::uint64_t>> current,
                         std::string agent, std::uint32_t attempt, std::shared_ptr<brindlex::WsReaderEndSlot> end,
                         std::shared_ptr<std::atomic<bool>> connected) {
  core::runtime().spawn(close_watcher_task(generation, std::move(current), std::move(agent), attempt, std::move(end),
                                           std::move(connected)));
}

void spawn_heartbeat(std::shared_ptr<brindlex::WsLiveness> liveness, std::uint64_t generation,
                     std::shared_ptr<std::atomic<std::uint64_t>> current, std::string agent) {
  if (!liveness) return;
  core::runtime().spawn(heartbeat_task(std::move(liveness), generation, std::move(current), std::move(agent)));
}

}  // namespace ostrel::agent_link
