#include "model_tools.h"

#include "core/json.h"
#include "core/text.h"
#include "scenario.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace brindlex {

namespace {

Json object_schema(Json properties, Json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

Json function(const std::string& name, const std::string& description, Json parameters) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

const Json& builtin_tools() {
  static const Json tools = Json::array({
      function("shell", "Run a shell command in the agent's workspace. Risky commands need the owner's approval.",
               object_schema({{"command", {{"type", "string"}, {"description", "the command line for /bin/sh -c"}}}},
                             {"command"})),
      function("file_read", "Read a text file inside the agent's workspace (or the ticket's work folder).",
               object_schema({{"path", {{"type", "string"}}}}, {"path"})),
      function("file_write",
               "Write a text file inside the agent's workspace (or the ticket's work folder); folders are created.",
               object_schema({{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}, {"path", "content"})),
      function(
          "ask_user",
          "Ask the owner a question, optionally with choices; the turn ends and the answer comes as the next message.",
          object_schema(
              {{"question", {{"type", "string"}}}, {"choices", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
              {"question"})),
      function("send_message_to_peer",
               "Send a message to another agent of this gateway; it works on it in its own session.",
               object_schema({{"peer", {{"type", "string"}, {"description", "the other agent's alias"}}},
                              {"message", {{"type", "string"}}}},
                             {"peer", "message"})),
      function("canvas", "Show content on a canvas the owner can open.",
               object_schema({{"canvas_id", {{"type", "string"}, {"description", "1-64 of A-Z a-z 0-9 _ -"}}},
                              {"content_type", {{"type", "string"}, {"enum", {"html", "svg", "markdown", "text"}}}},
                              {"content", {{"type", "string"}}}},
                             {"canvas_id", "content"})),
  });
  return tools;
}

}  // namespace

ToolCatalog tool_catalog(const Gateway& g, const std::string& agent) {
  ToolCatalog c;
  for (const Json& t : builtin_tools()) {
    c.openai.push_back(t);
    c.schemas[t["function"]["name"].get<std::string>()] = t["function"]["parameters"];
  }
  if (scenario().is("tools.hide-mcp", "true")) return c;
  std::set<std::string> servers = g.agent_mcp_servers(agent);
  for (const McpServerView& v : g.mcp->view()) {
    if (!servers.contains(v.name) || v.state != "ready") continue;
    for (const Json& def : v.definitions) {
      std::string name = v.name + "__" + def["name"].get<std::string>();
      Json schema =
          def.contains("inputSchema") && def["inputSchema"].is_object() ? def["inputSchema"] : Json{{"type", "object"}};
      std::string description =
          def.contains("description") && def["description"].is_string() ? def["description"].get<std::string>() : "";
      c.openai.push_back(function(name, description, schema));
      c.schemas[name] = schema;
    }
  }
  return c;
}

std::expected<Json, std::string> check_tool_arguments(const ToolCatalog& catalog, const std::string& name,
                                                      const std::string& arguments) {
  auto schema = catalog.schemas.find(name);
  if (schema == catalog.schemas.end()) return std::unexpected(fmt::format("Error: unknown tool '{}'", name));
  Json args = Json::object();
  if (!ostrel::core::trim(arguments).empty()) {
    auto parsed = parse_outside_json(arguments);
    if (!parsed || !parsed->is_object()) {
      return std::unexpected(
          fmt::format("Error: the arguments of {} are not a JSON object: {}", name, arguments.substr(0, 200)));
    }
    args = std::move(*parsed);
  }
  if (auto req = schema->second.find("required"); req != schema->second.end() && req->is_array()) {
    for (const Json& member : *req) {
      if (member.is_string() && !args.contains(member.get<std::string>())) {
        return std::unexpected(fmt::format("Error: {} needs the argument '{}'", name, member.get<std::string>()));
      }
    }
  }
  if (auto props = schema->second.find("properties"); props != schema->second.end() && props->is_object()) {
    for (const auto& [key, spec] : props->items()) {
      if (!args.contains(key) || !spec.is_object() || !spec.contains("type")) continue;
      if (spec["type"] == "string" && !args[key].is_string()) {
        return std::unexpected(fmt::format("Error: the argument '{}' of {} must be a string", key, name));
      }
    }
  }
  return args;
}

namespace {

bool secret_key(const std::string& key) {
  std::string k = ostrel::core::ascii_lower(key);
  for (const char* word : {"secret", "password", "passwd", "api_key", "apikey", "token", "otp", "auth_code"}) {
    if (k == word || k.ends_with(std::string("_") + word)) return true;
  }
  return false;
}

bool redact(Json& v) {
  bool changed = false;
  if (v.is_object()) {
    for (auto& [key, value] : v.items()) {
      if (value.is_string() && secret_key(key) && !value.get_ref<const std::string&>().empty()) {
        value = "[redacted]";
        changed = true;
      } else {
        changed = redact(value) || changed;
      }
    }
  } else if (v.is_array()) {
    for (Json& e : v) changed = redact(e) || changed;
  }
  return changed;
}

}  // namespace

std::string redact_secrets(const std::string& output) {
  auto doc = parse_outside_json(output);
  if (!doc || (!doc->is_object() && !doc->is_array())) return output;
  return redact(*doc) ? ostrel::core::to_compact(*doc) : output;
}

namespace {

std::string run_blocking(const std::filesystem::path& cwd, const std::string& command,
                         const std::shared_ptr<std::atomic<bool>>& cancelled,
                         const std::shared_ptr<std::atomic<bool>>& stop, std::chrono::seconds limit) {
  constexpr std::size_t kCap = 32u << 10;
  std::vector<std::string> env_s;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // The daemon's own settings and channel secrets stay with the daemon.
    if (kv.starts_with("BRINDLEX_")) continue;
    env_s.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "Error: cannot start the command";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ::execve("/bin/sh", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return "Error: cannot start the command";
  }
  ::setpgid(pid, pid);
  std::string out;
  bool truncated = false;
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cancelled->load() || stop->load() || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (out.size() < kCap)
      out.append(buf, static_cast<std::size_t>(n));
    else
      truncated = true;
  }
  ::close(pipe_fds[0]);
  // Whatever it left behind in its group goes too, signalled before the shell is reaped:
  // until then the group's number cannot have passed to another program.
  siginfo_t exited{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out.size() > kCap) {
    out.resize(kCap);
    truncated = true;
  }
  if (truncated) out += "\n[output truncated]";
  if (killed) return out + fmt::format("\n[killed: the command ran past {} s or the turn ended]", limit.count());
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) out += fmt::format("\n[exit status {}]", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) out += fmt::format("\n[killed by signal {}]", WTERMSIG(status));
  return out;
}

}  // namespace

Task<std::string> run_shell_command(Gateway& g, std::filesystem::path cwd, std::string command,
                                    std::shared_ptr<std::atomic<bool>> cancelled, std::chrono::seconds limit) {
  auto result = std::make_shared<std::optional<std::string>>();
  auto timer = std::make_shared<asio::steady_timer>(g.io, std::chrono::hours(24 * 365));
  // The timer goes back to the io thread with the result, so it is never destroyed here.
  asio::post(*g.model_pool, [&io = g.io, cwd, command, cancelled, stop = g.model_stop, limit, result, timer]() mutable {
    std::string out = run_blocking(cwd, command, cancelled, stop, limit);
    asio::post(io, [result, timer = std::move(timer), out = std::move(out)]() {
      *result = out;
      timer->cancel();
    });
  });
  while (!*result) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return **result;
}

}  // namespace brindlex
