#include "email_accounts/commands.h"

#include "brindlex/brindlex.h"
#include "core/paths.h"
#include "core/try.h"
#include "email_accounts/email_accounts.h"
#include "shell/shell.h"

#include <fmt/format.h>

namespace ostrel::email_accounts {

namespace {

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

fs::path config_dir() { return core::data_root() / "config"; }

DaemonOps daemon_ops(brindlex::Daemon& daemon) {
  DaemonOps ops;
  ops.port = [&daemon] { return daemon.facts().port; };
  ops.stop = [&daemon] { return daemon.stop(); };
  ops.start = [&daemon](const brindlex::Daemon::LifecycleLock& held) -> Status {
    OSTREL_TRY(started, daemon.ensure_running(held));
    return {};
  };
  ops.binary = [&daemon] { return daemon.facts().located_binary; };
  ops.config_dir = config_dir();
  return ops;
}

shell::Outcome done(const Status& s) {
  if (!s) return fail(s.error());
  return nullptr;
}

}  // namespace

shell::Outcome cmd_email_account_list() {
  return shell::Answer::ordered(email_account_list(config_dir() / "config.toml"));
}

shell::Outcome cmd_email_account_save(const shell::Invocation& inv, core::Json input) {
  auto parsed = parse_email_input(input);
  if (!parsed) return fail(inv.invalid_arg("input", parsed.error()));
  return done(email_account_save(daemon_ops(brindlex::daemon_of(inv.app())), *parsed));
}

shell::Outcome cmd_email_account_delete(const shell::Invocation& inv, std::string alias) {
  return done(email_account_delete(daemon_ops(brindlex::daemon_of(inv.app())), alias));
}

shell::Outcome cmd_email_account_test(std::string alias) {
  auto result = email_account_test(config_dir() / "config.toml", alias);
  if (!result) return fail(result.error());
  return shell::Answer::ordered(email_test_result_json(*result));
}

shell::PageError email_change_fault(std::string_view what) {
  return shell::PageError(fmt::format("后台写入任务失败：{}", what));
}
shell::PageError email_test_fault(std::string_view what) {
  return shell::PageError(fmt::format("测试任务失败：{}", what));
}

}  // namespace ostrel::email_accounts
