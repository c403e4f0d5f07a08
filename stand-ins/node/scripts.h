#pragma once
// The scripts the stand-in node knows; each takes the arguments after the script path.
#include <span>
#include <string_view>

namespace node_standin {

int tickets_server_main(std::span<char* const> args);
int monitors_server_main(std::span<char* const> args);
int chrome_cli_main(std::span<char* const> args);
// The browser tools as an MCP server on standard input and output.
int chrome_mcp_server();

}  // namespace node_standin
