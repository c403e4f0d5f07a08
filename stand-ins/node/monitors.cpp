// The monitors tool server, as the daemon starts it:
//   node .../ostrel-monitors/mcp-server.js --db D/superagent/monitors.db --version 2.0.3
// The same server as monitors_mcp_standin.
#include <cstdio>
#include <string>

#include "scripts.h"
#include "server.h"

namespace node_standin {

int monitors_server_main(std::span<char* const> args) {
  std::string db;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (std::string_view(args[i]) == "--db") db = args[i + 1];
  }
  if (db.empty()) {
    std::fprintf(stderr, "monitors server: --db is required\n");
    return 2;
  }
  return monitors_mcp_serve(db);
}

}  // namespace node_standin
