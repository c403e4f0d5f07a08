/*
 * Reads, writes and removes one secret in the desktop keyring through blocking libsecret calls.
 * All three operations look items up by the same service and username attributes, so what one
 * stores the others find. Library errors are turned into owned strings and freed on the way out,
 * and "no item" stays distinct from a failure.
 */
#include "credentials/keyring.h"

#include "core/text.h"
#include "credentials/credentials.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace ostrel::credentials {

namespace {

// Items are matched on the two attributes only, so an item another client wrote for
// the same service and account (without our schema name) is found as well.
const SecretSchema* credential_schema() {
  // Static because callers get a pointer to it; the entry with the null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "com.quennet.ostrelai.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Takes over the error and frees it, so the text is copied first. The pointer must not be null.
std::string take_error(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown keyring error";
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> KeyringEntry::read() const {
  GError* error = nullptr;
  // SECRET_SEARCH_ALL is what makes duplicates visible; without it the search would return one
  // item and the count check below could not see a second.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_password_search_sync(credential_schema(), flags, nullptr, &error, "service", service_.c_str(),
                                             "username", account_.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  guint count = g_list_length(items);
  // An empty GList is a null pointer, so there is nothing to free here.
  if (count == 0) return std::nullopt;
  // With two matches there is no telling which secret is meant, so the read fails instead of
  // picking one.
  if (count > 1) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(fmt::format("several matching items ({})", count));
  }
  SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(items->data), nullptr, &error);
  // The retrieved value holds its own reference, so the items can go before it is used. Freeing
  // them here covers the error returns below too.
  g_list_free_full(items, g_object_unref);
  if (error != nullptr) return std::unexpected(take_error(error));
  if (value == nullptr) return std::unexpected("the keyring item is locked");
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // Built from the reported length, so a NUL inside the secret does not cut it short.
  std::string text(data != nullptr ? data : "", data != nullptr ? length : 0);
  secret_value_unref(value);
  if (!core::is_valid_utf8(text)) return std::unexpected("the stored secret is not valid UTF-8");
  return text;
}

std::expected<void, std::string> KeyringEntry::write(std::string_view secret) const {
  GError* error = nullptr;
  std::string label = fmt::format("{}: {}", service_, account_);
  // The size is passed explicitly because a string_view need not end in NUL; a negative length
  // would make libsecret look for one.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  gboolean stored =
      secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                        &error, "service", service_.c_str(), "username", account_.c_str(), nullptr);
  // Released before the results are checked, so the failing paths do not leak it.
  secret_value_unref(value);
  if (error != nullptr) return std::unexpected(take_error(error));
  if (!stored) return std::unexpected("the keyring refused to store the item");
  return {};
}

std::expected<bool, std::string> KeyringEntry::remove() const {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service_.c_str(),
                                                "username", account_.c_str(), nullptr);
  // Checked first, since the call also returns FALSE on failure; without an error, FALSE means
  // that nothing was deleted.
  if (error != nullptr) return std::unexpected(take_error(error));
  return removed != FALSE;
}

std::expected<KeyringEntry, std::string> keyring_entry(std::string_view account, std::string_view host) {
  // Attribute values travel as D-Bus strings: UTF-8 without NUL.
  if (account.find('\0') != std::string_view::npos || !core::is_valid_utf8(account)) {
    return std::unexpected(
        fmt::format("keyring unavailable for host {}: the account is not a valid attribute value", host));
  }
  // The host serves only the error text above; the entry is addressed by the account alone, under
  // the shared credential service.
  return KeyringEntry(std::string(kKeyringService), std::string(account));
}

}  // namespace ostrel::credentials
