// The start-up of the ticket service: the store, the ports, the relay objects and the
// worker profiles, handed to the ticket loop.
#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <string>
#include <string_view>

#include "agent_link/agent_link.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "tickets/gateway_probe.h"
#include "tickets/runtime.h"

namespace ostrel::tickets {

namespace {
constexpr std::string_view kLog = "ostrelai_lib::superagent::service";
}

std::expected<LoopStartOptions, std::string> ticket_service_options(const fs::path& data_root,
                                                                    agent_link::AgentLinks& links) {
  auto opened = Store::open(data_root);
  if (!opened) return std::unexpected(fmt::format("打开工单库失败：{}", opened.error().text()));
  auto store = std::make_shared<Store>(std::move(*opened));
  GatewayEndpointProvider endpoint = [] { return brindlex::Daemon::process().endpoint(); };

  std::error_code ec;
  fs::create_directories(data_root, ec);
  auto lookup = active_session_lookup(links);
  auto relay_port = session_relay_port(endpoint);
  auto channel = std::make_shared<RequesterChannelSender>(data_root, http_bot_post());

  LoopStartOptions options;
  options.data_root = data_root;
  options.heartbeat_path = data_root / "superagent" / "loop.json";
  options.store = store;
  options.collaborators.run_port = worker_run_port(data_root, endpoint, run_event_recorder(store));
  options.collaborators.endpoint = endpoint;
  options.collaborators.session_lookup = lookup;
  options.collaborators.relay = std::make_shared<BotOutcomeRelay>(data_root, lookup, relay_port, channel);
  options.collaborators.dm = std::make_shared<BotMainDmSender>(data_root, http_bot_post());
  options.collaborators.probe = std::make_shared<GatewaySessionProbe>(endpoint);
  options.collaborators.profiles = std::make_shared<WorkerProfiles>(data_root / "config");
  return options;
}

void start_ticket_service(const fs::path& data_root, agent_link::AgentLinks& links) {
  // Attachment folders of tickets a kill kept from their commit; the sweep waits for the
  // database's write lock, so it runs beside the start.
  boost::asio::post(core::runtime().blocking_pool(), [data_root] {
    auto swept = sweep_orphan_inboxes(data_root);
    if (!swept) {
      log::warn(kLog, "superagent: 清理未建成工单的素材目录失败：{}", swept.error());
    } else if (!swept->empty()) {
      log::info(kLog, "superagent: 清理了未建成工单留下的素材目录 {}", core::debug_list(*swept));
    }
  });
  auto options = ticket_service_options(data_root, links);
  if (!options) {
    log::event(log::Level::Warn, kLog, fmt::format("superagent 工单循环启动失败（不致命）: {}", options.error()), {});
    return;
  }
  auto started = start_ticket_loop(std::move(*options));
  if (!started) {
    log::event(log::Level::Warn, kLog, fmt::format("superagent 工单循环启动失败（不致命）: {}", started.error()), {});
    return;
  }
  log::event(log::Level::Info, kLog, "superagent 工单循环已启动",
             {log::display("ticks", std::to_string((*started)->stats->ticks.load()))});
}

void start_ticket_service_in_background(const fs::path& data_root, agent_link::AgentLinks& links) {
  ticket_service_start().run_detached(
      "ticket-start", [data_root, &links] { start_ticket_service(data_root, links); },
      [](std::string_view why) {
        log::event(log::Level::Warn, kLog, fmt::format("superagent 工单循环启动失败（不致命）: {}", why), {});
      });
}

}  // namespace ostrel::tickets
