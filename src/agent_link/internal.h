#pragma once
// What the agent link's own sources share beyond its face.
#include "agent_link/agent_link.h"

#include <chrono>
#include <string_view>

namespace ostrel::agent_link {

inline constexpr std::string_view kLog = "ostrelai_lib::bq_bridge";
inline constexpr std::chrono::milliseconds kCloseWatchPeriod{200};
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{500};

// A queued message that a flush gave up on: the page shows that it did not go.
void emit_dropped(std::string agent, std::optional<std::string> client_msg_id, const std::string& content);
void emit_state(std::string state, std::string agent, std::uint32_t attempt,
                std::optional<std::string> server_session_id, std::optional<LinkError> error);
// Drops the ids sent 60 s ago or earlier; the caller holds `recent_mutex`.
void purge_client_ids(LinkEntry& entry, std::chrono::steady_clock::time_point now);

void spawn_frame_forwarder(std::string agent, brindlex::WsFrameReceiver frames,
                           std::shared_ptr<std::atomic<std::uint64_t>> last_used);
void spawn_close_watcher(std::uint64_t generation, std::shared_ptr<std::atomic<std::uint64_t>> current,
                         std::string agent, std::uint32_t attempt, std::shared_ptr<brindlex::WsReaderEndSlot> end,
                         std::shared_ptr<std::atomic<bool>> connected);
void spawn_heartbeat(std::shared_ptr<brindlex::WsLiveness> liveness, std::uint64_t generation,
                     std::shared_ptr<std::atomic<std::uint64_t>> current, std::string agent);

}  // namespace ostrel::agent_link
