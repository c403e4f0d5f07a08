#pragma once
// The page's commands of the desktop services around the daemon: the companion settings
// files, support fixes, the RPC channel, the AI and video connection tests, video model
// settings, the fetch proxy, the device identity and the browser-control bridge status.
// Each entry is typed (shell/command.h); its row in the dispatcher names its fields and
// where it runs. Argument records of unusual shape have readers below, so the rows read
// them like any other field.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "gateway/gateway.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::shell {

// `models` of configure_ai_provider: a list of ModelDesc records.
template <>
struct ArgReader<std::vector<gateway::ModelDesc>> {
  static std::expected<std::vector<gateway::ModelDesc>, std::string> read(const Json& v);
};
// `accounts` of save_wecom_accounts.
template <>
struct ArgReader<std::vector<gateway::WecomAccount>> {
  static std::expected<std::vector<gateway::WecomAccount>, std::string> read(const Json& v);
};
// `models` of set_video_config: objects whose text members are read leniently.
template <>
struct ArgReader<std::vector<gateway::VideoModelInput>> {
  static std::expected<std::vector<gateway::VideoModelInput>, std::string> read(const Json& v);
};
// `req` of pindle_fetch: an object or the array [method, url, headers, body?].
template <>
struct ArgReader<gateway::PindleHttpRequest> {
  static std::expected<gateway::PindleHttpRequest, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

namespace ostrel::gateway {

// The daemon's RPC handle, registered once as managed state of the application.
void manage_rpc_client(shell::Builder& builder);

// A fault of the connection tests answers with its own text, without a prefix.
shell::PageError plain_fault(std::string_view what);

shell::Outcome cmd_read_pindle_config(std::string key);
shell::Outcome cmd_write_pindle_config(std::string key, core::Json value);
shell::Outcome cmd_restrict_config_file(std::string key);

shell::Outcome cmd_get_support_status();
shell::Outcome cmd_run_support_fix(std::string action);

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

shell::Outcome cmd_test_ai_connection(std::string provider, std::string api_key, std::optional<std::string> base_url,
                                      std::optional<bool> auth_header);

shell::Outcome cmd_pindle_fetch(PindleHttpRequest request);

shell::Outcome cmd_get_video_config();
shell::Outcome cmd_video_model_options();
shell::Outcome cmd_set_video_config(std::vector<VideoModelInput> models);
shell::Outcome cmd_test_video_model(std::string provider, std::string model, std::optional<std::string> api_key);

shell::Outcome cmd_get_machine_hash();
shell::Outcome cmd_get_device_name();
shell::Outcome cmd_get_device_identity();

// The status record, or the port-conflict record as the error (both keys in order).
shell::Outcome cmd_chrome_bridge_status();

// The bridge kept running at the installed extension's version; the package installed.
shell::Outcome cmd_ensure_pindle_chrome_bridge();
shell::Outcome cmd_install_pindle_chrome(std::optional<bool> force);

}  // namespace ostrel::gateway
