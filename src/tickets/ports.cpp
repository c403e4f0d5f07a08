// The ports the dispatcher reaches the daemon and the agent links through: the worker
// run, the run's event recorder, the relay of one turn into a session and the look-up
// of the session the user has open with an agent.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent_link/agent_link.h"
#include "core/log.h"
#include "sessions/sessions.h"
#include "tickets/runtime.h"

namespace ostrel::tickets {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::runtime";
constexpr auto kRelayCloseLimit = std::chrono::seconds(5);

TailReader tail_reader(std::optional<std::string> token, std::uint16_t port) {
  return [token, port](std::string key) -> core::Task<std::expected<std::optional<std::string>, RunFailed>> {
    if (!token) co_return std::optional<std::string>{};
    brindlex::GatewayEndpoint at{port, token};
    auto fetched = co_await sessions::fetch_session_messages(std::move(key), std::move(at));
    if (!fetched) {
      const auto& e = fetched.error();
      using K = sessions::SessionOpError::Kind;
      switch (e.kind) {
        case K::GatewayDown: co_return std::unexpected(RunFailed{"取会话尾时网关不可达", "disconnected"});
        case K::Unauthorized: co_return std::unexpected(RunFailed{"取会话尾被拒（401）", "denied"});
        case K::Http:
          if (e.status == 404) co_return std::optional<std::string>{};
          if (e.status >= 500)
            co_return std::unexpected(RunFailed{fmt::format("网关 {}：{}", e.status, e.text), "disconnected"});
          co_return std::unexpected(RunFailed{"取会话尾 HTTP 错误：" + e.display(), "worker_error"});
        case K::BadResponse: co_return std::unexpected(RunFailed{"会话尾响应异常：" + e.text, "disconnected"});
        default: co_return std::unexpected(RunFailed{"取会话尾失败：" + e.display(), "worker_error"});
      }
    }
    for (auto it = fetched->messages.rbegin(); it != fetched->messages.rend(); ++it) {
      if (it->role == "assistant") co_return std::optional<std::string>(it->content);
    }
    co_return std::optional<std::string>{};
  };
}

std::shared_ptr<const std::atomic<bool>> current_shutdown_flag() {
  static const std::atomic<bool> never{false};
  if (auto ctx = current_dispatcher()) return std::shared_ptr<const std::atomic<bool>>(ctx, &ctx->shutdown);
  return std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &never);
}

}  // namespace

RunEventRecorder run_event_recorder(std::shared_ptr<Store> store) {
  return [store](const std::string& ticket_id, const std::string& kind, const core::Json& detail) {
    std::optional<StoreError> error;
    {
      auto locked = store->lock();
      if (auto r = append_ticket_event(locked.db(), ticket_id, kind, "runner", detail); !r) error = r.error();
    }
    if (error) {
      log::event(log::Level::Warn, kLog, "审批裁决写事件失败",
                 {log::text("ticket", ticket_id), log::text("kind", kind), log::display("error", error->text())});
    }
  };
}

RunPort worker_run_port(fs::path data_root, GatewayEndpointProvider endpoint, RunEventRecorder recorder) {
  return [data_root, endpoint, recorder](Ticket ticket, std::string worker) -> core::Task<RunOutcome> {
    auto at = endpoint();
    if (!at || at->port == 0) co_return RunFailed{"网关未就绪，稍后重试", "disconnected"};
    RunEnvironment env;
    env.tickets_dir = data_root / "tickets";
    env.config_dir = data_root / "config";
    env.token = at->token;
    env.port = at->port;
    env.tail_reader = tail_reader(at->token, at->port);
    env.event_recorder = recorder;
    env.shutdown = current_shutdown_flag();
    env.execute = blocking_pool_executor();
    co_return co_await run_ticket_in_session(std::move(env), std::move(ticket), std::move(worker));
  };
}

core::Task<std::expected<void, RelayFailure>> session_send(brindlex::GatewayEndpoint endpoint, std::string agent,
                                                           std::string session, std::string text) {
  brindlex::WsConnectArgs args;
  args.endpoint = brindlex::ws_chat_url(endpoint.port);
  args.token = endpoint.token;
  args.agent = agent;
  args.session_id = session;
  auto connected = co_await brindlex::ws_connect_session(std::move(args));
  if (!connected) {
    co_return std::unexpected(
        RelayFailure{"relay_failed", "连转达会话失败：" + brindlex::fmt_ws_error(connected.error())});
  }
  auto sent = co_await brindlex::ws_send_message(*connected, std::move(text));
  auto closed = co_await (brindlex::ws_close_session(std::move(*connected)) || core::sleep_for(kRelayCloseLimit));
  if (closed.index() == 1) {
    log::event(log::Level::Warn, kLog, "关闭转达会话失败",
               {log::text("event", "relay_close_failed"), log::text("agent", agent), log::text("session", session),
                log::text("reason", "关闭转达会话超时（消息已发出，转达结果不受影响）")});
  }
  if (!sent)
    co_return std::unexpected(RelayFailure{"relay_failed", "发送转达失败：" + brindlex::fmt_ws_error(sent.error())});
  co_return std::expected<void, RelayFailure>{};
}

SessionRelayPort session_relay_port(GatewayEndpointProvider endpoint) {
  return [endpoint](std::string agent, std::string session,
                    std::string text) -> core::Task<std::expected<void, RelayFailure>> {
    auto at = endpoint();
    if (!at || at->port == 0) co_return std::unexpected(RelayFailure{"disconnected", "网关未就绪，转达稍后重试"});
    brindlex::GatewayEndpoint endpoint_now = *at;
    co_return co_await session_send(std::move(endpoint_now), std::move(agent), std::move(session), std::move(text));
  };
}

std::optional<std::string> usable_link_session(const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return std::nullopt;
  std::string_view rest = *session_id;
  while (rest.starts_with("gw_")) rest.remove_prefix(3);
  if (rest.starts_with("ticket_")) return std::nullopt;
  return session_id;
}

ActiveSessionLookup active_session_lookup(agent_link::AgentLinks& links) {
  return [&links](std::string requester) -> core::Task<std::optional<std::string>> {
    auto entry = agent_link::links_get(links, requester);
    if (!entry) co_return std::nullopt;
    co_return usable_link_session(agent_link::link_session_snapshot(*entry).server_session_id);
  };
}

}  // namespace ostrel::tickets
