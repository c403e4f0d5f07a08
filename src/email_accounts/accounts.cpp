#include "email_accounts/email_accounts.h"

#include "brindlex/brindlex.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/toml.h"
#include "core/try.h"
#include "credentials/credentials.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

namespace ostrel::email_accounts {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::email_accounts";

struct Preset {
  std::string_view domain;
  std::string_view label;
};
constexpr std::array<Preset, 17> kPresets = {{
    {"qq.com", "qq"},
    {"foxmail.com", "qq"},
    {"exmail.qq.com", "qq"},
    {"163.com", "163"},
    {"126.com", "126"},
    {"sina.com", "sina"},
    {"sina.cn", "sina"},
    {"aliyun.com", "aliyun"},
    {"aliyun.cn", "aliyun"},
    {"mxhichina.com", "aliyun"},
    {"gmail.com", "gmail"},
    {"googlemail.com", "gmail"},
    {"outlook.com", "outlook"},
    {"hotmail.com", "outlook"},
    {"live.com", "outlook"},
    {"msn.com", "outlook"},
    {"office365.com", "outlook"},
}};
constexpr std::array<std::string_view, 8> kProviders = {"qq",     "163",   "126",     "sina",
                                                        "aliyun", "gmail", "outlook", "custom"};

std::uint16_t read_port(const core::TomlTable& doc, const core::TomlPath& path, std::uint16_t fallback) {
  if (auto n = doc.get_int(path)) return *n >= 0 && *n <= 65535 ? static_cast<std::uint16_t>(*n) : fallback;
  if (auto text = doc.get_string(path)) {
    auto n = core::parse_u32(*text);
    if (n && *n <= 65535) return static_cast<std::uint16_t>(*n);
  }
  return fallback;
}

bool read_flag(const core::TomlTable& doc, const core::TomlPath& path) {
  if (auto b = doc.get_bool(path)) return *b;
  if (auto text = doc.get_string(path)) return *text != "false";
  return true;
}

std::optional<std::string_view> preset_in(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const Preset& p : kPresets) {
    if (text.find(p.domain) != std::string_view::npos) return p.label;
  }
  return std::nullopt;
}

bool has_space_or_control(std::string_view s) {
  if (core::has_unicode_space(s)) return true;
  std::string valid = core::utf8_lossy(s);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Codes typed this run without "remember": kept so the daemon still gets them, in
// memory only, never logged.
struct RunSecrets {
  std::mutex mutex;
  std::map<std::string, std::string> by_account;
};
RunSecrets& run_secrets() {
  static RunSecrets s;
  return s;
}
std::string account_key(std::string_view host, std::string_view user) { return fmt::format("{}|{}", host, user); }

struct LastErrors {
  std::mutex mutex;
  std::map<std::string, std::string> by_alias;
};
LastErrors& last_errors() {
  static LastErrors t;
  return t;
}

}  // namespace

void remember_code_for_this_run(std::string_view host, std::string_view user, std::string code) {
  auto& s = run_secrets();
  std::lock_guard lock(s.mutex);
  s.by_account[account_key(host, user)] = std::move(code);
}

void forget_code_for_this_run(std::string_view host, std::string_view user) {
  auto& s = run_secrets();
  std::lock_guard lock(s.mutex);
  s.by_account.erase(account_key(host, user));
}

std::expected<std::optional<std::string>, std::string> account_secret(std::string_view imap_host,
                                                                      std::string_view username) {
  // A code typed this run is the latest one given for the login: it goes before the
  // keyring's, which would otherwise follow the servers of the save that typed it.
  {
    auto& s = run_secrets();
    std::lock_guard lock(s.mutex);
    if (auto it = s.by_account.find(account_key(imap_host, username)); it != s.by_account.end()) {
      return std::optional<std::string>(it->second);
    }
  }
  OSTREL_TRY(stored, credentials::read_stored_credential(imap_host, username));
  if (*stored) return std::optional<std::string>((*stored)->secret);
  return std::optional<std::string>();
}

std::expected<std::vector<EmailAccount>, std::string> read_email_accounts(const fs::path& config_toml) {
  auto bytes = core::read_file(config_toml, 16 << 20);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<EmailAccount>{};
    return std::unexpected(fmt::format("读取邮箱配置失败（{}）：{}", core::display_path(config_toml),
                                       core::os_error_text(bytes.error().value())));
  }
  auto doc = core::TomlTable::parse(*bytes);
  if (!doc) return std::unexpected(fmt::format("邮箱配置格式不正确：{}", doc.error().text()));
  std::vector<EmailAccount> accounts;
  if (!doc->is_table({"channels", "email"})) return accounts;
  for (const std::string& alias : doc->keys({"channels", "email"})) {
    core::TomlPath table({"channels", "email", alias});
    if (!doc->is_table(table)) continue;
    auto keys = doc->keys(table);
    bool nested = std::any_of(keys.begin(), keys.end(),
                              [&](const std::string& k) { return doc->holds_table({"channels", "email", alias, k}); });
    if (nested) continue;
    if (auto ok = validate_email_alias(alias); !ok) {
      log::event(log::Level::Warn, kLog, "邮箱配置里有非法别名，已跳过", {log::text("alias", alias)});
      continue;
    }
    auto field = [&](std::string_view key) { return doc->scalar_text({"channels", "email", alias, key}).value_or(""); };
    EmailAccount a;
    a.alias = alias;
    a.from_address = field("from_address");
    a.username = field("username");
    a.imap_host = field("imap_host");
    a.smtp_host = field("smtp_host");
    a.imap_port = read_port(*doc, {"channels", "email", alias, "imap_port"}, 993);
    a.smtp_port = read_port(*doc, {"channels", "email", alias, "smtp_port"}, 465);
    a.observer_mode = read_flag(*doc, {"channels", "email", alias, "observer_mode"});
    a.enabled = read_flag(*doc, {"channels", "email", alias, "enabled"});
    accounts.push_back(std::move(a));
  }
  std::sort(accounts.begin(), accounts.end(), [](const auto& x, const auto& y) { return x.alias < y.alias; });
  return accounts;
}

std::expected<std::optional<EmailAccount>, std::string> find_email_account(const fs::path& config_toml,
                                                                           std::string_view alias) {
  OSTREL_TRY(accounts, read_email_accounts(config_toml));
  for (auto& a : *accounts) {
    if (a.alias == alias) return std::optional<EmailAccount>(std::move(a));
  }
  return std::optional<EmailAccount>();
}

Status validate_email_alias(std::string_view alias) {
  if (alias.empty()) return std::unexpected("别名不能为空");
  if (core::char_count(alias) > 64) return std::unexpected(fmt::format("别名最长 {} 个字符", 64));
  bool allowed = std::all_of(alias.begin(), alias.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!allowed) return std::unexpected("别名只能包含小写字母、数字、下划线和中划线（[a-z0-9_-]）");
  return {};
}

Status validate_email_input(const EmailAccountInput& in) {
  if (auto ok = validate_email_alias(in.alias); !ok) return ok;
  if (in.alias.find('-') != std::string::npos)
    return std::unexpected("运行时渠道别名不允许中划线，请改用下划线（例如 work_qq）");
  if (in.alias.front() == '_' || in.alias.back() == '_')
    return std::unexpected("运行时渠道别名必须以字母或数字开头和结尾");
  if (in.alias.find("__") != std::string::npos) {
    return std::unexpected("运行时渠道别名不允许连续两个下划线（__ 是环境变量路径分隔符）");
  }
  if (in.address.empty()) return std::unexpected("邮箱地址不能为空");
  std::size_t at = in.address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == in.address.size() ||
      in.address.find('@', at + 1) != std::string::npos) {
    return std::unexpected("邮箱地址必须包含一个 @，且 @ 两边都不能为空");
  }
  if (has_space_or_control(in.address)) return std::unexpected("邮箱地址不能包含空白或控制字符");
  if (std::find(kProviders.begin(), kProviders.end(), in.provider) == kProviders.end()) {
    std::vector<std::string> labels(kProviders.begin(), kProviders.end());
    return std::unexpected(fmt::format("未知的邮箱服务商：{}（可选 {}）", in.provider, fmt::join(labels, "/")));
  }
  if (auto ok = credentials::validate_username(in.username); !ok)
    return std::unexpected(fmt::format("用户名不合法：{}", ok.error()));
  if (auto ok = credentials::validate_host(in.imap_host); !ok) {
    return std::unexpected(fmt::format("IMAP 服务器地址不合法：{}", ok.error()));
  }
  if (auto ok = credentials::validate_host(in.smtp_host); !ok) {
    return std::unexpected(fmt::format("SMTP 服务器地址不合法：{}", ok.error()));
  }
  if (in.imap_port == 0) return std::unexpected(fmt::format("{}端口必须在 1~65535 之间", "IMAP "));
  if (in.smtp_port == 0) return std::unexpected(fmt::format("{}端口必须在 1~65535 之间", "SMTP "));
  return {};
}

std::string guess_email_provider(std::string_view imap_host, std::string_view address) {
  if (auto label = preset_in(core::ascii_lower(imap_host))) return std::string(*label);
  std::size_t at = address.rfind('@');
  std::string domain = at == std::string_view::npos ? std::string() : core::ascii_lower(address.substr(at + 1));
  if (auto label = preset_in(domain)) return std::string(*label);
  return "custom";
}

bool keyring_entry_shared(const std::vector<EmailAccount>& accounts, std::string_view imap_host,
                          std::string_view username) {
  return std::any_of(accounts.begin(), accounts.end(),
                     [&](const EmailAccount& a) { return a.imap_host == imap_host && a.username == username; });
}

void record_email_last_error(const std::string& alias, std::optional<std::string> message) {
  auto& t = last_errors();
  std::lock_guard lock(t.mutex);
  if (message) {
    t.by_alias[alias] = std::move(*message);
  } else {
    t.by_alias.erase(alias);
  }
}

std::optional<std::string> email_last_error(const std::string& alias) {
  auto& t = last_errors();
  std::lock_guard lock(t.mutex);
  if (auto it = t.by_alias.find(alias); it != t.by_alias.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> email_channel_env(const fs::path& config_dir) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto accounts = read_email_accounts(config_dir / "config.toml");
  if (!accounts) {
    log::event(log::Level::Warn, kLog, "邮箱账户环境变量注入：配置读取失败，跳过",
               {log::text("error", accounts.error())});
    return pairs;
  }
  std::map<std::string, std::string> stems;
  for (const EmailAccount& a : *accounts) {
    if (!a.enabled) continue;
    std::string stem = a.alias;
    for (char& c : stem) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
    }
    if (auto taken = stems.find(stem); taken != stems.end()) {
      log::event(log::Level::Warn, kLog, "邮箱账户别名的环境变量名冲突，已跳过",
                 {log::text("alias", a.alias), log::text("other", taken->second)});
      continue;
    }
    stems[stem] = a.alias;
    auto secret = account_secret(a.imap_host, a.username);
    if (!secret) {
      log::event(log::Level::Warn, kLog, "读取系统钥匙串失败，跳过环境变量注入",
                 {log::text("alias", a.alias), log::text("error", secret.error())});
      continue;
    }
    if (!*secret) {
      log::event(log::Level::Warn, kLog, "系统钥匙串里没有该邮箱的授权码，跳过环境变量注入",
                 {log::text("alias", a.alias)});
      continue;
    }
    std::string name = "BRINDLEX_channels__email__" + stem;
    pairs.emplace_back(name + "__password", **secret);
    pairs.emplace_back(name + "__smtp_password", **secret);
    pairs.emplace_back(name + "__enabled", "true");
  }
  return pairs;
}

void install_email_boot_contribution() {
  brindlex::BootContribution c;
  c.name = "email_accounts";
  c.environment = [](const fs::path&, const fs::path& config_dir) { return email_channel_env(config_dir); };
  brindlex::install_boot_contribution(std::move(c));
}

}  // namespace ostrel::email_accounts

namespace ostrel::email_accounts {

std::expected<EmailAccountInput, std::string> parse_email_input(const core::Json& input) {
  if (!input.is_object()) return std::unexpected("invalid type: expected struct EmailAccountInput");
  EmailAccountInput in;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = input.find(key);
    if (it == input.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
    out = it->get<std::string>();
    return {};
  };
  auto port = [&](const char* key, std::uint16_t& out) -> Status {
    auto it = input.find(key);
    if (it == input.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_number_integer()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
    auto n = it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 65535) n = 65536;
    if (n < 0 || n > 65535) return std::unexpected(fmt::format("invalid value for field `{}`, expected u16", key));
    out = static_cast<std::uint16_t>(n);
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = input.find(key);
    if (it == input.end() || it->is_null()) return {};
    if (!it->is_boolean()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
    out = it->get<bool>();
    return {};
  };
  for (auto step : {text("alias", in.alias), text("address", in.address), text("provider", in.provider),
                    text("username", in.username), text("imap_host", in.imap_host), port("imap_port", in.imap_port),
                    text("smtp_host", in.smtp_host), port("smtp_port", in.smtp_port)}) {
    if (!step) return std::unexpected(step.error());
  }
  if (auto it = input.find("secret"); it != input.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("invalid type for field `secret`");
    in.secret = it->get<std::string>();
  }
  for (auto step :
       {flag("save_secret", in.save_secret), flag("observer_mode", in.observer_mode), flag("enabled", in.enabled)}) {
    if (!step) return std::unexpected(step.error());
  }
  return in;
}

}  // namespace ostrel::email_accounts
