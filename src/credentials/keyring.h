#pragma once
// One keyring entry of the Secret Service, addressed by service and account, through
// libsecret: items carry the string attributes "service" and "username" (= the account),
// live in the default collection and are labelled "<service>: <account>". Both programs
// use this, so an entry written by one is found by the other.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::credentials {

class KeyringEntry {
 public:
  KeyringEntry(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}

  // The secret text, nullopt when there is no item, or the client's description of
  // any other failure (unreachable, locked, several items, not UTF-8).
  std::expected<std::optional<std::string>, std::string> read() const;
  // Replaces the item's secret (creating the item when missing).
  std::expected<void, std::string> write(std::string_view secret) const;
  // true when an item was deleted, false when there was none.
  std::expected<bool, std::string> remove() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::string service_;
  std::string account_;
};

// The entry of `account` under the credential service; "keyring unavailable for host
// {}: {}" when the client cannot address such an entry.
std::expected<KeyringEntry, std::string> keyring_entry(std::string_view account, std::string_view host);

}  // namespace ostrel::credentials
