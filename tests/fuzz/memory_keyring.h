#pragma once
// An in-memory stand-in for the desktop keyring, linked into the MCP target in place of
// the libsecret client (its four functions are defined here, so the library's keyring
// object is never pulled in). A fuzz run has no Secret Service, and must not be slowed
// or changed by one.
#include <string>
#include <string_view>

namespace ostrel::fuzz {

// Empties the keyring, then adds one item per (account, payload) seeded below.
void reset_memory_keyring();
void seed_keyring_item(std::string account, std::string payload);

}  // namespace ostrel::fuzz
