#pragma once
// The six credential tools: their catalogue, the dispatch of "tools/call", the shared
// argument readers and the two result shapes. A tool never fails at the JSON-RPC level.
#include "core/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::cred_mcp {

using core::Json;

// The definitions "tools/list" answers, in catalogue order.
Json tool_definitions();
// One "tools/call": its params → a tool result.
Json call_tool(const Json& params);

// {"content":[{"text":<compact value>,"type":"text"}]}
Json tool_text_result(const Json& value);
// The same with "isError": true and the text {"error": message}.
Json tool_error_result(std::string_view message);
// The same with "isError": true and a whole result object as the text.
Json tool_json_error_result(const Json& value);

using ArgResult = std::expected<std::string, std::string>;
ArgResult read_string_arg(const Json& args, std::string_view name);
ArgResult read_host_arg(const Json& args);
std::expected<std::optional<std::string>, std::string> read_optional_username_arg(const Json& args);
ArgResult read_username_arg(const Json& args);

Json tool_credential_has(const Json& args);
Json tool_credential_get(const Json& args);
Json tool_credential_set(const Json& args);
Json tool_credential_list();
Json tool_credential_delete(const Json& args);

}  // namespace ostrel::cred_mcp
