/*
 * Backs KeyringEntry with one process-wide map. keyring_entry checks the account and builds the
 * entry; read, write and remove then look up service, newline and account joined as the key. The
 * two fuzz functions clear and fill that same map directly.
 */
#include "fuzz/memory_keyring.h"

#include "core/text.h"
#include "credentials/credentials.h"
#include "credentials/keyring.h"

#include <fmt/format.h>

#include <map>

namespace ostrel::credentials {

namespace {

std::map<std::string, std::string, std::less<>>& items() {
  static std::map<std::string, std::string, std::less<>> map;
  return map;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> KeyringEntry::read() const {
  auto it = items().find(service_ + "\n" + account_);
  // A missing item is a success holding an empty optional, so callers can tell it from an error.
  if (it == items().end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> KeyringEntry::write(std::string_view secret) const {
  items()[service_ + "\n" + account_] = std::string(secret);
  return {};
}

// erase returns 0 or 1 here, so false means there was no such item.
std::expected<bool, std::string> KeyringEntry::remove() const { return items().erase(service_ + "\n" + account_) > 0; }

// The same attribute rule as the real client's.
std::expected<KeyringEntry, std::string> keyring_entry(std::string_view account, std::string_view host) {
  if (account.find('\0') != std::string_view::npos || !core::is_valid_utf8(account)) {
    return std::unexpected(
        fmt::format("keyring unavailable for host {}: the account is not a valid attribute value", host));
  }
  return KeyringEntry(std::string(kKeyringService), std::string(account));
}

}  // namespace ostrel::credentials

namespace ostrel::fuzz {

void reset_memory_keyring() { credentials::items().clear(); }

void seed_keyring_item(std::string account, std::string payload) {
  // The key must be joined exactly as KeyringEntry joins it, or read would miss the item.
  credentials::items()[std::string(credentials::kKeyringService) + "\n" + account] = std::move(payload);
}

}  // namespace ostrel::fuzz
