#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/url.h"
#include "monitors/monitor.h"

namespace ostrel::monitor {

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::superagent::monitor_notify";
constexpr const char* kDefaultSystemId = "000003";

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool credential_url_allowed(std::string_view url) {
  auto p = core::parse_url(url);
  if (!p) return false;
  return p->scheme == "https" || (p->scheme == "http" && core::is_loopback_host(p->host));
}

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

MonitorNotifyConfig load_monitor_notify_config(const fs::path& path) {
  MonitorNotifyConfig cfg;
  if (auto text = core::read_file(path, 1u << 20); text && core::is_valid_utf8(*text)) {
    auto parsed = core::parse_strict_json(*text);
    if (parsed && parsed->is_object()) {
      MonitorNotifyConfig file;
      bool ok = true;
      auto read = [&](const char* k, std::optional<std::string>& out) {
        auto it = parsed->find(k);
        if (it == parsed->end() || it->is_null()) return;
        if (!it->is_string()) {
          ok = false;
          return;
        }
        out = it->get<std::string>();
      };
      read("system_id", file.system_id);
      read("api_url", file.api_url);
      read("bot_token", file.bot_token);
      read("default_dm_id", file.default_dm_id);
      if (ok) cfg = file;
    }
  }
  auto over = [](const char* name, std::optional<std::string>& field) {
    if (auto v = trimmed_nonblank(core::env_text(name))) field = *v;
  };
  over("OSTRELAI_MONITOR_SYSTEM_ID", cfg.system_id);
  over("OSTRELAI_MONITOR_API_URL", cfg.api_url);
  over("OSTRELAI_MONITOR_BOT_TOKEN", cfg.bot_token);
  over("OSTRELAI_MONITOR_DM_ID", cfg.default_dm_id);
  return cfg;
}

BotDmNotifier::BotDmNotifier(fs::path config_path, std::string builtin_base)
    : config_path_(std::move(config_path)), builtin_base_(std::move(builtin_base)) {}

std::optional<std::string> BotDmNotifier::default_dm_id() const {
  return trimmed_nonblank(load_monitor_notify_config(config_path_).default_dm_id);
}

NotifyOutcome BotDmNotifier::send_dm(const std::string& channel_id, std::string content) const {
  auto cfg = load_monitor_notify_config(config_path_);
  std::string system_id = trimmed_nonblank(cfg.system_id).value_or(kDefaultSystemId);
  auto token = trimmed_nonblank(cfg.bot_token);
  if (!token) {
    return {
        .kind = NotifyOutcome::Kind::Missing,
        .message = fmt::format("{} 没配 bot_token（系统服务号 {} 的调用鉴权用）", "monitor-config.json", system_id)};
  }
  std::string base = strip_trailing_slashes(trimmed_nonblank(cfg.api_url).value_or(builtin_base_));
  std::string url = base + "/api/system/messages";
  if (!credential_url_allowed(url)) {
    return {.kind = NotifyOutcome::Kind::Failed,
            .message = fmt::format("请求 {} 失败：{}", url, "拒绝用明文 http 发送凭据（只允许 https 或本机地址）")};
  }
  core::Json body = {{"channel_id", channel_id}, {"content", std::move(content)}, {"system_id", system_id}};
  core::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = std::chrono::seconds(15);
  request.headers.push_back({"X-Bot-Auth", *token});
  request.progress = [c = cancel](std::uint64_t, std::optional<std::uint64_t>) { return !(c && c->stop.load()); };
  request.max_body = 1u << 20;
  core::set_json_body(request, body);
  auto answer = core::answer_of(core::http_send(request));
  if (!answer)
    return {.kind = NotifyOutcome::Kind::Failed,
            .message = fmt::format("请求 {} 失败：{}", url, answer.error().text())};
  if (answer->status >= 200 && answer->status < 300) {
    NotifyOutcome out{.kind = NotifyOutcome::Kind::Sent};
    if (auto parsed = core::parse_json(answer->body); parsed && parsed->is_object()) {
      auto pick = [&](const char* k) -> std::optional<std::string> {
        auto v = core::get_string(*parsed, k);
        if (!v || v->empty()) return std::nullopt;
        return v;
      };
      out.message_id = pick("id");
      out.sender_name = pick("sender_name");
      out.sender_type = pick("sender_type");
    }
    return out;
  }
  std::string reason;
  if (auto parsed = core::parse_json(answer->body); parsed && parsed->is_object()) {
    if (auto m = core::get_string(*parsed, "message"); m && !core::trim(*m).empty()) reason = *m;
  }
  if (reason.empty()) {
    const std::string text = core::utf8_lossy(answer->body);
    reason = std::string(core::first_chars(core::trim(text), 200));
  }
  if (reason.empty()) reason = "（服务端没给原因）";
  return {.kind = NotifyOutcome::Kind::Failed, .message = fmt::format("HTTP {}：{}", answer->status, reason)};
}

void write_notify_template(const fs::path& path, const std::string& builtin_base) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
      log::event(log::Level::Warn, kTarget, "监控通知配置文件对其他用户可读（含 bot_token），建议 chmod 600",
                 {log::text("path", path.string())});
    }
    return;
  }
  core::OrderedJson tpl;
  tpl["api_url"] = builtin_base;
  tpl["bot_token"] = "";
  tpl["default_dm_id"] = "";
  tpl["system_id"] = kDefaultSystemId;
  // The bot token goes into this file: a private folder, a private file.
  fs::create_directories(path.parent_path(), ec);
  core::set_mode_nofollow(path.parent_path(), 0700);
  auto written = core::write_file_atomic(path, tpl.dump(2) + "\n", {.mode = 0600});
  if (ec || !written) {
    std::string error = ec ? ec.message() : written.error().error.message();
    log::event(log::Level::Warn, kTarget, "写监控通知配置模板失败（继续跑）",
               {log::text("path", path.string()), log::text("error", error)});
  }
}

}  // namespace ostrel::monitor
