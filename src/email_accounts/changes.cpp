#include "brindlex/brindlex.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "credentials/credentials.h"
#include "email_accounts/email_accounts.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace ostrel::email_accounts {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::email_accounts";

Status fail(std::string text) { return std::unexpected(std::move(text)); }

std::expected<brindlex::ConfigEditTarget, std::string> email_cli_target(const DaemonOps& daemon) {
  auto binary = daemon.binary ? daemon.binary() : std::nullopt;
  if (!binary) return std::unexpected("还没定位到 brindlex 可执行文件，请稍后重试");
  return brindlex::ConfigEditTarget{*binary, daemon.config_dir};
}

// Runs `check` and, when it passes, stops a running daemon, runs `part` and starts the
// daemon again when it ran. A failed check touches nothing, the daemon included.
Status around_daemon(const DaemonOps& daemon, const std::function<Status()>& check,
                     const std::function<Status()>& part) {
  // The daemon-lifecycle lock from the check to the start again, so no other stop or start
  // (another change, an agent creation, a restart) interleaves with these command-line
  // writes, and what the check read is still what the writes replace.
  auto held = brindlex::Daemon::lifecycle_lock();
  if (check) {
    if (auto passed = check(); !passed) return passed;
  }
  bool running = daemon.port && daemon.port() != 0;
  if (running) {
    if (auto stopped = daemon.stop(); !stopped) return fail(fmt::format("停止运行时失败：{}", stopped.error()));
  }
  Status result;
  try {
    result = part();
  } catch (const std::exception& e) {
    result = fail(fmt::format("后台写入任务失败：{}", e.what()));
  }
  if (running) {
    if (auto started = daemon.start(held); !started) {
      log::event(log::Level::Warn, kLog, "邮箱配置变更后重启运行时失败", {log::text("error", started.error())});
      if (result) return fail(fmt::format("配置已保存，但运行时重启失败：{}", started.error()));
    }
  }
  return result;
}

std::optional<std::string> typed_secret(const EmailAccountInput& in) {
  if (!in.secret) return std::nullopt;
  std::string_view trimmed = core::trim(*in.secret);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first of the servers, ports and login a stored code is bound to that the save
// changes; empty when it changes none.
std::string_view moved_part(const EmailAccount& was, const EmailAccountInput& in) {
  if (was.imap_host != in.imap_host) return "IMAP 服务器";
  if (was.imap_port != in.imap_port) return "IMAP 端口";
  if (was.smtp_host != in.smtp_host) return "SMTP 服务器";
  if (was.smtp_port != in.smtp_port) return "SMTP 端口";
  if (was.username != in.username) return "登录用户名";
  return {};
}

// A save without a code keeps the stored one only for the account it was typed in for,
// on the same servers and ports: the code goes to the SMTP and IMAP servers at every
// daemon start, so a new alias or a moved server must be given the code again. These
// refusals come before the keyring is read: they say nothing of what it holds.
Status check_kept_code(const DaemonOps& daemon, const EmailAccountInput& in) {
  if (typed_secret(in)) return {};
  auto found = find_email_account(daemon.config_dir / "config.toml", in.alias);
  if (!found) return fail(found.error());
  if (!*found) return fail("这是新的邮箱账户，请填入授权码（已保存的授权码只用于原来的账户）");
  if (std::string_view moved = moved_part(**found, in); !moved.empty()) {
    return fail(fmt::format("{}改了，请重新填入授权码（已保存的授权码只用于原来的服务器和用户名）", moved));
  }
  auto existing = account_secret(in.imap_host, in.username);
  if (!existing) return fail(fmt::format("读取系统钥匙串失败：{}", existing.error()));
  if (!*existing) return fail("请填入授权码");
  return {};
}

Status save_part(const DaemonOps& daemon, const EmailAccountInput& in) {
  if (auto ok = validate_email_input(in); !ok) return ok;
  auto target = email_cli_target(daemon);
  if (!target) return fail(target.error());
  // Without a typed code the stored one stays, as check_kept_code allowed.
  if (std::optional<std::string> secret = typed_secret(in); secret && in.save_secret) {
    auto stored = credentials::store_credential(in.imap_host, in.username, *secret);
    if (!stored) return fail(fmt::format("保存授权码到系统钥匙串失败：{}", stored.error()));
    forget_code_for_this_run(in.imap_host, in.username);
  } else if (secret) {
    remember_code_for_this_run(in.imap_host, in.username, *secret);
  }

  std::string p = "channels.email." + in.alias;
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::vector<brindlex::ConfigEdit> edits = {
      {true, p, ""},
      {false, p + ".imap_host", in.imap_host},
      {false, p + ".imap_port", std::to_string(in.imap_port)},
      {false, p + ".username", in.username},
      {false, p + ".password", ""},
      {false, p + ".smtp_password", ""},
      {false, p + ".smtp_host", in.smtp_host},
      {false, p + ".smtp_port", std::to_string(in.smtp_port)},
      {false, p + ".smtp_tls", "true"},
      {false, p + ".from_address", in.address},
      {false, p + ".observer_mode", flag(in.observer_mode)},
      {false, p + ".enabled", flag(in.enabled)},
  };
  if (auto applied = brindlex::apply_config_edits(*target, edits); !applied) {
    return fail(fmt::format("写入邮箱配置失败：{}", applied.error()));
  }
  record_email_last_error(in.alias, std::nullopt);
  log::event(
      log::Level::Info, kLog, "邮箱账户已保存",
      {log::text("alias", in.alias), log::text("provider", in.provider), log::text("enabled", flag(in.enabled))});
  return {};
}

Status delete_part(const DaemonOps& daemon, const std::string& alias) {
  if (auto ok = validate_email_alias(alias); !ok) return ok;
  fs::path config_toml = daemon.config_dir / "config.toml";
  auto found = find_email_account(config_toml, alias);
  if (!found) return fail(found.error());
  if (!*found) return fail(fmt::format("邮箱账户不存在：{}", alias));
  auto target = email_cli_target(daemon);
  if (!target) return fail(target.error());
  // A hand-written alias such as "--yes" would be read as an option.
  if (alias.starts_with("-")) return fail(fmt::format("删除邮箱配置失败：{}", "别名以 - 开头，不能交给命令行"));
  auto ran = brindlex::run_daemon_command(*target, "channels delete", {"channels", "delete", "email", alias, "--yes"});
  if (!ran) return fail(fmt::format("删除邮箱配置失败：{}", ran.error()));
  if (!ran->success) {
    std::string_view why = core::trim(ran->err);
    if (why.empty()) why = core::trim(ran->out);
    return fail(fmt::format("删除邮箱配置失败：{}", why));
  }
  const EmailAccount& gone = **found;
  bool shared = false;
  if (auto rest = read_email_accounts(config_toml); !rest) {
    log::event(log::Level::Warn, kLog, "删除后重读邮箱配置失败，继续清理钥匙串", {log::text("error", rest.error())});
  } else if (keyring_entry_shared(*rest, gone.imap_host, gone.username)) {
    log::event(log::Level::Warn, kLog, "仍有其它邮箱账户共用同一个钥匙串条目，保留授权码",
               {log::text("alias", alias), log::text("host", gone.imap_host)});
    shared = true;
  }
  if (!shared && !gone.imap_host.empty() && !gone.username.empty()) {
    forget_code_for_this_run(gone.imap_host, gone.username);
    auto deleted = credentials::delete_credential(gone.imap_host, gone.username);
    if (!deleted) return fail(fmt::format("账户已删除，但系统钥匙串里的授权码清除失败：{}", deleted.error()));
  }
  record_email_last_error(alias, std::nullopt);
  log::event(log::Level::Info, kLog, "邮箱账户已删除", {log::text("alias", alias)});
  return {};
}

std::string gai_text(int code) {
  if (code == EAI_SYSTEM) return core::os_error_text(errno);
  return gai_strerror(code);
}

// One connect with a time limit; nothing is sent.
Status connect_once(const addrinfo& ai, std::chrono::milliseconds limit) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return fail(core::os_error_text(errno));
  Status result;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      result = fail(core::os_error_text(errno));
    } else {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        result = fail(fmt::format("连接超时（{} 秒）", limit.count() / 1000.0));
      } else if (ready < 0) {
        result = fail(core::os_error_text(errno));
      } else {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) result = fail(core::os_error_text(err));
      }
    }
  }
  ::close(fd);
  return result;
}

// An account as the settings list shows it; whether its password is in the keyring and its
// last error are looked up beside it.
struct ListedAccount {
  const EmailAccount& account;
  bool has_secret = false;
  std::optional<std::string> last_error;
};

template <auto Member>
constexpr auto kAccountMember = [](const ListedAccount& l) -> const auto& { return l.account.*Member; };

constexpr core::JsonRecord kListedAccountJson{
    core::Field{"alias", kAccountMember<&EmailAccount::alias>},
    core::Field{"address", kAccountMember<&EmailAccount::from_address>},
    core::Field{
        "provider",
        [](const ListedAccount& l) { return guess_email_provider(l.account.imap_host, l.account.from_address); }},
    core::Field{"username", kAccountMember<&EmailAccount::username>},
    core::Field{"imap_host", kAccountMember<&EmailAccount::imap_host>},
    core::Field{"imap_port", kAccountMember<&EmailAccount::imap_port>},
    core::Field{"smtp_host", kAccountMember<&EmailAccount::smtp_host>},
    core::Field{"smtp_port", kAccountMember<&EmailAccount::smtp_port>},
    core::Field{"has_secret", &ListedAccount::has_secret},
    core::Field{"observer_mode", kAccountMember<&EmailAccount::observer_mode>},
    core::Field{"enabled", kAccountMember<&EmailAccount::enabled>},
    core::Field{"last_error", &ListedAccount::last_error},
};

}  // namespace

core::OrderedJson email_account_list(const fs::path& config_toml) {
  core::OrderedJson list = core::OrderedJson::array();
  auto accounts = read_email_accounts(config_toml);
  if (!accounts) {
    log::event(log::Level::Warn, kLog, "列出邮箱账户失败", {log::text("error", accounts.error())});
    return list;
  }
  for (const EmailAccount& a : *accounts) {
    bool has_secret = false;
    if (!a.imap_host.empty() && !a.username.empty()) {
      auto secret = account_secret(a.imap_host, a.username);
      if (secret) {
        has_secret = secret->has_value();
      } else {
        log::event(log::Level::Warn, kLog, "读取系统钥匙串失败",
                   {log::text("host", a.imap_host), log::text("error", secret.error())});
      }
    }
    list.push_back(kListedAccountJson.of(ListedAccount{a, has_secret, email_last_error(a.alias)}));
  }
  return list;
}

Status email_account_save(const DaemonOps& daemon, const EmailAccountInput& input) {
  if (auto ok = validate_email_input(input); !ok) return ok;
  return around_daemon(
      daemon, [&] { return check_kept_code(daemon, input); }, [&] { return save_part(daemon, input); });
}

Status email_account_delete(const DaemonOps& daemon, const std::string& alias) {
  if (auto ok = validate_email_alias(alias); !ok) return ok;
  return around_daemon(daemon, nullptr, [&] { return delete_part(daemon, alias); });
}

Status probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  if (host.empty()) return fail("服务器地址为空");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("无法解析 {}:{}（{}）", host, port, gai_text(rc)));
  }
  std::string last = "没有可用的解析结果";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto connected = connect_once(*ai, limit);
    if (connected) {
      ::freeaddrinfo(found);
      return {};
    }
    last = connected.error();
  }
  ::freeaddrinfo(found);
  return fail(fmt::format("连接 {}:{} 失败（{}）", host, port, last));
}

constexpr core::JsonRecord kTestResultJson{
    core::Field{"ok", &EmailTestResult::ok},
    core::Field{"imap_ok", &EmailTestResult::imap_ok},
    core::Field{"smtp_ok", &EmailTestResult::smtp_ok},
    core::Field{"message", &EmailTestResult::message},
};

core::OrderedJson email_test_result_json(const EmailTestResult& r) { return kTestResultJson.of(r); }

std::expected<EmailTestResult, std::string> email_account_test(const fs::path& config_toml, const std::string& alias,
                                                               std::chrono::milliseconds limit) {
  OSTREL_CHECK(validate_email_alias(alias));
  OSTREL_TRY(found, find_email_account(config_toml, alias));
  if (!*found) return std::unexpected(fmt::format("邮箱账户不存在：{}", alias));
  const EmailAccount& a = **found;
  auto imap = probe_tcp(a.imap_host, a.imap_port, limit);
  auto smtp = probe_tcp(a.smtp_host, a.smtp_port, limit);
  EmailTestResult r;
  r.imap_ok = imap.has_value();
  r.smtp_ok = smtp.has_value();
  r.ok = r.imap_ok && r.smtp_ok;
  std::string imap_part = r.imap_ok ? fmt::format("IMAP {}:{} 可连通", a.imap_host, a.imap_port)
                                    : fmt::format("IMAP 不通过：{}", imap.error());
  std::string smtp_part = r.smtp_ok ? fmt::format("SMTP {}:{} 可连通", a.smtp_host, a.smtp_port)
                                    : fmt::format("SMTP 不通过：{}", smtp.error());
  r.message = fmt::format("{}；{}；{}", imap_part, smtp_part, "仅检查网络连通性，未验证授权码");
  record_email_last_error(alias, r.ok ? std::nullopt : std::optional<std::string>(r.message));
  return r;
}

}  // namespace ostrel::email_accounts
