/*
 * These page commands keep one password per account in the desktop keyring. Each command first
 * turns the account into a keyring entry through signin_entry, then makes a single call on that
 * entry, and passes a refusal or keyring error back as a page error. No state is kept between
 * calls.
 */
#include "core/text.h"
#include "credentials/keyring.h"
#include "credentials/signin_commands.h"

#include <fmt/format.h>

namespace ostrel::credentials {

namespace {

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

// Accounts are attribute values on D-Bus: non-empty UTF-8 without NUL.
std::expected<KeyringEntry, std::string> signin_entry(const std::string& account) {
  if (account.empty()) return std::unexpected("账户名为空");
  // NUL is itself valid UTF-8, so the encoding check alone would not refuse it.
  if (account.find('\0') != std::string::npos || !core::is_valid_utf8(account)) {
    return std::unexpected("账户名不是有效的文字");
  }
  return KeyringEntry(std::string(kSigninKeyringService), account);
}

}  // namespace

shell::Outcome cmd_signin_secret_set(std::string account, std::string password) {
  auto entry = signin_entry(account);
  if (!entry) return fail(entry.error());
  if (!core::is_valid_utf8(password)) return fail("密码不是有效的文字");
  if (auto written = entry->write(password); !written) return fail(fmt::format("钥匙串写入失败：{}", written.error()));
  return nullptr;
}

shell::Outcome cmd_signin_secret_get(std::string account) {
  auto entry = signin_entry(account);
  if (!entry) return fail(entry.error());
  auto read = entry->read();
  if (!read) return fail(fmt::format("钥匙串读取失败：{}", read.error()));
  // The outer result tells whether the read worked, the inner optional whether a password was
  // there; none becomes null.
  if (!*read) return nullptr;
  return **read;
}

shell::Outcome cmd_signin_secret_clear(std::string account) {
  auto entry = signin_entry(account);
  if (!entry) return fail(entry.error());
  if (auto removed = entry->remove(); !removed) return fail(fmt::format("钥匙串清除失败：{}", removed.error()));
  return nullptr;
}

}  // namespace ostrel::credentials
