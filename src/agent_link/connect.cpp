#include "agent_link/agent_link.h"
#include "agent_link/internal.h"

#include "brindlex/brindlex.h"
#include "companion_files/companion_files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "sessions/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ostrel::agent_link {

namespace {

using Clock = std::chrono::steady_clock;

// Clears the entry's handshake flag on every way out of a run, an abandoned one included.
struct HandshakeTurn {
  LinkEntry* entry;
  ~HandshakeTurn() { entry->handshaking.store(false); }
};

LinkError busy_error() {
  return link_error_new("busy", "上一次连接还在握手", "等它结束（最多 8 秒）再试；不要重复点击。");
}

Task<std::optional<std::string>> repair_pairing(std::optional<RepairTarget> target) {
  if (!target) co_return std::nullopt;
  auto job = [&target] { return brindlex::pair_gateway_afresh(target->binary, target->data_root, target->port); };
  auto token = co_await core::run_blocking(std::move(job));
  if (!token) {
    log::warn(kLog, "bq: 重新配对失败：{}", token.error());
    co_return std::nullopt;
  }
  co_return std::move(*token);
}

// Closes the session left in `conn` (possibly one that already ended) before a new
// attempt, and says so to the page. A move off a made-up session that never carried a
// message is no end of the link for the page: it is waiting for the answer to the very
// message the move makes way for, and a "disconnected" would have it report that turn
// interrupted. The "connected" of the new session tells it the session changed.
Task<void> tear_down(EntryHandle entry, std::string agent, bool moving) {
  std::optional<brindlex::WsChatSession> old;
  bool quiet = false;
  {
    co_await entry->conn.lock();
    AsyncLock held(entry->conn);
    old.swap(entry->session);
    quiet = moving && !entry->carried.load();
  }
  if (!old) co_return;
  std::string announced = agent;
  {
    std::lock_guard lock(entry->info_mutex);
    if (entry->info) announced = entry->info->agent;
    entry->info.reset();
  }
  entry->generation->fetch_add(1);
  brindlex::WsChatSession closing = std::move(*old);
  old.reset();
  co_await brindlex::ws_close_session(std::move(closing));
  if (!quiet) emit_state("disconnected", std::move(announced), 0, std::nullopt, std::nullopt);
}

}  // namespace

Task<std::expected<ConnectionRecord, LinkError>> link_connect(EntryHandle entry, ConnectArgs args) {
  const auto start = Clock::now();
  // An evicted entry is closed by its eviction and no longer found by alias: a connection
  // made or reused in it would be out of the page's reach.
  if (entry->retired.load()) co_return std::unexpected(evicted_error());
  const auto made_up = [&entry](const std::optional<std::string>& id) {
    return !id || link_session_made_up(*entry, *id);
  };
  bool moving = false;
  if (auto live = co_await link_connection_snapshot(entry, args.agent)) {
    // A connection opened before the agent's session key was known (before sign-in wrote
    // bot-identity.json) gives way to the first connect that names a real one; otherwise
    // the conversation goes on in a throw-away session and is gone after a restart.
    if (!live->session_made_up || made_up(args.session_id)) co_return std::move(*live);
    log::info(kLog, "bq: 临时会话 {} 换成 {}", live->client_session_id, *args.session_id);
    moving = true;
  }
  if (entry->handshaking.exchange(true)) co_return std::unexpected(busy_error());
  HandshakeTurn turn{entry.get()};
  {
    // With the flag raised no eviction takes the entry any more; one that came first is seen here.
    std::lock_guard queue(entry->queue_mutex);
    if (entry->retired.load()) co_return std::unexpected(evicted_error());
  }

  co_await tear_down(entry, args.agent, moving);
  if (!args.token) {
    co_return std::unexpected(link_error_new("unauthorized", "还没有配对 token", "重启 App 触发自动配对。"));
  }

  const std::string url = brindlex::ws_chat_url(args.port);
  std::optional<std::string> token = args.token;
  std::optional<RepairTarget> repair = std::move(args.repair);
  bool repaired = false;
  std::uint32_t attempt = 0;
  std::optional<brindlex::WsChatSession> opened;
  while (!opened) {
    ++attempt;
    emit_state("connecting", args.agent, attempt, std::nullopt, std::nullopt);
    brindlex::WsConnectArgs ws;
    ws.endpoint = url;
    ws.token = token;
    ws.agent = args.agent;
    ws.session_id = args.session_id;
    ws.timeouts = args.limits;
    ws.on_connect_sent = [agent = args.agent, attempt] {
      emit_state("authenticating", agent, attempt, std::nullopt, std::nullopt);
    };
    auto result = co_await brindlex::ws_connect_session(std::move(ws));
    if (result) {
      opened = std::move(*result);
      break;
    }
    LinkError error = link_error_from_ws(result.error(), args.agent);
    if (error.kind == "connect" && attempt < kMaxConnectAttempts) {
      const auto delay = std::chrono::milliseconds(200) * (1u << (attempt - 1));
      log::warn(kLog, "bq: 连接失败（attempt {}/{}），{}ms 后重试：{}", attempt, kMaxConnectAttempts, delay.count(),
                error.message);
      co_await core::sleep_for(delay);
      continue;
    }
    if (error.kind == "unauthorized" && !repaired) {
      repaired = true;
      log::warn(kLog, "bq: 握手 401，强制重配一次");
      std::optional<RepairTarget> once = std::exchange(repair, std::nullopt);
      if (auto fresh = co_await repair_pairing(std::move(once))) {
        token = std::move(*fresh);
        continue;
      }
      LinkError no_token = link_error_new("unauthorized", fmt::format("{}；重新配对没有拿到 token", error.message),
                                          "配对失效，请重启 App。");
      emit_state("failed", args.agent, attempt, std::nullopt, no_token);
      co_return std::unexpected(std::move(no_token));
    }
    emit_state("failed", args.agent, attempt, std::nullopt, error);
    co_return std::unexpected(std::move(error));
  }

  brindlex::WsChatSession& session = *opened;
  ConnectionRecord record;
  record.agent = args.agent;
  record.client_session_id = session.client_session_id;
  record.server_session_id = session.server_session_id;
  record.url = url;
  record.connect_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  record.message_count = session.message_count;
  record.resumed = session.resumed;
  record.session_made_up = made_up(args.session_id);
  if (!args.session_id) {
    std::lock_guard lock(entry->info_mutex);
    auto& ids = entry->made_up_session_ids;
    ids.push_back(record.client_session_id);
    if (record.server_session_id != record.client_session_id) ids.push_back(record.server_session_id);
    if (ids.size() > 16) ids.erase(ids.begin(), ids.end() - 16);
  }

  spawn_frame_forwarder(args.agent, brindlex::take_frame_receiver(session), entry->last_used_ms);
  auto end_slot = session.reader_end;
  auto liveness = session.liveness;
  {
    co_await entry->conn.lock();
    AsyncLock held(entry->conn);
    if (entry->session) {
      brindlex::WsChatSession displaced = std::move(*entry->session);
      entry->session.reset();
      co_await brindlex::ws_close_session(std::move(displaced));
    }
    entry->session = std::move(*opened);
    entry->carried.store(false);
    opened.reset();
  }
  {
    std::lock_guard lock(entry->info_mutex);
    entry->info = record;
  }
  entry->connected->store(true);
  entry->last_used_ms->store(core::wall_clock_ms());
  const std::uint64_t generation = entry->generation->fetch_add(1) + 1;
  spawn_close_watcher(generation, entry->generation, args.agent, attempt, std::move(end_slot), entry->connected);
  spawn_heartbeat(std::move(liveness), generation, entry->generation, args.agent);
  emit_state("connected", args.agent, attempt, record.server_session_id, std::nullopt);

  if (link_queue_len(*entry) > 0) {
    auto flushed = co_await flush_offline_queue(entry);
    if (flushed && *flushed > 0) log::info(kLog, "bq: 补发 {} 条，剩余 {}", *flushed, link_queue_len(*entry));
  }
  co_return record;
}

// Only `bot_id` is used: the file also holds the bots' secret tokens.
std::expected<std::string, std::string> bot_session_key(const std::filesystem::path& data_root,
                                                        const std::string& agent) {
  auto bots = companion_files::read_bot_identities(data_root);
  if (!bots) return std::unexpected(bots.error().text());
  auto bot = bots->find(agent);
  if (bot == bots->end()) return std::unexpected(fmt::format("bot-identity.json 里没有别名 `{}`", agent));
  std::string trimmed = bot->second.bot_id ? std::string(core::trim(*bot->second.bot_id)) : std::string();
  if (trimmed.empty()) return std::unexpected(fmt::format("别名 `{}` 没有 bot_id", agent));
  return sessions::derive_session_key({agent, trimmed, sessions::SessionKind::Bot});
}

}  // namespace ostrel::agent_link
