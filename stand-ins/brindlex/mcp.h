#pragma once
// MCP servers named in [[mcp.servers]]: started over stdio inside the daemon's process
// group, spoken to with line-delimited JSON-RPC, calls serialised per server.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brindlex {

struct McpResult {
  bool error = false;
  std::string output;  // already prefixed with "Error: " when error
};

struct McpServerView {
  std::string name;
  std::string state;  // starting | ready | failed | timeout | down
  std::vector<std::string> tools;
  std::vector<nlohmann::json> definitions;  // as tools/list gave them, one per tool
};

class McpManager {
 public:
  McpManager(boost::asio::io_context& io, std::filesystem::path config_dir, std::chrono::milliseconds call_timeout);
  ~McpManager();

  // Spawns every stdio server of the effective configuration and starts its handshake.
  void start(const nlohmann::json& config);
  bool settled() const;
  // After the start-up budget: servers still in their handshake are left out.
  void give_up_waiting();
  std::vector<McpServerView> view() const;
  std::size_t total() const { return servers_.size(); }
  std::size_t ready_count() const;

  // `done` is always called exactly once, on the io thread.
  void call(const std::string& server, const std::string& tool, const nlohmann::json& arguments,
            std::function<void(McpResult)> done);

  // Closes every stdin, waits 1 s, SIGTERM, waits 1 s, SIGKILL, reaps.
  boost::asio::awaitable<void> stop();

  struct Server;

 private:
  boost::asio::io_context& io_;
  std::filesystem::path config_dir_;
  std::chrono::milliseconds call_timeout_;
  std::map<std::string, std::shared_ptr<Server>> servers_;
};

}  // namespace brindlex
