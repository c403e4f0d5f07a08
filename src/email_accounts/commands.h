#pragma once
// The page's e-mail account commands. They read the keyring, run the daemon's command
// line, stop and start the daemon or open connections: their rows run on the blocking
// pool. Errors are plain texts; arguments and answers are never logged.
#include "core/json.h"
#include "shell/command.h"

#include <string>

namespace ostrel::email_accounts {

shell::Outcome cmd_email_account_list();
shell::Outcome cmd_email_account_save(const shell::Invocation& inv, core::Json input);
shell::Outcome cmd_email_account_delete(const shell::Invocation& inv, std::string alias);
shell::Outcome cmd_email_account_test(std::string alias);
// "后台写入任务失败：{}" and "测试任务失败：{}"
shell::PageError email_change_fault(std::string_view what);
shell::PageError email_test_fault(std::string_view what);

}  // namespace ostrel::email_accounts
