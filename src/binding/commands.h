#pragma once
// The page's binding commands: the settings file and the bot bindings at the companion
// service. All touch files or the network, so all are blocking rows; a failure of the
// bindings is the {"kind", "message"} record.
#include "shell/command.h"

#include <optional>
#include <string>

namespace ostrel::binding {

shell::PageError binding_fault(std::string_view what);

shell::Outcome cmd_binding_settings_get();
shell::Outcome cmd_binding_settings_set(bool legacy_prefix);
shell::Outcome cmd_binding_reset_device_mode();

shell::Outcome cmd_binding_list();
shell::Outcome cmd_binding_bind(std::string bot_id, std::string alias, std::string uid);
shell::Outcome cmd_binding_unbind(std::string agent_id);

// The sign-in with the password the keyring keeps for the account ("remember"): the
// page's own sign-in request, sent from here, answering what the service answers (the
// session, or the device challenge). `base` is the page's companion address.
shell::Outcome cmd_signin_with_kept(std::string base, std::string login_type, std::string account,
                                    std::optional<std::string> machine_hash, std::optional<std::string> device_name,
                                    std::optional<std::string> device_os);

}  // namespace ostrel::binding
