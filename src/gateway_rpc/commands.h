#pragma once
// The page's commands of the daemon's RPC channel and of the daemon's features that are
// not offered yet (their arguments are checked, then refused). Each entry is typed
// (shell/command.h); its row in the dispatcher names its fields and where it runs.
// Argument records of unusual shape have readers below, so the rows read them like any
// other field.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::gateway_rpc {

class GatewayClient;

// The argument records of two of the refused commands.
struct ModelDesc {
  std::string id;
  std::string name;
  bool reasoning = false;
  std::vector<std::string> input;
  std::int64_t context_window = 0;
  std::int64_t max_tokens = 0;
};

struct WecomAccount {
  std::string account_id;
  std::string name;
  std::string bot_id;
  std::string secret;
  std::optional<std::string> bound_bot_id;
  std::optional<std::string> bound_agent_id;
};

}  // namespace ostrel::gateway_rpc

namespace ostrel::shell {

// `models` of configure_ai_provider: a list of ModelDesc records.
template <>
struct ArgReader<std::vector<gateway_rpc::ModelDesc>> {
  static std::expected<std::vector<gateway_rpc::ModelDesc>, std::string> read(const Json& v);
};
// `accounts` of save_wecom_accounts.
template <>
struct ArgReader<std::vector<gateway_rpc::WecomAccount>> {
  static std::expected<std::vector<gateway_rpc::WecomAccount>, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

namespace ostrel::gateway_rpc {

// The daemon's RPC handle, registered once as managed state of the application.
void manage_rpc_client(shell::Builder& builder);
// The application's client, else one process-wide client (before the application exists
// and in tests).
std::shared_ptr<GatewayClient> gateway_client(const shell::Invocation& inv);

shell::Outcome cmd_connect_gateway(std::optional<std::string> url, std::optional<std::string> token,
                                   std::optional<std::uint64_t> startup_wait_secs);
shell::Outcome cmd_disconnect_gateway(const shell::Invocation& inv);
shell::Outcome cmd_gateway_rpc(const shell::Invocation& inv, std::string method, core::Json params);
shell::Outcome cmd_get_wecom_status(const shell::Invocation& inv);

shell::Outcome cmd_has_ai_provider();
shell::Outcome cmd_configure_ai_provider(std::string provider, std::string api_key, std::optional<std::string> base_url,
                                         std::optional<std::string> api_type, std::optional<bool> auth_header,
                                         std::optional<std::vector<ModelDesc>> models,
                                         std::optional<std::string> default_model);
shell::Outcome cmd_write_harrowen_agent_skill(std::string agent_id, std::string skill_name, std::string content);
shell::Outcome cmd_write_harrowen_agent_file(std::string agent_id, std::string file_type, std::string content);
shell::Outcome cmd_read_harrowen_agent_file(std::string agent_id, std::string file_type);
shell::Outcome cmd_save_wecom_accounts(std::vector<WecomAccount> accounts);
shell::Outcome cmd_get_harrowen_token();

}  // namespace ostrel::gateway_rpc
