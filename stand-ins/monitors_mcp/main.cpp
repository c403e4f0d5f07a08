// The stand-in monitors MCP server on its own:
//   monitors_mcp_standin [monitors.db]   (else OSTRELAI_MONITORS_DB)
#include <cstdlib>
#include <iostream>
#include <string>

#include "server.h"

int main(int argc, char** argv) {
  std::string path =
      argc > 1 ? argv[1] : (std::getenv("OSTRELAI_MONITORS_DB") ? std::getenv("OSTRELAI_MONITORS_DB") : "");
  if (path.empty()) {
    std::cerr << "monitors_mcp_standin: no database path\n";
    return 2;
  }
  return monitors_mcp_serve(path);
}
