#pragma once
// The monitors MCP server loop on stdin/stdout over the database at `path`; the exit code.
#include <string>

int monitors_mcp_serve(const std::string& path);
