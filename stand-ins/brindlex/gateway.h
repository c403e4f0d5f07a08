#pragma once
// The running daemon: one io_context on one thread holds every socket, turn, timer and
// MCP pipe, so the state below needs no locks.
#include "common.h"
#include "common/loopback_server.h"
#include "locks.h"
#include "mcp.h"
#include "sessions_db.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brindlex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
template <typename T>
using Task = asio::awaitable<T>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

struct ChatSocket;
struct Turn;

struct Session {
  std::string id;   // server session id
  std::string key;  // the id the client asked for
  std::string agent;
  std::string created_at;
  std::string last_activity;
  std::int64_t message_count = 0;
  std::shared_ptr<Turn> turn;  // the turn in progress, also while it waits for an approval
  std::deque<std::pair<std::string, std::weak_ptr<ChatSocket>>> queued;
  // Calls answered "always" in this session: the tool and its arguments as JSON text.
  std::set<std::pair<std::string, std::string>> always_approved;
  Clock::time_point last_flush{};
};

struct Turn {
  Turn() { ++alive; }
  ~Turn() { --alive; }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Turns not yet freed, finished or not; /admin/memory reports it.
  static inline std::size_t alive = 0;

  std::string id;  // "turn_<n>"
  std::shared_ptr<Session> session;
  std::weak_ptr<ChatSocket> requester;
  std::string started_at;
  std::string reply;  // every emitted text, the default full_response
  bool ended = false;
  std::unique_ptr<asio::steady_timer> wake;  // every wait of the turn; wakers cancel it
  // The turn's time limit; its end cancels it, so the watchdog lets the turn go at once
  // instead of holding it until the limit passes.
  std::unique_ptr<asio::steady_timer> limit;
  // An approval being waited for.
  std::string waiting_request_id;
  std::optional<std::string> decision;
  // An MCP call being waited for.
  std::optional<McpResult> mcp_result;
  // Whatever the turn waits for in another thread (a model request, a command) checks
  // this flag; an abort sets it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct TokenRecord {
  std::string sha256;
  std::string created_at;
  bool before_this_start = false;
};

// A canvas keeps at most this many frames and this many bytes of content; its newest frame
// that is not a script stays whatever its size, unless scripts alone fill the count.
constexpr std::size_t kCanvasKeptFrames = 100;
constexpr std::size_t kCanvasKeptBytes = 64u << 10;

struct CanvasFrames {
  std::deque<Json> frames;  // oldest first
  std::size_t bytes = 0;    // of the frames' content
  std::uint64_t next_frame = 1;
  std::uint64_t updated = 0;  // ordering of "most recently updated"
};

struct DaemonOptions {
  fs::path config_dir;
  unsigned short port = 0;
  std::string host = "127.0.0.1";
  std::vector<std::string> argv;
};

class Gateway {
 public:
  explicit Gateway(DaemonOptions options);

  asio::io_context io;
  // Model requests block in libcurl; they run here and hand what they read to `io`.
  // Set at shutdown so every request in flight ends at its next read.
  std::shared_ptr<std::atomic<bool>> model_stop = std::make_shared<std::atomic<bool>>(false);
  struct PoolJoin {
    std::shared_ptr<std::atomic<bool>> stop;
    std::unique_ptr<asio::thread_pool> pool = std::make_unique<asio::thread_pool>(8);
    ~PoolJoin() {
      stop->store(true);
      pool->join();
    }
  } model_threads{model_stop};
  asio::thread_pool* model_pool = model_threads.pool.get();
  DaemonOptions opts;
  Json config = Json::object();  // effective configuration at start (secrets decrypted)
  std::string admin_token;
  std::unique_ptr<SessionsDb> db;
  std::unique_ptr<McpManager> mcp;
  HeldLock lifecycle;
  standin::LoopbackServer* server = nullptr;  // null until listening (daemon.start=no-listen)
  Clock::time_point started = Clock::now();
  Clock::time_point listening_since{};
  bool stopping = false;

  std::map<std::string, std::shared_ptr<Session>> sessions;  // by server id
  std::set<std::shared_ptr<ChatSocket>> sockets;
  std::map<std::string, CanvasFrames> canvases;
  std::uint64_t canvas_clock = 0;
  std::uint64_t turn_counter = 0;
  std::uint64_t request_counter = 0;
  std::map<std::string, std::string> once_consumed;  // agent → script-once text already run
  std::set<std::string> unstreamed_models;           // chat URLs that refused stream: true

  // pairing and tokens
  std::vector<TokenRecord> tokens;
  std::map<std::string, Clock::time_point> pair_codes;  // code → expiry
  int pair_failures = 0;
  std::string new_pair_code(bool invalidate_others);
  bool take_pair_code(const std::string& code);
  std::string issue_token();
  // 0 when accepted, else the HTTP status to refuse with (401 or 403).
  int check_token(std::string_view token) const;

  // configuration views
  std::vector<std::string> agents() const;
  std::string default_agent() const;
  const Json* agent_config(const std::string& alias) const;
  std::string server_id_for(const std::string& key) const;
  // The MCP servers of the agent's mcp_bundles (none for a disabled agent).
  std::set<std::string> agent_mcp_servers(const std::string& alias) const;
  std::shared_ptr<Session> find_session(std::string_view id_or_key) const;
  std::shared_ptr<Session> create_session(const std::string& id, const std::string& key, const std::string& agent);
  void touch(Session& s, bool flush = false);
  void store_session(Session& s);
  void delete_session(const std::shared_ptr<Session>& s);

  // chat: frames to every socket of a session
  void emit(Session& s, const Json& frame);
  std::vector<std::shared_ptr<ChatSocket>> sockets_of(const std::string& session_id) const;

  // canvases (memory only unless canvas.persist)
  // Answers the new frame id, or nullopt when the id breaks the naming rule.
  std::optional<std::string> add_canvas_frame(const std::string& id, const std::string& content,
                                              const std::string& type);
  void save_canvases() const;
  void load_canvases();

  // lifecycle
  void request_shutdown(std::string_view why);
  fs::path config_dir() const { return opts.config_dir; }
};

// The HTTP surface and the /ws/chat upgrade, for the loopback server.
standin::Handler http_handler(Gateway& g);
// The daemon's own form of the answers the server gives by itself (malformed requests).
standin::Response http_error_answer(http::status status, std::string_view code, std::string_view message);
// Serves one upgraded /ws/chat connection.
Task<void> serve_chat(Gateway& g, beast::tcp_stream stream, Request req);

// Turns of the scripted agent.
void start_turn(Gateway& g, const std::shared_ptr<Session>& s, const std::shared_ptr<ChatSocket>& from,
                const std::string& content);
// A message for the session: its turn starts now, or after the running turn and the
// messages queued before it.
void submit_message(Gateway& g, const std::shared_ptr<Session>& s, const std::shared_ptr<ChatSocket>& from,
                    const std::string& content);
void start_next_queued(Gateway& g, const std::shared_ptr<Session>& s);
// Ends the turn now: sends the terminal frame (if any) to the session's sockets and
// stores `stored` as the assistant message (if any). Later calls do nothing.
void finish_turn(Gateway& g, const std::shared_ptr<Turn>& t, std::optional<Json> frame,
                 std::optional<std::string> stored);
void abort_turn(Gateway& g, const std::shared_ptr<Turn>& t, bool send_frame);
void deliver_approval(Gateway& g, const std::string& session_id, const std::string& request_id,
                      const std::string& decision);

bool valid_canvas_id(std::string_view id);

// `<C>/data/gateway/paired-tokens.json`
fs::path tokens_path(const fs::path& config_dir);

int run_daemon(int argc, char** argv);

}  // namespace brindlex
