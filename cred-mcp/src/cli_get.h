#pragma once
// The lookup mode: `ostrel-cred-mcp --get --host H [--username U]` prints one JSON line
// and exits 0 (found), 1 (not found) or 2 (error). The secret goes to standard output only.
#include "mcp_server.h"

namespace ostrel::cred_mcp {

int cli_get(const Args& args);

}  // namespace ostrel::cred_mcp
