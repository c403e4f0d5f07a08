// A line-JSON MCP server for the stand-in's tests. Options:
//   --report <file>  write {pid, pgid, env, fds} there at start
//   --silent         never answer (start-up budget tests)
//   --stubborn       ignore SIGTERM and end of input
//   --hostile        a line nested 10^6 deep before the initialize answer, then 17 MiB
//                    without a line feed instead of the tools/list answer
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

extern char** environ;

using Json = nlohmann::json;

// Answers one request per line until its input ends. Unknown options are ignored, and so is
// --report without a value.
int main(int argc, char** argv) {
  std::string report;
  bool silent = false;
  bool stubborn = false;
  bool hostile = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--report" && i + 1 < argc)
      report = argv[++i];
    else if (a == "--silent")
      silent = true;
    else if (a == "--stubborn")
      stubborn = true;
    else if (a == "--hostile")
      hostile = true;
  }
  // Set before the report is written, so whoever reads the pid there finds a process that already
  // ignores SIGTERM.
  if (stubborn) ::signal(SIGTERM, SIG_IGN);
  if (!report.empty()) {
    Json env = Json::object();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    Json fds = Json::array();
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* ent = ::readdir(d)) {
        std::string n = ent->d_name;
        // Leaves out the descriptor that opendir itself uses, which would otherwise look like one
        // inherited from the parent.
        if (n != "." && n != ".." && std::to_string(::dirfd(d)) != n) fds.push_back(std::stoi(n));
      }
      ::closedir(d);
    }
    std::ofstream(report) << Json{{"pid", ::getpid()}, {"pgid", ::getpgrp()}, {"env", env}, {"fds", fds}}.dump();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Keeps reading without answering, so a silent server still ends with its input.
    if (silent) continue;
    Json msg = Json::parse(line, nullptr, false);
    // Invalid JSON parses to a discarded value, which is not an object. Messages without an id are
    // notifications and get no answer.
    if (!msg.is_object() || !msg.contains("id")) continue;
    std::string method = msg.value("method", "");
    Json answer = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (hostile && method == "initialize") {
      // The brackets balance, so this is valid JSON and only its depth is extreme. The proper
      // answer follows on the next line.
      std::cout << std::string(1'000'000, '[') << std::string(1'000'000, ']') << "\n" << std::flush;
    }
    if (hostile && method == "tools/list") {
      // 17 * 2^20 = 17825792 bytes; continue then skips the answer and its line feed.
      std::cout << std::string(17u << 20, 'x') << std::flush;
      continue;
    }
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2024-11-05"},
                          {"capabilities", {{"tools", Json::object()}}},
                          {"serverInfo", {{"name", "fake"}, {"version", "1.0.0"}}}};
    } else if (method == "tools/list") {
      Json tools = Json::array();
      for (const char* n : {"navigate", "click", "echo", "fail", "wait", "json"})
        tools.push_back({{"name", n}, {"inputSchema", {{"type", "object"}}}});
      answer["result"] = {{"tools", tools}};
    } else if (method == "tools/call") {
      std::string tool = msg["params"].value("name", "");
      Json args = msg["params"].value("arguments", Json::object());
      if (tool == "wait") std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
      // A failing tool is still a normal result with isError set. The error member is kept for
      // unknown methods.
      bool error = tool == "fail";
      // With {"a":1}, json returns {"a":1} and echo returns echo {"a":1}.
      std::string text = tool == "json" ? args.dump() : tool + " " + args.dump();
      answer["result"] = {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", error}};
    } else {
      answer["error"] = {{"code", -32601}, {"message", "no such method"}};
    }
    std::cout << answer.dump() << "\n" << std::flush;
  }
  // Reached at the end of input; from here only a signal that cannot be ignored ends the process.
  if (stubborn) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 0;
}
