/*
 * Runs MCP servers as child processes and speaks JSON-RPC with them over stdin and stdout, one
 * object per line. start() spawns the usable entries, and the handshake moves each from starting
 * to ready or failed. A request leaves a handler in pending under its id, and the read loop passes
 * the matching answer to it. Tool calls queue per server; pump() sends the next one once the
 * previous has ended by answer, timeout or loss of the server. Nothing is locked, so all of it
 * must run on the one io thread.
 */
#include "mcp.h"

#include "common.h"
#include "core/json.h"
#include "scenario.h"
#include "spawn.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>

extern char** environ;

namespace brindlex {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Descriptor = asio::posix::stream_descriptor;

// Coroutines, answer handlers and timers hold shared_ptr copies, so a server lives until its last
// outstanding work ends. It must be created through make_shared before send(), handshake() or
// pump() run, because they call shared_from_this().
struct McpManager::Server : std::enable_shared_from_this<McpManager::Server> {
  struct Call {
    std::string tool;
    Json arguments;
    std::function<void(McpResult)> done;
  };

  Server(asio::io_context& io, std::string n) : name(std::move(n)), in(io), out(io) {}

  std::string name;
  std::string command;
  std::vector<std::string> args;
  pid_t pid = -1;
  bool reaped = false;
  Descriptor in;
  Descriptor out;
  std::string state = "starting";
  std::vector<std::string> tools;
  std::vector<Json> definitions;
  std::int64_t next_id = 1;
  // Handlers by request id. An entry leaves the map when its answer arrives, its timer fires or
  // the server goes down, so an answer that comes after a timeout finds nothing and is dropped.
  std::map<std::int64_t, std::function<void(const Json&)>> pending;
  std::deque<std::string> write_queue;
  bool writing = false;
  // Set while a tools/call is outstanding. It is separate from writing, which covers only the time
  // that bytes are on their way to the child.
  bool busy = false;
  std::deque<Call> calls;
  std::chrono::milliseconds call_timeout{960000};

  void send(const Json& message) {
    record({{"kind", "mcp-in"}, {"server", name}, {"message", message}});
    write_queue.push_back(ostrel::core::to_compact(message) + "\n");
    // One write loop at a time, since two overlapping async_write operations on a descriptor may
    // mix their bytes. A second message sent while the first is in flight only joins the queue,
    // and the running loop picks it up.
    if (writing) return;
    writing = true;
    asio::co_spawn(in.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Server> self) {
    while (!self->write_queue.empty()) {
      // asio::buffer only points at the text, so the line moves into the coroutine frame, where it
      // stays alive until the write completes.
      std::string line = std::move(self->write_queue.front());
      self->write_queue.pop_front();
      boost::system::error_code ec;
      co_await asio::async_write(self->in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The requests behind the dropped lines are not answered here. Their handlers run when the
        // read loop ends and calls went_down(), or, for tool calls, their timer ends them first.
        self->write_queue.clear();
        break;
      }
    }
    self->writing = false;
  }

  std::int64_t request(const std::string& method, Json params, std::function<void(const Json&)> on_answer) {
    std::int64_t id = next_id++;
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params leaves the member out of the message altogether, as the tools/list request
    // does.
    if (!params.is_null()) msg["params"] = std::move(params);
    pending[id] = std::move(on_answer);
    send(msg);
    return id;
  }

  static constexpr std::size_t kMaxLine = 16u << 20;

  static asio::awaitable<void> read_loop(std::shared_ptr<Server> self) {
    std::string buffer;
    while (true) {
      boost::system::error_code ec;
      // A line longer than any answer could be ends the server instead of the memory.
      std::size_t n = co_await asio::async_read_until(self->out, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                      asio::redirect_error(asio::use_awaitable, ec));
      // async_read_until reports not_found when the buffer has reached its maximum size without a
      // newline in it.
      if (ec == asio::error::not_found) {
        log_warn(fmt::format("mcp {}: a line over {} MiB; the server is given up", self->name, kMaxLine >> 20));
        break;
      }
      if (ec) break;
      // n counts the bytes up to and including the newline, and the buffer may already hold part
      // of the next line. With "{}" newline "{" in it, n is 3, the line is "{}" and "{" stays for
      // the next round.
      std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      auto message = parse_outside_json(line);
      if (!message || !message->is_object()) {
        log_warn(fmt::format("mcp {}: dropped a line that is not a JSON object", self->name));
        continue;
      }
      record({{"kind", "mcp-out"}, {"server", self->name}, {"message", *message}});
      auto id = message->find("id");
      // Only a message with an integer id and no method counts as an answer. Notifications and the
      // server's own requests are recorded above and then passed over without a reply.
      if (id == message->end() || !id->is_number_integer() || message->contains("method")) continue;
      auto it = self->pending.find(id->get<std::int64_t>());
      if (it == self->pending.end()) continue;
      // The handler is taken out of the map before it runs because it may call request() or
      // pump(), which change pending.
      auto handler = std::move(it->second);
      self->pending.erase(it);
      handler(*message);
    }
    self->went_down();
  }

  void went_down() {
    if (state == "ready" || state == "starting") {
      log_warn(fmt::format("mcp server '{}' exited or closed its output; marked down", name));
    }
    // The state must change before the handlers run: a tool call's handler calls pump(), which
    // then sees that the server is not ready and fails the queued calls instead of sending them.
    // Only a server lost during its handshake becomes failed; from ready, timeout or failed it
    // becomes down.
    state = state == "starting" ? "failed" : "down";
    auto waiting = std::move(pending);
    pending.clear();
    Json gone = {{"error", {{"code", -32000}, {"message", fmt::format("MCP server '{}' is not running", name)}}}};
    for (auto& [id, handler] : waiting) handler(gone);
  }

  void handshake() {
    auto self = shared_from_this();
    Json init = {{"protocolVersion", "2024-11-05"},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "brindlex"}, {"version", std::string(kVersion)}}}};
    request("initialize", init, [self](const Json& answer) {
      // give_up_waiting() or went_down() may have ended the handshake in the meantime, and a late
      // answer must not bring the server back.
      if (self->state != "starting") return;
      if (!answer.contains("result")) {
        self->state = "failed";
        log_warn(fmt::format("mcp server '{}' refused initialize", self->name));
        return;
      }
      self->send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
      self->request("tools/list", nullptr, [self](const Json& list) {
        if (self->state != "starting") return;
        const Json* tools = nullptr;
        if (auto r = list.find("result"); r != list.end() && r->is_object()) {
          if (auto t = r->find("tools"); t != r->end() && t->is_array()) tools = &*t;
        }
        if (tools == nullptr) {
          self->state = "failed";
          log_warn(fmt::format("mcp server '{}' gave no tools/list answer", self->name));
          return;
        }
        for (const Json& tool : *tools) {
          // Names and definitions are added in pairs, so both vectors match by index. Entries
          // without a string name are skipped, and an empty list still makes the server ready.
          if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
            self->tools.push_back(tool["name"].get<std::string>());
            self->definitions.push_back(tool);
          }
        }
        self->state = "ready";
        log_info(fmt::format("mcp server '{}' ready with {} tools", self->name, self->tools.size()));
      });
    });
  }

  // Takes at most one call off the queue and holds busy until it ends, so calls reach the server
  // one by one in the order they were queued. When the server is not ready, the whole queue is
  // answered with errors at once.
  void pump() {
    if (busy || calls.empty()) return;
    if (state != "ready") {
      while (!calls.empty()) {
        auto call = std::move(calls.front());
        calls.pop_front();
        call.done({true, fmt::format("Error: MCP server '{}' is not running", name)});
      }
      return;
    }
    busy = true;
    auto call = std::make_shared<Call>(std::move(calls.front()));
    calls.pop_front();
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(in.get_executor());
    // Shared by the answer handler and the timer: whichever runs first sets it, and the other
    // returns. Cancelling the timer is not enough, because its handler may already be queued with
    // a success code.
    auto finished = std::make_shared<bool>(false);
    std::int64_t id = request("tools/call", {{"name", call->tool}, {"arguments", call->arguments}},
                              [self, call, timer, finished](const Json& answer) {
                                if (*finished) return;
                                *finished = true;
                                timer->cancel();
                                // busy is cleared before done runs and pump() follows it, so a
                                // call that done adds can be sent right away. The pump() posted
                                // for that call then finds the server busy or the queue empty and
                                // returns.
                                self->busy = false;
                                call->done(result_of(answer));
                                self->pump();
                              });
    timer->expires_after(call_timeout);
    timer->async_wait([self, call, finished, id](boost::system::error_code ec) {
      if (ec || *finished) return;
      *finished = true;
      self->pending.erase(id);
      self->busy = false;
      call->done({true, fmt::format("Error: MCP call to {} timed out", self->name)});
      self->pump();
    });
  }

  static McpResult result_of(const Json& answer) {
    if (auto e = answer.find("error"); e != answer.end()) {
      std::string message =
          e->is_object() && (*e)["message"].is_string() ? (*e)["message"].get<std::string>() : e->dump();
      return {true, "Error: " + message};
    }
    const Json& result = answer.contains("result") ? answer["result"] : Json();
    std::vector<std::string> texts;
    if (result.is_object() && result.contains("content") && result["content"].is_array()) {
      for (const Json& c : result["content"]) {
        if (c.is_object() && c.contains("text") && c["text"].is_string()) texts.push_back(c["text"].get<std::string>());
      }
    }
    // Items without text are left out. Texts "a" and "b" become two lines, and with isError set
    // the output is "Error: a" followed by "b", the same prefix a JSON-RPC error gets.
    std::string text = join(texts, "\n");
    bool is_error = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                    result["isError"].get<bool>();
    return {is_error, is_error ? "Error: " + text : text};
  }

  bool try_reap() {
    if (reaped || pid <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as reaped. Once reaped is
    // set the pid is neither waited for nor signalled again, as the system may give it to another
    // process.
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }
};

namespace {

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Mailbox secrets are for the daemon's channels only; recording is the daemon's own.
    if (kv.starts_with("BRINDLEX_channels__") || kv.starts_with("BRINDLEX_STANDIN_RECORD=")) continue;
    env.emplace_back(kv);
  }
  return env;
}

}  // namespace

McpManager::McpManager(asio::io_context& io, std::filesystem::path config_dir, std::chrono::milliseconds call_timeout)
    : io_(io), config_dir_(std::move(config_dir)), call_timeout_(call_timeout) {}

McpManager::~McpManager() = default;

void McpManager::start(const Json& config) {
  const Json* mcp = config.contains("mcp") ? &config["mcp"] : nullptr;
  if (mcp == nullptr || !mcp->is_object()) return;
  if (mcp->contains("enabled") && (*mcp)["enabled"].is_boolean() && !(*mcp)["enabled"].get<bool>()) return;
  if (scenario().is("mcp.start", "off")) return;
  if (!mcp->contains("servers") || !(*mcp)["servers"].is_array()) return;

  std::map<std::string, Json> entries;  // the last entry of a name wins
  std::vector<std::string> order;
  for (const Json& entry : (*mcp)["servers"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    std::string name = entry["name"].get<std::string>();
    // A repeated name keeps its first place but takes its last content: with a, b, a the order is
    // a, b, and a is started from the third entry.
    if (!entries.contains(name)) order.push_back(name);
    entries[name] = entry;
  }
  std::vector<std::string> env = child_environment();
  for (const std::string& name : order) {
    const Json& entry = entries[name];
    std::string transport = entry.value("transport", "stdio");
    if (transport != "stdio") {
      log_warn(fmt::format("mcp server '{}': transport '{}' is not supported; skipped", name, transport));
      continue;
    }
    std::string command =
        entry.contains("command") && entry["command"].is_string() ? entry["command"].get<std::string>() : "";
    // The empty test comes first because front() on an empty string is undefined.
    if (command.empty() || command.front() != '/' || ::access(command.c_str(), X_OK) != 0) {
      log_warn(fmt::format("mcp server '{}': command {} is not an absolute executable; skipped", name, command));
      continue;
    }
    auto server = std::make_shared<Server>(io_, name);
    server->command = command;
    server->call_timeout = call_timeout_;
    if (entry.contains("args") && entry["args"].is_array()) {
      for (const Json& a : entry["args"]) {
        if (a.is_string()) server->args.push_back(a.get<std::string>());
      }
    }
    SpawnSpec spec{command, server->args, config_dir_, env, true, false};
    auto spawned = spawn_child(spec);
    if (!spawned) {
      log_warn(fmt::format("mcp server '{}': {}", name, spawned.error()));
      continue;
    }
    server->pid = spawned->pid;
    // From here the descriptors own both pipe ends and close them, so the raw numbers must not be
    // closed elsewhere.
    server->in.assign(spawned->stdin_fd);
    server->out.assign(spawned->stdout_fd);
    Json args = server->args;
    record({{"kind", "mcp-spawn"},
            {"name", name},
            {"command", command},
            {"args", args},
            {"child_pid", static_cast<long long>(server->pid)},
            {"pgid", static_cast<long long>(::getpgid(server->pid))}});
    // Skipped entries and failed spawns never get here, so settled() does not wait for them, and
    // with no server at all it is true at once.
    servers_[name] = server;
    asio::co_spawn(io_, Server::read_loop(server), asio::detached);
    server->handshake();
  }
}

bool McpManager::settled() const {
  for (const auto& [n, s] : servers_) {
    if (s->state == "starting") return false;
  }
  return true;
}

void McpManager::give_up_waiting() {
  for (auto& [n, s] : servers_) {
    if (s->state == "starting") {
      // The process keeps running and is still read from until stop(). The changed state is what
      // makes its late handshake answers count for nothing.
      s->state = "timeout";
      log_warn(fmt::format("mcp server '{}' did not answer tools/list in time; its tools are left out", n));
    }
  }
}

std::vector<McpServerView> McpManager::view() const {
  std::vector<McpServerView> out;
  for (const auto& [n, s] : servers_) {
    bool ready = s->state == "ready";
    out.push_back(
        {n, s->state, ready ? s->tools : std::vector<std::string>{}, ready ? s->definitions : std::vector<Json>{}});
  }
  return out;
}

std::size_t McpManager::ready_count() const {
  std::size_t n = 0;
  for (const auto& [name, s] : servers_) n += s->state == "ready" ? 1 : 0;
  return n;
}

void McpManager::call(const std::string& server, const std::string& tool, const Json& arguments,
                      std::function<void(McpResult)> done) {
  auto it = servers_.find(server);
  if (it == servers_.end() || it->second->state != "ready") {
    // Posted rather than called directly, so done never runs before call() has returned.
    asio::post(io_, [done, server]() { done({true, fmt::format("Error: MCP server '{}' is not running", server)}); });
    return;
  }
  it->second->calls.push_back({tool, arguments, std::move(done)});
  // If the server goes down between the push and this pump(), the call is still answered, with the
  // not-running error.
  asio::post(io_, [s = it->second]() { s->pump(); });
}

asio::awaitable<void> McpManager::stop() {
  if (servers_.empty()) co_return;
  for (auto& [n, s] : servers_) {
    boost::system::error_code ec;
    // End of input is the first request to exit. The outputs stay open meanwhile, so the read
    // loops go on draining what the children write while they finish.
    s->in.close(ec);
  }
  asio::steady_timer timer(io_);
  auto wait_all = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      bool all = true;
      // try_reap() stands left of the && so that each child is polled in every round; the other
      // way round, the first one still running would hide the rest.
      for (auto& [n, s] : servers_) all = s->try_reap() && all;
      if (all) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(std::chrono::milliseconds(20));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  if (!co_await wait_all(std::chrono::seconds(1))) {
    for (auto& [n, s] : servers_) {
      if (!s->reaped) ::kill(s->pid, SIGTERM);
    }
    if (!co_await wait_all(std::chrono::seconds(1))) {
      for (auto& [n, s] : servers_) {
        if (!s->reaped) {
          ::kill(s->pid, SIGKILL);
          ::waitpid(s->pid, nullptr, 0);
          s->reaped = true;
        }
      }
    }
  }
  for (auto& [n, s] : servers_) {
    boost::system::error_code ec;
    // Ends a read loop that is still waiting, for instance because a grandchild holds the pipe
    // open.
    s->out.close(ec);
  }
}

}  // namespace brindlex
