/*
 * Answers the page's credential commands and runs the set-up that readies the data folder, the
 * index and the request watcher. A handler calls the store, a keyring entry or the request state,
 * turns an error text into a page error through fail, and otherwise answers null, a flag or JSON.
 * Index trouble takes another route: it is logged as a warning and the command still succeeds.
 * Listing depends on set-up having run, because it reads the data folder from the slot filled
 * there. Sign-in passwords bypass the index and go straight to keyring entries under their own
 * service.
 */
#include "credentials/commands.h"

#include <boost/asio/post.hpp>

#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "credentials/credentials.h"
#include "credentials/keyring.h"
#include "shell/shell.h"

#include <fmt/format.h>

namespace ostrel::credentials {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::credentials";

void log_index_warning(const std::optional<IndexWarning>& warning) {
  if (!warning) return;
  if (warning->detail.empty()) {
    // The event is passed as an argument, so braces inside it are not read as format fields.
    log::warn(kLog, "{}", warning->event);
  } else {
    log::event(log::Level::Warn, kLog, warning->event, {log::text("error", warning->detail)});
  }
}

std::unexpected<shell::PageError> fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

// Accounts are attribute values on D-Bus: non-empty UTF-8 without NUL.
std::expected<KeyringEntry, std::string> signin_entry(const std::string& account) {
  if (account.empty()) return std::unexpected("账户名为空");
  // The keyring calls receive the account through c_str(), so a NUL would cut it short: "a\0b"
  // would address the entry of "a".
  if (account.find('\0') != std::string::npos || !core::is_valid_utf8(account)) {
    return std::unexpected("账户名不是有效的文字");
  }
  return KeyringEntry(std::string(kSigninKeyringService), account);
}

}  // namespace

void prepare_app_data_dir(const fs::path& dir) {
  (void)create_private_folders(dir);  // a failure shows later, as index warnings
  // Needed even after a successful creation, which leaves existing folders alone: a folder found
  // at 0755 is narrowed to 0700 here.
  core::set_mode_nofollow(dir, 0700);
}

void setup_credentials_with(std::optional<fs::path> app_data_dir, CredEmitter emit) {
  if (app_data_dir && !app_data_dir->empty()) {
    prepare_app_data_dir(*app_data_dir);
    // The slot is filled even when the preparation failed; it says which folder to use, not that
    // the folder is usable.
    set_configured_data_dir(app_data_dir);
    // Waits for the index lock, which the other program may hold: beside the start.
    boost::asio::post(core::runtime().blocking_pool(), [dir = *app_data_dir] {
      auto removed = sweep_credential_index_temporaries(dir);
      if (!removed.empty())
        log::info(kLog, "credentials: 清理了中断写入留下的索引临时文件 {}", core::debug_list(removed));
    });
  } else {
    // The slot is not filled on this path, and set-up carries on with the request folder and the
    // watcher.
    log::warn(kLog, "credentials: 取 app_data_dir 失败，索引不可用: {}", "no data folder known");
  }
  fs::path dir = cred_requests_dir();
  if (auto ok = ensure_cred_requests_dir(dir); !ok) {
    log::warn(kLog, "cred-requests: 请求目录不可用，凭据弹窗通道关闭: {} ({})", ok.error(), dir.string());
  }
  start_cred_request_watcher(std::move(emit));
}

void setup_credentials(const shell::AppHandle& app) {
  // The closure keeps its own copy of the handle, since the watcher uses it after set-up returns.
  // Its result tells the caller whether the page listens for the event; with false nothing was
  // emitted.
  setup_credentials_with(app.app_data_dir(), [app](std::string event, core::OrderedJson payload) {
    if (!app.listens(event)) return false;
    app.emit(std::move(event), std::move(payload));
    return true;
  });
}

shell::Outcome cmd_credential_set(std::string host, std::string username, std::string secret) {
  auto stored = store_credential(host, username, secret);
  if (!stored) return fail(stored.error());
  log::event(log::Level::Info, kLog, "credential stored in system keyring",
             {log::text("host", host), log::text("username", mask_username(username))});
  // Reported after the success line because the secret is already in the keyring; a stale index
  // does not turn the answer into an error.
  log_index_warning(stored->index_warning);
  return nullptr;
}

shell::Outcome cmd_credential_get(std::string host, std::string username) {
  auto found = read_stored_credential(host, username);
  if (!found) return fail(found.error());
  // Two layers are unwrapped: the outer one is a failed read, the inner one a pair with no entry,
  // which the page sees as null and not as an error.
  if (!*found) return nullptr;
  log::event(log::Level::Debug, kLog, "credential loaded",
             {log::text("host", host), log::text("username", mask_username(username))});
  core::OrderedJson j = core::OrderedJson::object();
  j["host"] = (*found)->host;
  j["username"] = (*found)->username;
  // No character of the secret: a mail or login code is no API key whose ends are a hint.
  j["hasSecret"] = !(*found)->secret.empty();
  j["saved_at_ms"] = (*found)->saved_at_ms;
  return shell::Answer::ordered(j);
}

shell::Answered<bool> cmd_credential_delete(std::string host, std::string username) {
  auto deleted = delete_credential(host, username);
  if (!deleted) return fail(deleted.error());
  log_index_warning(deleted->index_warning);
  if (deleted->existed) {
    log::event(log::Level::Info, kLog, "credential deleted from system keyring",
               {log::text("host", host), log::text("username", mask_username(username))});
  }
  // Deleting a pair that has no keyring entry is a success that answers false, and nothing is
  // logged as deleted.
  return deleted->existed;
}

shell::Outcome cmd_credential_list() {
  auto dir = configured_data_dir();
  core::OrderedJson list = core::OrderedJson::array();
  // Without a data folder there is no index to read, so the page gets an empty array; an index
  // that exists but fails to load is an error instead.
  if (!dir) {
    log::warn(kLog, "app dir not configured; credential list is empty");
    return shell::Answer::ordered(list);
  }
  auto entries = load_credential_index(*dir);
  if (!entries) return fail(entries.error());
  sort_credential_entries(*entries);
  return shell::Answer::ordered(credential_entries_json(*entries));
}

shell::Outcome cmd_credential_answer(core::Json payload) {
  auto answer = parse_cred_answer(payload);
  // A payload that does not parse is refused here, before the request state or the folder is
  // touched.
  if (!answer) return fail(fmt::format("invalid args `payload` for command `credential_answer`: {}", answer.error()));
  auto applied = apply_credential_answer(cred_requests_dir(), init_cred_request_state(), *answer);
  if (!applied) return fail(applied.error());
  return nullptr;
}

shell::PageError credential_answer_fault(std::string_view what) {
  return shell::PageError(fmt::format("credential_answer task failed: {}", what));
}

shell::Outcome cmd_signin_secret_set(std::string account, std::string password) {
  auto entry = signin_entry(account);
  if (!entry) return fail(entry.error());
  // KeyringEntry::read() refuses text that is not UTF-8, so such a password could be stored but
  // never read back.
  if (!core::is_valid_utf8(password)) return fail("密码不是有效的文字");
  if (auto written = entry->write(password); !written) return fail(fmt::format("钥匙串写入失败：{}", written.error()));
  return nullptr;
}

std::expected<std::optional<std::string>, std::string> kept_signin_password(const std::string& account) {
  auto entry = signin_entry(account);
  if (!entry) return std::unexpected(entry.error());
  auto read = entry->read();
  if (!read) return std::unexpected(fmt::format("钥匙串读取失败：{}", read.error()));
  return std::move(*read);
}

shell::Answered<bool> cmd_signin_secret_kept(std::string account) {
  auto kept = kept_signin_password(account);
  if (!kept) return fail(kept.error());
  // An empty password counts as not kept: after a set with "" the entry exists, yet this answers
  // false.
  return kept->has_value() && !(*kept)->empty();
}

shell::Outcome cmd_signin_secret_clear(std::string account) {
  auto entry = signin_entry(account);
  if (!entry) return fail(entry.error());
  // Only a keyring failure is an error; clearing an account that has no entry succeeds as well.
  if (auto removed = entry->remove(); !removed) return fail(fmt::format("钥匙串清除失败：{}", removed.error()));
  return nullptr;
}

}  // namespace ostrel::credentials
