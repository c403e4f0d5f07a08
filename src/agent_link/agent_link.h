#pragma once
// The page's agent links: one chat socket per agent to the daemon's /ws/chat, kept in the
// registry `AgentLinks` (at most 32 agents, idle ones evicted). Connecting retries, re-pairs
// once and installs the socket with its three tasks (frames, end watch, heartbeat); a
// message sent while the agent is offline waits in the entry's queue (at most 50) and goes
// out, in order, after the next connect. Every state change reaches the page as
// "bq:state", every frame as "bq:frame", ping/pong counts as "bq:heartbeat".
//
// Locks: `conn` (an asynchronous lock over the socket) is the only one held across a wait
// and is always the outer one; the registry's and an entry's other mutexes are held only
// for a look-up or a copy.
#include "brindlex/brindlex.h"
#include "brindlex/ws/ws.h"
#include "core/json.h"
#include "core/runtime.h"
#include "events/events.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::agent_link {

using core::Task;

inline constexpr std::size_t kMaxLinks = 32;
inline constexpr std::size_t kMaxQueued = 50;
inline constexpr std::uint32_t kMaxConnectAttempts = 3;
inline constexpr std::chrono::seconds kClientIdWindow{60};

// The failure of every agent link command: {"kind","message","hint"} for the page.
struct LinkError {
  std::string kind;
  std::string message;  // redacted when built
  std::string hint;
};
// Copies the texts, the message with its secrets masked.
LinkError link_error_new(std::string_view kind, std::string_view message, std::string_view hint);
LinkError link_error_from_ws(const brindlex::WsError& error, std::string_view agent);
core::OrderedJson link_error_json(const LinkError& error);
LinkError queue_full_error();
// The entry was evicted while a command held it; reserving the agent again gives its live one.
LinkError evicted_error();
bool is_evicted_error(const LinkError& error);
LinkError not_ready_error();  // "AI 运行时尚未就绪"

// The current connection of an entry, as the connect made it.
struct ConnectionRecord {
  std::string agent;
  std::string client_session_id;
  std::string server_session_id;
  std::string url;
  std::uint64_t connect_ms = 0;
  std::uint64_t message_count = 0;
  bool resumed = false;
  // Opened without a session id: the socket client made one up (not part of the answer).
  bool session_made_up = false;
};
// The connect commands' answer: clientSessionId, serverSessionId, resumed, messageCount,
// url, connectMs, in this order.
core::OrderedJson connection_record_json(const ConnectionRecord& record);

struct QueuedMessage {
  std::string content;
  std::optional<std::string> client_msg_id;
  std::uint64_t seq = 0;
};

// A fair asynchronous mutex: waiters get it in arrival order; it may be held across waits.
class AsyncMutex {
 public:
  AsyncMutex();
  Task<void> lock();
  void unlock();

 private:
  core::Channel<bool> slot_;
};
// Holds an AsyncMutex until destroyed (or released).
class AsyncLock {
 public:
  explicit AsyncLock(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { release(); }
  void release() {
    if (mutex_) mutex_->unlock();
    mutex_ = nullptr;
  }

 private:
  AsyncMutex* mutex_;
};

// Seams of the socket write and the clock, replaced only by tests.
using SendMessageFn = Task<std::expected<void, brindlex::WsError>> (*)(brindlex::WsChatSession& session,
                                                                       std::string content);
using SteadyNowFn = std::chrono::steady_clock::time_point (*)();

struct LinkEntry {
  // The agent alias the entry was created for; events name it.
  std::string agent;
  // Guarded by `conn`: the open chat session, possibly one whose reader has stopped.
  AsyncMutex conn;
  std::optional<brindlex::WsChatSession> session;

  std::mutex info_mutex;
  std::optional<ConnectionRecord> info;
  // Guarded by `info_mutex`: the ids of sessions the socket client made up for this entry;
  // a connect that names one of them (the page echoes what it was given) is no better.
  std::vector<std::string> made_up_session_ids;

  std::mutex queue_mutex;
  std::deque<QueuedMessage> queue;

  std::mutex flushed_mutex;
  std::set<std::uint64_t> flushed_seqs;

  std::mutex recent_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> recent_client_ids;

  std::atomic<std::uint64_t> next_seq{1};
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> last_used_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> handshaking{false};
  // A message went out on the current connection; a new connection clears it.
  std::atomic<bool> carried{false};
  // Set by the eviction, under `queue_mutex` and only while the entry is idle: from then on
  // nothing is queued on it and no connection is installed in it, since nobody would reach
  // them; a holder goes to the agent's live entry instead.
  std::atomic<bool> retired{false};
  // This entry's connection generation: its teardowns, successes and disconnects advance
  // it, and its end watcher and heartbeat stop once it moved (other agents' never do).
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  SendMessageFn send_message = nullptr;
  SteadyNowFn steady_now = nullptr;
};
using EntryHandle = std::shared_ptr<LinkEntry>;

// The registry, created empty at start-up and kept for the whole run.
class AgentLinks {
 public:
  AgentLinks();
  // The registry used where no application exists (tests driving the commands).
  static AgentLinks& process();

  // Tests only: entries created from now on use these.
  SendMessageFn send_message;
  SteadyNowFn steady_now;

  std::mutex mutex;
  std::map<std::string, EntryHandle> entries;
};

// The agent's entry, created when missing (evicting the least recently used idle entry
// once 32 exist, and marking it retired); "too-many-agents" when none is idle.
std::expected<EntryHandle, LinkError> links_reserve_slot(AgentLinks& links, const std::string& agent);
// The agent's entry, never created; null when absent.
EntryHandle links_get(AgentLinks& links, std::string_view agent);
std::vector<std::string> links_agents(AgentLinks& links);

// The server session id of the current connection (none when unset or empty), and
// whether that connection is up. For the ticket relay, the tool safety and the bots.
struct LinkSessionSnapshot {
  std::optional<std::string> server_session_id;
  bool connected = false;
};
LinkSessionSnapshot link_session_snapshot(LinkEntry& entry);

// The agents whose connection is up, each with its server session id.
std::map<std::string, std::string> links_online_sessions(AgentLinks& links);
// Lets the daemon's agent list read them from `links`, which outlives the run.
void install_online_sessions(AgentLinks& links);

std::uint64_t link_queue_len(LinkEntry& entry);
// The socket client made `session_id` up for this entry (the page echoes what it was given).
bool link_session_made_up(LinkEntry& entry, std::string_view session_id);
// No reader, or a reader that stopped: the session cannot carry a frame. Read under `conn`.
bool session_ended(const brindlex::WsChatSession& session);

// Closes the entry's connection if any and announces "disconnected". Never fails.
Task<void> link_disconnect(EntryHandle entry);
// A copy of the record of the live connection made for `agent`; none otherwise.
Task<std::optional<ConnectionRecord>> link_connection_snapshot(EntryHandle entry, std::string agent);

// Resends the queue in order over the open session; the number sent. A failed write
// leaves that message (and the rest) queued for the next connect.
Task<std::expected<std::uint64_t, LinkError>> flush_offline_queue(EntryHandle entry);
void remember_sent_client_id(LinkEntry& entry, const std::optional<std::string>& client_msg_id);

// Sending. A message over 256 KiB or of white space alone is refused before anything
// else; its failure then.
inline constexpr std::size_t kMaxSendBytes = 262'144;
std::optional<LinkError> send_refusal(std::string_view content);
// What became of a message: sent on the live connection, or waiting in the entry's queue;
// `queued` is the queue's length after it.
struct SendResult {
  bool sent = false;
  std::uint64_t queued = 0;
};
// None: the entry was evicted under the send and nothing was queued on it.
using SendTry = std::optional<std::expected<SendResult, LinkError>>;
// One try of a send on the entry a command holds. A message already sent or queued under
// its client id (60 s) is not sent again; one that cannot go now waits in the queue, in
// order behind those queued before it ("queue-full" at 50), and one whose write failed goes
// back to the queue's front.
Task<SendTry> link_send(EntryHandle entry, std::string content, std::optional<std::string> client_msg_id);
// The server session id of the live connection; none while no connection is up.
Task<std::optional<std::string>> link_current_server_session(EntryHandle entry);

// The daemon's reads of a link's session and its abort, on the blocking pool.
// What the daemon said to POST /api/sessions/<id>/abort.
struct AbortOutcome {
  std::string status;
  std::uint64_t latency_ms = 0;
  bool unknown_status = true;
};
Task<std::expected<AbortOutcome, LinkError>> abort_session_http(std::uint16_t port, std::string token,
                                                                std::string server_session_id);
// GET /api/sessions/<id>/messages as the daemon keeps it.
struct HistoryMessage {
  std::string role;
  std::string content;
  std::optional<std::string> created_at;
};
struct SessionHistory {
  std::string session_id;
  std::vector<HistoryMessage> messages;
  bool persistence = false;
};
Task<std::expected<SessionHistory, LinkError>> read_session_history(brindlex::GatewayEndpoint at,
                                                                    std::string session_id);
// GET /api/sessions/<id>/state; none on any failure (it is a diagnostic).
struct SessionStateRead {
  std::string session_id;
  std::string state;
  std::optional<std::string> turn_id;
};
Task<std::optional<SessionStateRead>> read_session_state(brindlex::GatewayEndpoint at, std::string session_id);

// The agent's own bot session key, derived from its bot id in bot-identity.json under
// `data_root`; the failure's text otherwise.
std::expected<std::string, std::string> bot_session_key(const std::filesystem::path& data_root,
                                                        const std::string& agent);

// Where the re-pair after a refused upgrade pairs again; the session reset passes none.
struct RepairTarget {
  std::filesystem::path data_root;
  std::filesystem::path binary;
  std::uint16_t port = 0;
};
struct ConnectArgs {
  std::string agent;
  std::optional<std::string> token;
  std::uint16_t port = 0;
  std::optional<std::string> session_id;
  brindlex::WsTimeouts limits = brindlex::kChatConnectLimits;
  std::optional<RepairTarget> repair;
};
// Reuses the live connection or opens a new one (3 attempts, one re-pair on 401/403),
// installs it with its tasks and flushes the queue.
Task<std::expected<ConnectionRecord, LinkError>> link_connect(EntryHandle entry, ConnectArgs args);

// The three event slots; application set-up fills them. Empty slots drop the event.
struct LinkEmitters {
  app::HookSlot<app::ChatStateEmitter> state;
  app::HookSlot<app::FrameEmitter> frame;
  app::HookSlot<app::HeartbeatEmitter> heartbeat;
};
LinkEmitters& link_event_emitters();
void emit_link_state(const app::ChatState& state);

}  // namespace ostrel::agent_link
