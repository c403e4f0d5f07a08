#pragma once
// Binding this computer's bots at the companion service: the device identity it presents,
// the small settings file binding.json in the data root (agent-id namespace and which
// device id is sent), and the list, bind and unbind requests, each change read back.
// Everything here blocks on files or HTTP: call it on the blocking pool.
#include "core/json.h"
#include "device/device_identity.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::binding {

namespace fs = std::filesystem;

inline constexpr std::string_view kProductSuffix = "_ostrelai";

// The identity the companion service knows this device by (see device/device_identity.h).
using DeviceIdentity = device::DeviceIdentity;
// Where the identity comes from; the failure is the identity's own user-facing text.
using IdentitySource = std::function<std::expected<DeviceIdentity, std::string>()>;

struct BindingSettings {
  bool legacy_prefix = false;
  std::optional<std::string> device_id_mode;  // only "raw" means anything
};
// {"legacyPrefix", "deviceIdMode"} in this order.
core::OrderedJson binding_settings_json(const BindingSettings& settings);
// The file's exact bytes: two-space pretty JSON, no final line break.
std::string binding_settings_text(const BindingSettings& settings);
fs::path binding_settings_path(const fs::path& data_root);

// Defaults for a missing, unreadable or malformed file. Never fails.
BindingSettings load_binding_settings(const fs::path& data_root);
std::expected<void, std::string> save_binding_settings(const fs::path& data_root, const BindingSettings& settings);
// Load, change, save under the file's process-wide lock, so two changes at once both
// land; the settings as saved, or the I/O error's text.
std::expected<BindingSettings, std::string> update_binding_settings(
    const fs::path& data_root, const std::function<void(BindingSettings&)>& change);

// Exactly "raw" selects the base; anything else the suffixed id.
const std::string& select_device_id(const DeviceIdentity& identity, const BindingSettings& settings);

// the companion service

struct BindingError {
  std::string kind;
  std::string message;
};
// {"kind", "message"} in this order.
core::OrderedJson binding_error_json(const BindingError& error);
// A status outside 2xx and its body.
BindingError classify_status_error(long status, std::string_view body);

struct CompanionClient {
  std::string base_url;  // trailing slashes removed
  std::chrono::milliseconds timeout{15'000};
};
// PINDLE_API (when set and valid UTF-8), else the built-in origin.
CompanionClient companion_client();

// Sign-in with a password kept natively: the page's own sign-in request, sent to the
// program's companion service only, so the password never reaches the page.
struct KeptSignIn {
  std::string base;        // the page's companion address; must be the client's own
  std::string login_type;  // "id", "email" or "phone"
  std::string account;
  std::optional<std::string> machine_hash;
  std::optional<std::string> device_name;
  std::optional<std::string> device_os;
};
// The kept password of an account: nullopt when none is kept, else the failure's text.
using KeptPassword = std::function<std::expected<std::optional<std::string>, std::string>(const std::string&)>;
// The service's answer to POST /api/auth/login (the session, or the device challenge)
// as it came, or the page's text: the service's `message`, "HTTP <status>" without one.
std::expected<core::Json, std::string> sign_in_with_kept(const CompanionClient& client, const KeptSignIn& request,
                                                         const KeptPassword& kept);

struct BotBinding {
  std::string agent_id;
  std::optional<std::string> name;
  std::optional<std::string> bot_id;
  std::optional<std::string> bot_name;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
};
core::OrderedJson bot_bindings_json(const std::vector<BotBinding>& rows);
// Both answer shapes: {"devices": [...]} or a bare array of agent entries.
std::expected<std::vector<BotBinding>, BindingError> parse_binding_list(std::string_view body);
std::expected<std::vector<BotBinding>, BindingError> list_bot_bindings(const CompanionClient& client,
                                                                       std::string_view device_id);

struct BindResult {
  std::string agent_id;
  std::string bot_id;
  std::string device_id;
  bool legacy_prefix = false;
  bool raw = false;
};
core::OrderedJson bind_result_json(const BindResult& result);

// What the three commands work with; tests point every member at fixtures.
struct BindingContext {
  fs::path data_root;
  IdentitySource identity;
  CompanionClient client;
};
std::expected<std::vector<BotBinding>, BindingError> binding_list(const BindingContext& ctx);
std::expected<BindResult, BindingError> binding_bind(const BindingContext& ctx, const std::string& bot_id,
                                                     const std::string& alias, const std::string& uid);
std::expected<void, BindingError> binding_unbind(const BindingContext& ctx, const std::string& agent_id);

}  // namespace ostrel::binding
