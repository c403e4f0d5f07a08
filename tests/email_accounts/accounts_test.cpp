// The mail accounts: read from config.toml, saved and deleted through the stand-in
// daemon's command line around a stop and start, their codes in the real keyring and on
// the daemon's environment, and the connection test against loopback listeners.
#include "credentials/credentials.h"
#include "credentials/test_keyring.h"
#include "email_accounts/email_accounts.h"
#include "supervision_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <mutex>

namespace ostrel::email_accounts {
namespace {

using test::captured_log;
using test::daemon_config_dir;
using test::read_text;
using test::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path config_toml() { return daemon_config_dir() / "config.toml"; }

EmailAccountInput input(const std::string& alias, const std::string& host, const std::string& user) {
  EmailAccountInput in;
  in.alias = alias;
  in.address = user + "@qq.com";
  in.provider = "qq";
  in.username = user;
  in.imap_host = host;
  in.imap_port = 993;
  in.smtp_host = "smtp." + host;
  in.smtp_port = 465;
  return in;
}

// A stand-in for the supervision that notes what config.toml held at the stop and start.
struct FakeDaemon {
  // 0 stands for a daemon that is not running: a save then calls neither stop nor start, and
  // `seen` stays empty.
  std::uint16_t port = 0;
  std::vector<std::string> seen;
  DaemonOps ops() {
    (void)lifecycle_mutex();  // found before any span holds it
    // The closures keep a pointer to this FakeDaemon, so it must outlive the DaemonOps. A copy of
    // the ops with one member replaced still reports into the same `seen`.
    DaemonOps o;
    o.port = [this] { return port; };
    o.stop = [this]() -> Status {
      // The note is taken before the port is cleared. A clean entry is just "stop:no-email"; a
      // lock that nobody holds adds "+unlocked" and so breaks the comparison in the test.
      seen.push_back("stop:" + snapshot() + lifecycle());
      port = 0;
      return {};
    };
    o.start = [this](const brindlex::Daemon::LifecycleLock& held) -> Status {
      // Two things are checked here: that the lock object handed over owns its mutex, and that
      // this mutex is the daemon-lifecycle one and is really held.
      seen.push_back("start:" + snapshot() + (held.owns_lock() ? lifecycle() : "+unheld"));
      port = 1;
      return {};
    };
    o.binary = [] { return std::optional<fs::path>(test::standin_daemon()); };
    o.config_dir = daemon_config_dir();
    return o;
  }
  // Whether the daemon-lifecycle lock that ensure and restart take is held now (asked
  // from another thread: a span holds it on this one).
  static std::string lifecycle() {
    // try_lock on a std::mutex by the thread that already owns it is undefined, hence the second
    // thread. If the probe does get the lock, it lets go again when the lambda returns.
    auto free = std::async(std::launch::async, [] {
      std::unique_lock probe(*lifecycle_mutex(), std::try_to_lock);
      return probe.owns_lock();
    });
    return free.get() ? "+unlocked" : "";
  }
  static std::mutex* lifecycle_mutex() {
    // Looked up once and cached, so that the calls from within stop and start need not go through
    // lifecycle_lock() while that lock is held.
    static std::mutex* m = brindlex::Daemon::lifecycle_lock().mutex();
    return m;
  }
  // Tells three states apart: no file, a file without a mail table, and a file with at least one.
  // Only the start of a table header is searched for, so the alias doesn't matter.
  static std::string snapshot() {
    std::error_code ec;
    if (!fs::exists(config_toml(), ec)) return "none";
    return read_text(config_toml()).find("[channels.email.") != std::string::npos ? "email" : "no-email";
  }
};

class MailAccounts : public test::SupervisionTest {
 protected:
  void SetUp() override {
    test::SupervisionTest::SetUp();
    REQUIRE_PRIVATE_KEYRING();
    // This config has no mail table, which is why the first stop in these tests sees "no-email".
    test::write_valid_config();
  }
  void TearDown() override {
    // The result is dropped because a registered pair may never have been stored, or may already
    // be deleted by the test itself.
    for (const auto& [host, user] : written_) (void)credentials::delete_credential(host, user);
    test::SupervisionTest::TearDown();
  }
  std::string host(const std::string& label) {
    std::string h = test::unique_host(label);
    return h;
  }
  // Only registers the pair for TearDown and deletes nothing now. Call it before the save, so that
  // an ASSERT that ends the test early still leaves the keyring entry to be removed.
  void forget(const std::string& h, const std::string& u) { written_.emplace_back(h, u); }
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(MailAccounts, ASaveStopsTheDaemonWritesTheTableAndStartsItAgain) {
  FakeDaemon daemon{1, {}};
  std::string imap = host("imap");
  forget(imap, "alice");
  auto in = input("work_qq", imap, "alice");
  in.secret = "  code-4711  ";
  in.save_secret = true;
  captured_log().clear();
  auto saved = email_account_save(daemon.ops(), in);
  ASSERT_TRUE(saved) << saved.error();
  // "no-email" at the stop and "email" at the start prove that the table is written between the
  // two. The missing suffixes prove that the lifecycle lock was held at both.
  EXPECT_EQ(daemon.seen, (std::vector<std::string>{"stop:no-email", "start:email"}));

  auto account = find_email_account(config_toml(), "work_qq");
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->imap_host, imap);
  EXPECT_EQ((*account)->smtp_port, 465);
  // The input never sets a sender address, so this one is taken from the account's own address.
  EXPECT_EQ((*account)->from_address, "alice@qq.com");
  auto stored = credentials::read_stored_credential(imap, "alice");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->secret, "code-4711") << "trimmed";
  // The code may be in the keyring alone: neither the config file nor any log line of the save may
  // show it.
  EXPECT_THAT(read_text(config_toml()), ::testing::Not(HasSubstr("code-4711")));
  EXPECT_THAT(captured_log().all(), ::testing::Not(HasSubstr("code-4711")));

  // A stopped daemon stays stopped.
  FakeDaemon stopped;
  // This input has no code. It is accepted because alias, servers and login are those the stored
  // code was typed for.
  ASSERT_TRUE(email_account_save(stopped.ops(), input("work_qq", imap, "alice")));
  EXPECT_TRUE(stopped.seen.empty());

  auto list = email_account_list(config_toml());
  ASSERT_EQ(list.size(), 1u);
  // The whole text is compared, so the order of the keys counts too. The code itself shows only as
  // has_secret, and last_error is null since no connection test has run for this account.
  EXPECT_EQ(list[0].dump(),
            fmt::format(R"({{"alias":"work_qq","address":"alice@qq.com","provider":"qq","username":"alice",)"
                        R"("imap_host":"{}","imap_port":993,"smtp_host":"smtp.{}","smtp_port":465,)"
                        R"("has_secret":true,"observer_mode":true,"enabled":true,"last_error":null}})",
                        imap, imap));
}

TEST_F(MailAccounts, TheDaemonGetsTheCodesAlsoWhenNotRemembered) {
  // Port 0: the saves start nothing, so the only daemon start in the record is the one made by
  // start_gateway below.
  FakeDaemon daemon;
  std::string remembered = host("kept"), typed = host("typed");
  forget(remembered, "alice");
  auto a = input("work_qq", remembered, "alice");
  a.secret = "code-kept";
  a.save_secret = true;
  auto b = input("home", typed, "bob");
  b.secret = "code-typed";
  ASSERT_TRUE(email_account_save(daemon.ops(), a));
  ASSERT_TRUE(email_account_save(daemon.ops(), b)) << "a typed code without remember is no failure";
  auto keyring = credentials::read_stored_credential(typed, "bob");
  ASSERT_TRUE(keyring);
  EXPECT_FALSE(*keyring) << "not remembered: not in the keyring";

  // The record and the boot contribution must both be in place before start_gateway, because the
  // environment is put together at the daemon's start and can be read back only from the record.
  const fs::path record = test::test_root() / "record.jsonl";
  test::record_standin_requests(record);
  install_email_boot_contribution();
  auto ready = brindlex::start_gateway(test::app_dir(), test::resource_dir());
  ASSERT_TRUE(ready) << brindlex::fmt_boot_error(ready.error());
  std::optional<core::Json> env;
  std::ifstream in(record);
  // Lines that don't parse are passed over, and if there were several starts the last one would
  // win.
  for (std::string line; std::getline(in, line);) {
    auto j = core::parse_json(line);
    if (j && j->value("kind", "") == "daemon-start") env = (*j)["env"];
  }
  ASSERT_TRUE(env);
  // Double underscores part the path levels, so channels.email.work_qq.password becomes
  // channels__email__work_qq__password after the prefix. The one code fills both the IMAP and the
  // SMTP password.
  EXPECT_EQ((*env)["BRINDLEX_channels__email__work_qq__password"], "code-kept");
  EXPECT_EQ((*env)["BRINDLEX_channels__email__work_qq__smtp_password"], "code-kept");
  EXPECT_EQ((*env)["BRINDLEX_channels__email__work_qq__enabled"], "true");
  EXPECT_EQ((*env)["BRINDLEX_channels__email__home__password"], "code-typed");
}

TEST_F(MailAccounts, AliasesThatMeetInOneVariableNameAndSharedCodes) {
  std::string shared = host("shared");
  forget(shared, "carol");
  // Code and tables are put in place directly, since a save would refuse the alias "mail-1" for
  // its dash. The file can still hold such an alias, and reading has to cope with it.
  ASSERT_TRUE(credentials::store_credential(shared, "carol", "code-shared"));
  write_text(config_toml(), read_text(config_toml()) + fmt::format(R"(
[channels.email.mail-1]
imap_host = "{0}"
username = "carol"

[channels.email.mail_1]
imap_host = "{0}"
username = "carol"

[channels.email.off]
imap_host = "{0}"
username = "carol"
enabled = "false"
)",
                                                                   shared));
  captured_log().clear();
  auto env = email_channel_env(daemon_config_dir());
  // mail-1 and mail_1 both turn into mail_1 in a variable name. Accounts come in alias order and
  // '-' sorts before '_', so mail-1 keeps the name and mail_1 is skipped with a warning. The
  // account "off" adds nothing: its quoted "false" counts as false.
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"BRINDLEX_channels__email__mail_1__password", "code-shared"},
                     {"BRINDLEX_channels__email__mail_1__smtp_password", "code-shared"},
                     {"BRINDLEX_channels__email__mail_1__enabled", "true"}}));
  auto lines = captured_log().take("ostrelai_lib::email_accounts");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "邮箱账户别名的环境变量名冲突，已跳过");
  EXPECT_EQ(lines[0].fields["alias"], "mail_1");
  EXPECT_EQ(lines[0].fields["other"], "mail-1");

  // Three accounts share one code: it goes with the last of them.
  FakeDaemon daemon;
  // After the first two deletes mail_1 still uses the login, so the keyring entry has to stay; the
  // third delete leaves no user and removes it. Deleting also works for the dashed alias that a
  // save would refuse.
  ASSERT_TRUE(email_account_delete(daemon.ops(), "mail-1"));
  ASSERT_TRUE(email_account_delete(daemon.ops(), "off"));
  EXPECT_TRUE(*credentials::read_stored_credential(shared, "carol"));
  ASSERT_TRUE(email_account_delete(daemon.ops(), "mail_1"));
  EXPECT_FALSE(*credentials::read_stored_credential(shared, "carol"));
  EXPECT_EQ(email_account_delete(daemon.ops(), "mail_1").error(), "邮箱账户不存在：mail_1");
}

TEST_F(MailAccounts, ASaveWithoutAnyCodeWritesNothing) {
  FakeDaemon daemon{1, {}};
  std::string imap = host("none");
  forget(imap, "dave");
  auto in = input("work", imap, "dave");
  // Blanks are trimmed away, so this counts as no code typed.
  in.secret = "   ";
  EXPECT_EQ(email_account_save(daemon.ops(), in).error(),
            "这是新的邮箱账户，请填入授权码（已保存的授权码只用于原来的账户）");
  EXPECT_EQ(FakeDaemon::snapshot(), "no-email");
  EXPECT_TRUE(daemon.seen.empty()) << "refused before the daemon is stopped";

  // A save that fails once the daemon is stopped starts it again, and keeps no code.
  in.secret = "code-dave";
  in.save_secret = true;
  // With no program to be found the save fails between stop and start. These ops still report to
  // `daemon`, whose `seen` is empty up to here.
  DaemonOps unlocated = daemon.ops();
  unlocated.binary = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(email_account_save(unlocated, in).error(), "还没定位到 brindlex 可执行文件，请稍后重试");
  // "no-email" at the start shows that the failed save left no table behind when the daemon came
  // back.
  EXPECT_EQ(daemon.seen, (std::vector<std::string>{"stop:no-email", "start:no-email"}))
      << "restarted after a failure too";
  // save_secret was set, so this checks that a failed save doesn't leave its code in the keyring.
  EXPECT_FALSE(*credentials::read_stored_credential(imap, "dave"));
}

// The user's account saved by hand with its code; then saves without a code, as a page
// script could send them. The code goes to both servers at every daemon start.
TEST_F(MailAccounts, AStoredCodeStaysWithTheServersAndAliasItWasTypedFor) {
  const std::string imap = host("bound");
  const std::string other_imap = host("elsewhere");
  // Three pairs are registered because the retries with a typed code store under the changed
  // login: the moved IMAP host and the user mallory each get an entry of their own.
  forget(imap, "erin");
  forget(other_imap, "erin");
  forget(imap, "mallory");
  const std::string moved = "改了，请重新填入授权码（已保存的授权码只用于原来的服务器和用户名）";
  struct Case {
    const char* name;
    std::function<void(EmailAccountInput&)> change;
    std::string refusal;  // empty: saved with the stored code
  };
  // Each case changes one thing against the saved account. A moved server or login names the field
  // in its refusal, while a new alias gets the message for new accounts, although its login has a
  // stored code.
  const std::vector<Case> cases = {
      {"same servers", [](EmailAccountInput&) {}, ""},
      {"same servers, other switches",
       [](EmailAccountInput& i) {
         i.observer_mode = false;
         i.enabled = false;
       },
       ""},
      {"SMTP host moved", [](EmailAccountInput& i) { i.smtp_host = "smtp.other.example"; }, "SMTP 服务器" + moved},
      {"SMTP port moved", [](EmailAccountInput& i) { i.smtp_port = 2525; }, "SMTP 端口" + moved},
      {"IMAP host moved", [&](EmailAccountInput& i) { i.imap_host = other_imap; }, "IMAP 服务器" + moved},
      {"IMAP port moved", [](EmailAccountInput& i) { i.imap_port = 143; }, "IMAP 端口" + moved},
      {"another login", [](EmailAccountInput& i) { i.username = "mallory"; }, "登录用户名" + moved},
      {"new alias on the same login", [](EmailAccountInput& i) { i.alias = "other"; },
       "这是新的邮箱账户，请填入授权码（已保存的授权码只用于原来的账户）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon{1, {}};
    // Saving by hand again in each round undoes the one before. After "SMTP port moved", for
    // instance, the file holds 2525 and the keyring code-again; this brings back 465 and
    // code-erin.
    auto by_hand = input("work", imap, "erin");
    by_hand.secret = "code-erin";
    by_hand.save_secret = true;
    ASSERT_TRUE(email_account_save(daemon.ops(), by_hand));
    const std::string config_before = read_text(config_toml());
    // The save by hand made a stop and a start of its own, which must not count for the save under
    // test.
    daemon.seen.clear();

    auto in = input("work", imap, "erin");
    c.change(in);
    auto saved = email_account_save(daemon.ops(), in);
    if (c.refusal.empty()) {
      ASSERT_TRUE(saved) << saved.error();
      // One stop and one start.
      EXPECT_EQ(daemon.seen.size(), 2u);
      EXPECT_EQ((*find_email_account(config_toml(), "work"))->enabled, in.enabled);
      EXPECT_EQ(credentials::read_stored_credential(imap, "erin").value()->secret, "code-erin");
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.refusal);
    EXPECT_TRUE(daemon.seen.empty()) << "the daemon is neither stopped nor started";
    // The file must be the same to the byte, and the stored code untouched: a refusal comes before
    // any change.
    EXPECT_EQ(read_text(config_toml()), config_before);
    EXPECT_EQ(credentials::read_stored_credential(imap, "erin").value()->secret, "code-erin");

    // The same change with the code typed in again is saved.
    in.secret = "code-again";
    in.save_secret = true;
    auto typed = email_account_save(daemon.ops(), in);
    ASSERT_TRUE(typed) << typed.error();
    auto account = find_email_account(config_toml(), in.alias);
    ASSERT_TRUE(account && *account);
    EXPECT_EQ((*account)->smtp_host, in.smtp_host);
    EXPECT_EQ((*account)->smtp_port, in.smtp_port);
    EXPECT_EQ((*account)->imap_host, in.imap_host);
    EXPECT_EQ((*account)->imap_port, in.imap_port);
    // The lookup goes by the changed input: the code is now under the new IMAP host or user where
    // one of those moved, and has replaced code-erin where the login stayed the same.
    EXPECT_EQ(credentials::read_stored_credential(in.imap_host, in.username).value()->secret, "code-again");
  }
}

TEST_F(MailAccounts, ACodeTypedWithoutRememberGoesBeforeTheStoredOne) {
  const std::string imap = host("typed-over");
  forget(imap, "frank");
  auto by_hand = input("work", imap, "frank");
  by_hand.secret = "code-frank";
  by_hand.save_secret = true;
  FakeDaemon daemon;
  ASSERT_TRUE(email_account_save(daemon.ops(), by_hand));

  // A new alias on the same login with a code of its own, not remembered, and other servers.
  auto other = input("other", imap, "frank");
  other.smtp_host = "smtp.other.example";
  other.secret = "code-typed";
  ASSERT_TRUE(email_account_save(daemon.ops(), other));
  // Both accounts use the same IMAP host and user. The code typed last therefore goes to "work" as
  // well, ahead of the stored code-frank.
  auto env = email_channel_env(daemon_config_dir());
  ASSERT_FALSE(env.empty());
  for (const auto& [name, value] : env) {
    // Matches both __password and __smtp_password and leaves out __enabled.
    if (name.ends_with("password")) {
      EXPECT_EQ(value, "code-typed") << name;
    }
  }
  EXPECT_EQ(credentials::read_stored_credential(imap, "frank").value()->secret, "code-frank") << "kept, not lost";
  // The typed code is held by this process and not by the keyring, so TearDown would not remove
  // it.
  forget_code_for_this_run(imap, "frank");
}

TEST(MailInput, RulesInOrder) {
  struct Case {
    std::function<void(EmailAccountInput&)> change;
    std::string error;
  };
  // Each case spoils one field of a valid input and expects the exact message. The 65 letters are
  // one more than the longest alias allowed.
  const std::vector<Case> cases = {
      {[](auto& i) { i.alias = "work-qq"; }, "运行时渠道别名不允许中划线，请改用下划线（例如 work_qq）"},
      {[](auto& i) { i.alias = "_work"; }, "运行时渠道别名必须以字母或数字开头和结尾"},
      {[](auto& i) { i.alias = "work_"; }, "运行时渠道别名必须以字母或数字开头和结尾"},
      {[](auto& i) { i.alias = "a__b"; }, "运行时渠道别名不允许连续两个下划线（__ 是环境变量路径分隔符）"},
      {[](auto& i) { i.alias = std::string(65, 'a'); }, "别名最长 64 个字符"},
      {[](auto& i) { i.alias = "Work"; }, "别名只能包含小写字母、数字、下划线和中划线（[a-z0-9_-]）"},
      {[](auto& i) { i.address = "a@b@c"; }, "邮箱地址必须包含一个 @，且 @ 两边都不能为空"},
      {[](auto& i) { i.address = "@b"; }, "邮箱地址必须包含一个 @，且 @ 两边都不能为空"},
      {[](auto& i) { i.address = "a b@c"; }, "邮箱地址不能包含空白或控制字符"},
      {[](auto& i) { i.provider = "QQ"; }, "未知的邮箱服务商：QQ（可选 qq/163/126/sina/aliyun/gmail/outlook/custom）"},
      {[](auto& i) { i.username = "a|b"; },
       "用户名不合法：invalid username: must not contain '|' (keyring account separator)"},
      {[](auto& i) { i.imap_host = "a..b"; }, "IMAP 服务器地址不合法：invalid host: empty label (..)"},
      {[](auto& i) { i.smtp_host = ""; }, "SMTP 服务器地址不合法：invalid host: empty"},
      {[](auto& i) { i.imap_port = 0; }, "IMAP 端口必须在 1~65535 之间"},
      {[](auto& i) { i.smtp_port = 0; }, "SMTP 端口必须在 1~65535 之间"},
  };
  for (const auto& c : cases) {
    auto in = input("work", "imap.qq.com", "u");
    c.change(in);
    auto checked = validate_email_input(in);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
  // The unchanged input passes, so each refusal above is due to its one change.
  EXPECT_TRUE(validate_email_input(input("work", "imap.qq.com", "u")));
}

TEST(MailConfig, AccountsReadWithTheirDefaults) {
  const fs::path file = test::test_root() / "c.toml";
  // A missing file is an empty list, not an error.
  EXPECT_TRUE(read_email_accounts(file)->empty()) << "no file, no account";
  // Values of the wrong type or range: the quoted "995" is read as 995, 70000 is beyond 65535 and
  // falls back to 465, and the number 5 becomes the host "5". "Work" breaks the alias rule, and
  // "nested" holds a table of its own.
  write_text(file, R"(
[channels.email.b]
username = "only"

[channels.email.a]
imap_port = "995"
smtp_port = 70000
enabled = "yes"
observer_mode = "false"
imap_host = 5

[channels.email.Work]
username = "x"

[channels.email.nested]
username = "x"
[channels.email.nested.extra]
k = 1
)");
  captured_log().clear();
  auto accounts = read_email_accounts(file);
  ASSERT_TRUE(accounts) << accounts.error();
  ASSERT_EQ(accounts->size(), 2u);
  // "b" stands first in the file, but the list is in alias order.
  const EmailAccount& a = (*accounts)[0];
  EXPECT_EQ(a.alias, "a");
  EXPECT_EQ(a.imap_port, 995);
  EXPECT_EQ(a.smtp_port, 465);
  EXPECT_TRUE(a.enabled);
  EXPECT_FALSE(a.observer_mode);
  EXPECT_EQ(a.imap_host, "5");
  const EmailAccount& b = (*accounts)[1];
  EXPECT_EQ(b.username, "only");
  EXPECT_EQ(b.imap_port, 993);
  EXPECT_TRUE(b.imap_host.empty());
  auto warnings = captured_log().take("ostrelai_lib::email_accounts");
  ASSERT_EQ(warnings.size(), 1u) << "the nested table is skipped without a line";
  EXPECT_EQ(warnings[0].fields["alias"], "Work");

  // An unclosed table header fails the whole read. Only the start of the message is compared, as
  // the parser's own words follow it.
  write_text(file, "[channels\n");
  EXPECT_THAT(read_email_accounts(file).error(), StartsWith("邮箱配置格式不正确："));

  // The IMAP host goes before the address: 163 wins over gmail.com. Without a host the part after
  // the last @ decides, whatever its case, and an unknown domain gives "custom".
  EXPECT_EQ(guess_email_provider("imap.163.com", "me@gmail.com"), "163");
  EXPECT_EQ(guess_email_provider("", "me@x@Outlook.com"), "outlook");
  EXPECT_EQ(guess_email_provider("mail.example.org", "me@example.org"), "custom");
}

// A loopback listener that never accepts; with a backlog filled it drops new attempts.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<int> fillers;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // With backlog 0 Linux queues one finished connection; further attempts get no answer. Eight are
  // more than enough, and the sockets stay open until the destructor so that the queue stays full.
  void fill() {
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);  // non-blocking: in progress
      fillers.push_back(c);
    }
  }
  ~Listener() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

// The port was free a moment ago and nothing listens on it now, so a connect over loopback is
// refused at once and no time limit is needed.
std::uint16_t closed_port() {
  Listener l(1);
  return l.port;  // closed again when `l` goes
}

TEST(MailTest, ProbesBothServersAndKeepsTheLastError) {
  // Nobody accepts, but the kernel finishes the handshake for queued connections, so a probe
  // succeeds. The backlog leaves room for the probes of this test.
  Listener open(16);
  std::uint16_t closed = closed_port();
  const fs::path file = test::test_root() / "c.toml";
  // "dns" leaves out its ports to get the defaults, 993 in the message below. Names under .invalid
  // are reserved and never resolve.
  write_text(file, fmt::format(R"(
[channels.email.work]
imap_host = "127.0.0.1"
imap_port = {}
smtp_host = "127.0.0.1"
smtp_port = {}

[channels.email.dns]
imap_host = "nowhere.invalid"
smtp_host = ""
)",
                               open.port, closed));
  auto result = email_account_test(file, "work");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->imap_ok);
  EXPECT_FALSE(result->smtp_ok);
  EXPECT_FALSE(result->ok);
  // The system's reason in the brackets is not compared, only the text around it.
  EXPECT_THAT(result->message, StartsWith(fmt::format("IMAP 127.0.0.1:{} 可连通；SMTP 不通过：连接 127.0.0.1:{} 失败（",
                                                      open.port, closed)));
  EXPECT_THAT(result->message, ::testing::EndsWith("）；仅检查网络连通性，未验证授权码"));
  auto listed = email_account_list(file);
  ASSERT_EQ(listed.size(), 2u);
  // In alias order "dns" comes first, so "work" is at 1. Its failed test is remembered and shown
  // by the next list.
  EXPECT_EQ(listed[1]["last_error"], result->message);

  auto dns = email_account_test(file, "dns");
  ASSERT_TRUE(dns);
  EXPECT_THAT(dns->message, StartsWith("IMAP 不通过：无法解析 nowhere.invalid:993（"));
  EXPECT_THAT(dns->message, HasSubstr("；SMTP 不通过：服务器地址为空；"));

  // Both servers now lead to the open port. The listener is on IPv4 only, so the probe has to get
  // from "localhost" to 127.0.0.1.
  write_text(file, fmt::format("[channels.email.work]\nimap_host = \"127.0.0.1\"\nimap_port = {0}\nsmtp_host = "
                               "\"localhost\"\nsmtp_port = {0}\n",
                               open.port));
  auto passed = email_account_test(file, "work");
  ASSERT_TRUE(passed);
  EXPECT_TRUE(passed->ok);
  EXPECT_EQ(email_account_list(file)[0]["last_error"], nullptr) << "a passed test clears it";
  EXPECT_EQ(email_account_test(file, "gone").error(), "邮箱账户不存在：gone");
  EXPECT_EQ(email_test_result_json(*passed).begin().key(), "ok");
}

TEST(MailTest, AServerThatDropsAttemptsTakesTheLimit) {
  Listener full(0);
  full.fill();
  // The full queue answers neither yes nor no, so only the limit of 300 ms ends the attempt.
  auto probed = probe_tcp("127.0.0.1", full.port, std::chrono::milliseconds(300));
  ASSERT_FALSE(probed);
  EXPECT_THAT(probed.error(), HasSubstr("连接超时"));
}

}  // namespace
}  // namespace ostrel::email_accounts
