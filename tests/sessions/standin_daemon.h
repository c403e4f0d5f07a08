/*
 * Runs the brindlex binary as a child process on a temporary configuration and talks to it over
 * HTTP and WebSocket. The constructor picks a port and writes the configuration; sessions are
 * seeded next, then start() spawns the process, polls until it is healthy and trades a pairing
 * code for the token that get() sends. ChatSocket takes port and token from the daemon object, so
 * it has to be made after start(). A record file, read back line by line, tells a test which
 * requests arrived.
 */
#pragma once
// The brindlex stand-in as a live daemon for the session tests: a configuration it
// accepts, sessions seeded into its database before it starts, its scenario switches
// (re-read on every request), pairing for a real gateway token, the HTTP paths it saw,
// and a small /ws/chat client for real turns.
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "sessions/sessions.h"
#include "support/temp_home.h"

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SeedMessage {
  std::string role;
  std::string content;
  std::string created_at;
};

struct SeedSession {
  std::string id;
  std::vector<SeedMessage> messages;
};

// Leaves the port in addr at zero so that bind() lets the kernel choose a free one, then reads the
// choice back with getsockname(). The socket is closed before returning because the daemon has to
// bind that number itself.
inline std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Owns the child process, its port and its token. The files live under test_home(), so two objects
// made under the same home share configuration, database and record file.
class StandinDaemon {
 public:
  StandinDaemon() : config_(test_home() / ".ostrelai" / "config"), port_(unused_port()) {
    fs::create_directories(config_ / "logs");
    write_text(config_ / "config.toml",
               "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\n\n[agents.ostrel]\nchannels = [\"cli\"]\n"
               "risk_profile = \"ostrel\"\nmodel_provider = \"minimax.ostrel\"\n\n[risk_profiles.ostrel]\n"
               "level = \"full\"\n\n[providers.models.minimax.ostrel]\nuri = \"https://api.example/v1\"\n"
               "model = \"m1\"\napi_key = \"sk-test-123456\"\n");
  }
  // Kills the process group rather than one pid, so helpers the daemon left in its group go too.
  // This relies on start() asking for a new session, which keeps the test runner out of that
  // group. child_ is empty if start() was not called or the spawn failed.
  ~StandinDaemon() {
    if (child_) {
      if (auto pid = child_->id()) core::kill_process_group(*pid, SIGKILL);
    }
  }

  static fs::path binary() { return build_dir() / "runtime" / "brindlex" / "linux" / "brindlex"; }
  const fs::path& config_dir() const { return config_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // The token in it is empty until start() has paired.
  sessions::GatewayEndpoint endpoint() const { return {token_, port_}; }

  // Writes the sessions into the daemon's database; only before start().
  void seed(const std::vector<SeedSession>& seeds) {
    fs::path db_path = config_ / "data" / "sessions" / "sessions.db";
    // sqlite3_open() creates a missing file but not its parent folders, so they have to exist
    // first.
    fs::create_directories(db_path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    // IF NOT EXISTS lets seed() run several times before start(): a later call adds rows, while a
    // repeated session id breaks the primary key and fails the test in exec_bound().
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE IF NOT EXISTS session_metadata (session_id TEXT PRIMARY KEY, session_key TEXT "
                           "NOT NULL, agent_alias TEXT NOT NULL, created_at TEXT NOT NULL, last_activity TEXT NOT NULL, "
                           "message_count INTEGER NOT NULL DEFAULT 0);"
                           "CREATE TABLE IF NOT EXISTS session_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "session_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, created_at TEXT NOT "
                           "NULL, turn_id TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const SeedSession& s : seeds) {
      exec_bound(db, "INSERT INTO session_metadata VALUES (?1, ?1, 'ostrel', '2026-01-01T00:00:00Z', "
                     "'2026-01-01T00:00:00Z', ?2)",
                 {s.id, std::to_string(s.messages.size())});
      for (const SeedMessage& m : s.messages) {
        exec_bound(db, "INSERT INTO session_messages (session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)",
                   {s.id, m.role, m.content, m.created_at});
      }
    }
    sqlite3_close(db);
  }

  // Starts the daemon, waits for /health and pairs.
  void start() {
    core::SpawnSpec spec;
    spec.argv = {binary().string(), "daemon", "--config-dir", config_.string(), "-p", std::to_string(port_),
                 "--host", "127.0.0.1", "--log-level", "warn"};
    // The record path goes in through the environment; http_paths() later reads the same file.
    spec.env = {{"BRINDLEX_CONFIG_DIR", config_.string()}, {"BRINDLEX_STANDIN_RECORD", record_path().string()}};
    spec.in = core::Stdio::null();
    spec.out = core::Stdio::append_to(config_ / "logs" / "brindlex.log");
    spec.err = core::Stdio::same_as_stdout();
    spec.new_session = true;
    // Covers a test process that dies without running the destructor.
    spec.parent_death_signal = SIGKILL;
    auto child = core::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    // Stored before the health check, so that the destructor still kills the child when one of the
    // assertions below returns early.
    child_ = std::move(*child);
    bool healthy = false;
    // Polls for up to 15 seconds. A refused connection while the daemon is still starting counts
    // as not yet healthy, like a status other than 200, and leads to another try after 30 ms.
    for (auto until = std::chrono::steady_clock::now() + 15s; !healthy && std::chrono::steady_clock::now() < until;) {
      core::HttpRequest health;
      health.url = url("/health");
      health.timeout = 1s;
      auto r = core::http_send(health);
      healthy = r && r->status == 200;
      if (!healthy) std::this_thread::sleep_for(30ms);
    }
    // Both output streams of the child go to this log, so a failed start prints what the daemon
    // said.
    ASSERT_TRUE(healthy) << read_text(config_ / "logs" / "brindlex.log");

    // Pairing takes two steps: a second, short-lived run of the same binary prints a fresh code as
    // JSON, then a POST to /pair carries that code in a header and gets the token back. Directory
    // and port must match those of the running daemon.
    core::SpawnSpec code;
    code.argv = {binary().string(), "gateway", "get-paircode", "--config-dir", config_.string(),
                 "--port", std::to_string(port_), "--new", "--json"};
    auto ran = core::run_capture(code, {.timeout = 10s});
    ASSERT_TRUE(ran && ran->status.success());
    auto paircode = core::parse_json(ran->out);
    ASSERT_TRUE(paircode && (*paircode)["pairing_code"].is_string()) << ran->out;
    core::HttpRequest pair;
    pair.method = "POST";
    pair.url = url("/pair");
    pair.headers.push_back({"X-Pairing-Code", (*paircode)["pairing_code"].get<std::string>()});
    auto paired = core::http_send(pair);
    ASSERT_TRUE(paired && paired->status == 200);
    auto body = core::parse_json(paired->body);
    ASSERT_TRUE(body && (*body)["token"].is_string());
    token_ = (*body)["token"].get<std::string>();
  }

  // Scenario switches; the daemon sees the new file at its next request.
  void set_scenario(const core::Json& switches) {
    fs::path file = config_ / "standin-scenario.json";
    write_text(file, switches.dump());
    // Successive writes may fall into one clock tick: give each its own modification time.
    static auto stamp = fs::file_time_type::clock::now();
    stamp += 1s;
    fs::last_write_time(file, stamp);
  }

  // The targets of the HTTP requests the daemon answered, in order.
  std::vector<std::string> http_paths() const {
    std::vector<std::string> out;
    std::ifstream in(record_path());
    std::string line;
    // Lines that do not parse and records of another kind are skipped. If the file does not exist
    // yet, the loop ends at once and the list is empty.
    while (std::getline(in, line)) {
      auto j = core::parse_json(line);
      if (j && j->value("kind", "") == "http") out.push_back(j->value("path", ""));
    }
    return out;
  }

  // The raw answer to a GET with the daemon's token.
  core::HttpResponse get(const std::string& target) const {
    core::HttpRequest request;
    request.url = url(target);
    request.bearer_token = token_;
    auto r = core::http_send(request);
    // A request that fails before any answer arrives gives a default response instead of an error,
    // so a test checks the status to tell them apart.
    return r ? *r : core::HttpResponse{};
  }

  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

 private:
  fs::path record_path() const { return config_.parent_path() / "standin-record.jsonl"; }

  // Binds values by position, counting from 1. SQLITE_TRANSIENT makes SQLite take its own copy of
  // the bytes, and the explicit length keeps text with an embedded NUL whole.
  static void exec_bound(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (std::size_t i = 0; i < values.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                        SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  }

  fs::path config_;
  std::uint16_t port_;
  std::optional<core::Child> child_;
  std::string token_;
};

// One /ws/chat connection of the agent "ostrel" through the handshake.
class ChatSocket {
 public:
  // Blocks through the whole opening exchange: the server speaks first with session_start, then
  // answers connect with connected. Reading in this order leaves no greeting frames behind for
  // until_done(). The session id is encoded because it becomes part of the query string.
  ChatSocket(const StandinDaemon& daemon, const std::string& session_id) {
    namespace beast = boost::beast;
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(daemon.port())));
    std::string token = daemon.token();
    // The stream keeps this callback and runs it on the handshake request, hence the token is
    // captured by value.
    ws_.set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1", "/ws/chat?agent=ostrel&session_id=" + sessions::encode_path_segment(session_id));
    EXPECT_EQ(read().value("type", ""), "session_start");
    send({{"type", "connect"}});
    EXPECT_EQ(read().value("type", ""), "connected");
  }

  void send(const core::Json& frame) { ws_.write(boost::asio::buffer(frame.dump())); }
  void message(const std::string& content) { send({{"type", "message"}, {"content", content}}); }

  // Waits for one complete message. Text that is not JSON comes back as an empty Json value, while
  // a closed connection throws from Beast's read.
  core::Json read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return core::parse_json(boost::beast::buffers_to_string(buffer.data())).value_or(core::Json());
  }

  // Frames up to and including the turn's done (or error).
  std::vector<core::Json> until_done() {
    std::vector<core::Json> frames;
    // "aborted" ends the turn as well. Other frame types are collected and reading goes on, so a
    // call without a turn in progress blocks.
    for (;;) {
      frames.push_back(read());
      std::string type = frames.back().value("type", "");
      if (type == "done" || type == "error" || type == "aborted") return frames;
    }
  }

 private:
  // Must be declared before ws_: the stream is built on this context and has to be destroyed
  // before it.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace ostrel::test
