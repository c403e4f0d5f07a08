#pragma once
// A small fork/exec for the daemon's own children (MCP servers, test grandchildren).
// Children stay in the daemon's process group unless `new_session` asks otherwise.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brindlex {

struct SpawnSpec {
  std::string program;            // absolute path
  std::vector<std::string> args;  // without argv[0]
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value"
  bool pipes = false;            // stdin and stdout as pipes; stderr is inherited
  bool new_session = false;      // setsid(): only the escape scenario uses it
};

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // our write end, close-on-exec
  int stdout_fd = -1;  // our read end, close-on-exec
};

std::expected<Spawned, std::string> spawn_child(const SpawnSpec& spec);

}  // namespace brindlex
