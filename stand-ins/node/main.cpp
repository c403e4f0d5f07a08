/*
 * Picks a server by the end of the script path in argv[1] and returns that server's exit code as
 * its own.
 */
#include <cstdio>
#include <span>
#include <string_view>

#include "scripts.h"

namespace {

struct Script {
  std::string_view suffix;
  int (*run)(std::span<char* const>);
};

// Matched on the end of the script's path so the installed layout can move.
constexpr Script kScripts[] = {
    {"ostrel-tickets/mcp-server.js", &node_standin::tickets_server_main},
    {"ostrel-monitors/mcp-server.js", &node_standin::monitors_server_main},
    {"src/cli.js", &node_standin::chrome_cli_main},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "node stand-in: no script given\n");
    return 1;
  }
  const std::string_view script = argv[1];
  for (const auto& known : kScripts) {
    // Skips the program name and the script path; with argc 2 the span is empty, and the server
    // itself decides what it misses.
    if (script.ends_with(known.suffix)) return known.run(std::span<char* const>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "node stand-in: unknown script %s\n", argv[1]);
  return 1;
}
