#pragma once
// What a model is offered in a turn: the built-in tools and the tools of the agent's MCP
// servers (named <server>__<tool>), as OpenAI function definitions; and the checks a
// model's call must pass before it runs.
#include "gateway.h"

#include <map>
#include <optional>
#include <string>

namespace brindlex {

struct ToolCatalog {
  Json openai = Json::array();          // the request's "tools"
  std::map<std::string, Json> schemas;  // name → JSON schema of its arguments
};

ToolCatalog tool_catalog(const Gateway& g, const std::string& agent);

// The arguments as an object, or the error text the model gets back.
std::expected<Json, std::string> check_tool_arguments(const ToolCatalog& catalog, const std::string& name,
                                                      const std::string& arguments);

// A tool's output as it may be shown and stored: in a JSON output every string under a
// key such as "secret" or "password" becomes "[redacted]". Only the model's request in
// the same turn sees the original (a credential is for one use).
std::string redact_secrets(const std::string& output);

// Runs `command` with /bin/sh in `cwd` on the model pool (its own process group, no
// input, at most `limit`); stdout and stderr together, capped, then "[exit status N]"
// when it failed. Setting `cancelled` kills it.
Task<std::string> run_shell_command(Gateway& g, std::filesystem::path cwd, std::string command,
                                    std::shared_ptr<std::atomic<bool>> cancelled, std::chrono::seconds limit);

}  // namespace brindlex
