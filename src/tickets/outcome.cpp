// The outcome of a ticket told to the user's direct messages over the companion service,
// and to the requester agent's chat session.
#include <fmt/format.h>

#include "companion_files/companion_files.h"
#include "core/http.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "tickets/outcome.h"

namespace ostrel::tickets {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::relay";

// A missing or damaged file names no bot: the outcome goes to the session instead.
std::optional<companion_files::BotIdentity> identity_entry(const fs::path& data_root, const std::string& agent) {
  // Both an unreadable file and an agent without an entry end as nullopt, so callers can't tell
  // them apart and report NoIdentity for either.
  auto bots = companion_files::read_bot_identities(data_root);
  if (!bots) return std::nullopt;
  auto it = bots->find(agent);
  if (it == bots->end()) return std::nullopt;
  return it->second;
}

// Treats an empty string as absent, so the lookups below need just one test for a field that is
// missing or blank.
std::optional<std::string> nonempty(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Removes every trailing slash, since http_bot_post appends a path that starts with one; a base
// ending in "///" would otherwise give four slashes in a row.
std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Accepts exactly 12 ASCII digits: "000000000012" passes, while 11 digits, a space or a full-width
// digit fails. The characters are compared directly, so the locale plays no part.
bool valid_channel_id(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keyed on the error code and not on the state, so a ticket can be failed and an approval case at
// once; code that words the two differently has to test this first.
bool approval_case(const Ticket& t) { return t.last_error_code && *t.last_error_code == "approval_required"; }

std::string refused_url(std::string_view url) { return fmt::format("拒绝把机器人凭据发往非 https 地址：{}", url); }

}  // namespace

// The checks run from the general to the specific. Without an address, token or bot id the answer
// is NoIdentity, whatever the direct message fields say. With all three, a dm_id gives a target;
// without one, dm_linked separates Lost (linked, but the id is gone) from Unlinked.
MainDmLookup lookup_main_dm(const fs::path& data_root, const std::string& agent) {
  auto entry = identity_entry(data_root, agent);
  if (!entry) return DirectDelivery::NoIdentity;
  auto api = nonempty(entry->api_url), token = nonempty(entry->token), bot = nonempty(entry->bot_id);
  if (!api || !token || !bot) return DirectDelivery::NoIdentity;
  if (auto dm = nonempty(entry->dm_id)) return DmTarget{strip_slashes(*api), *token, *dm};
  if (entry->dm_linked) return DirectDelivery::Lost;
  return DirectDelivery::Unlinked;
}

// Asks for less than lookup_main_dm: neither bot_id nor dm_id matters here, so an agent whose
// direct messages are Unlinked or Lost can still post to a group channel.
std::optional<BotTransport> lookup_bot_transport(const fs::path& data_root, const std::string& agent) {
  auto entry = identity_entry(data_root, agent);
  if (!entry) return std::nullopt;
  auto api = nonempty(entry->api_url), token = nonempty(entry->token);
  if (!api || !token) return std::nullopt;
  return BotTransport{strip_slashes(*api), *token};
}

// Builds the text shared by direct messages, channel posts and session relays. It doesn't redact
// anything itself; each sender does that before the text leaves.
std::string compose_outcome_message(const Ticket& t, std::chrono::system_clock::time_point now) {
  bool failed = t.state == "failed", waiting = t.state == "waiting", approval = approval_case(t);
  // The first match wins. A failed ticket with approval_required gets the approval headline, yet
  // still receives the failure line below as well as the line saying where it is stuck.
  std::string headline = approval          ? "【需要你批准】"
                         : failed          ? "【工单失败】"
                         : waiting         ? "【工单卡住】"
                         : t.user_accepted ? "【人工确认完成】"
                                           : "【工单完成】";
  std::string out = headline + t.title + "\n";
  if (failed) {
    out += fmt::format("原因：{} — {}\n", t.last_error_code.value_or("unknown"),
                       t.last_error.value_or("（没有错误详情）"));
  }
  if (approval) out += fmt::format("卡在哪：{}\n", t.last_error.value_or("工人被审批拦住了，但我没拿到是哪个工具"));
  out += "结果：" + t.summary.value_or("（没有拿到结果摘要）") + "\n";
  if (t.artifacts.is_array()) {
    std::string joined;
    for (const auto& a : t.artifacts) {
      // Entries that aren't strings are skipped, because get<std::string>() throws on them. If
      // none is left, the whole artifacts line is dropped.
      if (!a.is_string()) continue;
      if (!joined.empty()) joined += "、";
      joined += a.get<std::string>();
    }
    if (!joined.empty()) out += "产物：" + joined + "\n";
  }
  // An unparseable creation time leaves out the duration line. A missing or unparseable end time
  // falls back to now, which gives the time elapsed so far.
  if (auto created = core::parse_rfc3339_millis(t.created_at)) {
    std::optional<std::int64_t> end;
    if (t.ended_at) end = core::parse_rfc3339_millis(*t.ended_at);
    std::int64_t end_ms = end ? *end : core::unix_millis(now);
    // Integer division drops the remainder: 159000 ms becomes 159 s and then 2 minutes. An end
    // before the start gives zero or a negative number, which is shown as 0.
    std::int64_t minutes = (end_ms - *created) / 1000 / 60;
    out += fmt::format("耗时：约 {} 分钟\n", std::max<std::int64_t>(0, minutes));
  }
  return out;
}

// Appends instructions for the agent to the outcome text. When notified is false the session is
// the user's only source, so the agent is told to pass the result on; when true it is told not to
// repeat it and to decide on any next step itself.
std::string compose_session_relay_text(const Ticket& t, bool notified, std::chrono::system_clock::time_point now) {
  std::string out = compose_outcome_message(t, now);
  bool failed = t.state == "failed", waiting = t.state == "waiting";
  if (!notified) {
    // Tested before the failed branch, since an approval case may also be in state failed and
    // would then get the general failure wording.
    if (approval_case(t)) {
      out +=
          "这句是系统转达：工人被审批拦住，这张单结束了。\n"
          "请把「卡在哪个工具」转告用户，并说明两条出路：把这台机器人改成 full 档再重试，或人工处理。本版没有审批入口，不要让用户去找那个入口。";
    } else if (t.state == "ready" && t.user_accepted) {
      out += "这句是系统转达：用户已人工确认这张单完成，请照实转告，不要说得像工人自报的。";
    } else if (failed) {
      out += "这句是系统转达：工单失败了。请把上面的原因转告用户，不要贴原始 JSON。";
    } else if (waiting) {
      out += "这句是系统转达：工人报告卡住了，需要用户处理。请转告用户，并说明卡在哪里。";
    } else {
      out += "这句是系统转达：请把上面的结果转告用户，不要贴原始 JSON。";
    }
    return out;
  }
  // There is no separate approval wording from here on: such a ticket takes the branch of its
  // state.
  if (failed) {
    out +=
        "这句是系统转达：工单失败了，**用户已经收到同一条私聊**。\n"
        "你不需要再把原文转述一遍。接下来由你判断：要不要补充细节、要不要换一种做法重派、或者再安排别的机器人接手 —— 也可以什么都不做。";
  } else if (waiting) {
    out +=
        "这句是系统转达：工人报告卡住了，**用户已经收到同一条私聊**。\n"
        "你不需要再把原文转述一遍。接下来由你判断：要不要帮用户处理、要不要换一个工人重派 —— 也可以什么都不做。";
  } else {
    out +=
        "这句是系统转达：那张工单做完了，**用户已经收到同一条私聊**。\n"
        "你不需要再把原文转述一遍。接下来由你判断：要不要补充完成细节、要不要据此安排下一步任务 —— 也可以两样都做，或者什么都不做。";
  }
  return out;
}

// Any https address passes on its prefix alone, which is matched case-sensitively. Plain http has
// to parse and name a loopback host.
bool bot_url_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  auto p = core::parse_url(url);
  // The parsed host is compared whole, so a longer name that merely starts with "localhost" is
  // refused. Credentials are refused too, because text before an "@" can look like the host.
  return p && !p->has_credentials && (p->host == "127.0.0.1" || p->host == "localhost" || p->host == "::1");
}

// The error side holds transport failures only. Any HTTP answer, even a 500, comes back as a
// value, so callers must check the 2xx range themselves. The limit lives in the closure and not in
// the coroutine frame, so the BotPost must outlive the start of its task.
BotPost http_bot_post(std::chrono::milliseconds limit) {
  return [limit](BotMessage m) -> core::Task<std::expected<long, std::string>> {
    core::HttpRequest request;
    request.method = "POST";
    request.url = m.api_url + "/api/system/messages";
    request.headers.push_back({"X-Bot-Auth", m.token});
    request.timeout = limit;
    request.connect_timeout = limit;
    // Callers check only the first address with bot_url_allowed, and a redirect could carry the
    // token header elsewhere. A 3xx is thus returned as it is and counts as a failed delivery.
    request.follow_redirects = false;
    // Only the status is used, so a small cap on the reply is enough.
    request.max_body = 64 * 1024;
    core::set_json_body(request,
                        core::Json{{"channel_id", m.channel_id}, {"content", m.content}, {"system_id", "000002"}});
    // The blocking HTTP call goes through run_blocking, and the job holds its own copy of the
    // request.
    auto job = [request] { return core::http_send(request); };
    auto response = co_await core::run_blocking(std::move(job));
    if (!response) co_return std::unexpected(response.error().text());
    co_return response->status;
  };
}

RequesterChannelSender::RequesterChannelSender(fs::path data_root, BotPost post)
    : data_root_(std::move(data_root)), post_(std::move(post)) {}

// Picks one destination: the ticket's source channel if its id is valid, otherwise the main direct
// message. The ticket is held by reference, so it must stay alive until the task has finished.
core::Task<std::expected<DirectDelivery, RelayFailure>> RequesterChannelSender::send(const Ticket& ticket) {
  // Redacted once here, ahead of the branch, so both destinations get the cleaned text.
  std::string content = core::redact_secrets(compose_outcome_message(ticket, std::chrono::system_clock::now()));
  std::optional<std::string> channel;
  // A missing or empty id goes quietly to the direct message; a malformed one does too, but leaves
  // a warning.
  if (ticket.source_channel_id && !ticket.source_channel_id->empty()) {
    if (valid_channel_id(*ticket.source_channel_id)) {
      channel = *ticket.source_channel_id;
    } else {
      std::string note = fmt::format("source_channel_id 不合法已退回：{} 不是 12 位纯数字，改发私聊",
                                     core::quote_debug(*ticket.source_channel_id));
      log::event(log::Level::Warn, kLog, note,
                 {log::text("event", "source_channel_id_invalid"), log::text("ticket", ticket.id),
                  log::text("channel", *ticket.source_channel_id), log::text("note", note)});
    }
  }
  // Every path in this block returns, so a failed channel post is reported as channel_failed and
  // isn't retried as a direct message.
  if (channel) {
    auto transport = lookup_bot_transport(data_root_, ticket.requester);
    if (!transport) {
      // Only the address and token are borrowed; the message still goes to the ticket's own
      // channel.
      transport = lookup_bot_transport(data_root_, "ostrel");
      if (!transport) co_return DirectDelivery::NoIdentity;
      log::event(log::Level::Warn, kLog, "按 requester 取不到发送通道，借用 ostrel 的",
                 {log::text("event", "channel_transport_fallback_to_ostrel"), log::text("ticket", ticket.id),
                  log::text("requester", ticket.requester),
                  log::text("reason", "按 requester 取不到 api_url/token，借 ostrel 的通道发群通知")});
    }
    if (!bot_url_allowed(transport->api_url)) {
      co_return std::unexpected(RelayFailure{"channel_failed", refused_url(transport->api_url)});
    }
    BotMessage message{transport->api_url, transport->token, *channel, content};
    auto status = co_await post_(std::move(message));
    if (!status) {
      co_return std::unexpected(
          RelayFailure{"channel_failed", fmt::format("发到群频道 {} 失败：{}", *channel, status.error())});
    }
    if (*status < 200 || *status > 299) {
      co_return std::unexpected(
          RelayFailure{"channel_failed", fmt::format("发到群频道 {} 失败：HTTP {}", *channel, *status)});
    }
    co_return DirectDelivery::Sent;
  }
  auto target = lookup_main_dm(data_root_, ticket.requester);
  if (!std::holds_alternative<DmTarget>(target)) {
    // The fallback would repeat the same lookup. The get is valid because the variant holds either
    // a target or a reason.
    if (ticket.requester == "ostrel") co_return std::get<DirectDelivery>(target);
    auto fallback = lookup_main_dm(data_root_, "ostrel");
    // If the fallback fails as well, the requester's own reason is returned and not that of
    // "ostrel".
    if (!std::holds_alternative<DmTarget>(fallback)) co_return std::get<DirectDelivery>(target);
    log::event(
        log::Level::Warn, kLog, "按 requester 取不到，回落到 ostrel",
        {log::text("event", "dm_fallback_to_ostrel"), log::text("ticket", ticket.id),
         log::text("requester", ticket.requester), log::text("reason", "按 requester 取不到主私聊，回落到 ostrel")});
    target = std::move(fallback);
  }
  // This reference points into target, which lives in the coroutine frame and so stays valid
  // across the await.
  const auto& dm = std::get<DmTarget>(target);
  if (!bot_url_allowed(dm.api_url)) co_return std::unexpected(RelayFailure{"dm_failed", refused_url(dm.api_url)});
  BotMessage message{dm.api_url, dm.token, dm.dm_id, content};
  auto status = co_await post_(std::move(message));
  if (!status) co_return std::unexpected(RelayFailure{"dm_failed", "发到主私聊失败：" + status.error()});
  if (*status < 200 || *status > 299)
    co_return std::unexpected(RelayFailure{"dm_failed", fmt::format("发到主私聊失败：HTTP {}", *status)});
  co_return DirectDelivery::Sent;
}

BotMainDmSender::BotMainDmSender(fs::path data_root, BotPost post)
    : data_root_(std::move(data_root)), post_(std::move(post)) {}

// Unlike RequesterChannelSender, this never falls back to another agent's bot: without a target
// the reason is returned as a value. The agent name is read again after the await for the error
// text, so the caller must keep it alive until the task ends.
core::Task<std::expected<DirectDelivery, RelayFailure>> BotMainDmSender::send(const std::string& agent,
                                                                              const std::string& text) {
  auto target = lookup_main_dm(data_root_, agent);
  if (!std::holds_alternative<DmTarget>(target)) co_return std::get<DirectDelivery>(target);
  const auto& dm = std::get<DmTarget>(target);
  if (!bot_url_allowed(dm.api_url)) co_return std::unexpected(RelayFailure{"dm_failed", refused_url(dm.api_url)});
  BotMessage message{dm.api_url, dm.token, dm.dm_id, core::redact_secrets(text)};
  auto status = co_await post_(std::move(message));
  if (!status)
    co_return std::unexpected(RelayFailure{"dm_failed", fmt::format("发到 {} 私聊失败：{}", agent, status.error())});
  if (*status < 200 || *status > 299) {
    co_return std::unexpected(RelayFailure{"dm_failed", fmt::format("发到 {} 私聊失败：HTTP {}", agent, *status)});
  }
  co_return DirectDelivery::Sent;
}

BotOutcomeRelay::BotOutcomeRelay(std::optional<fs::path> data_root, ActiveSessionLookup lookup, SessionRelayPort relay,
                                 std::shared_ptr<RequesterChannelSender> channel)
    : data_root_(std::move(data_root)),
      lookup_(std::move(lookup)),
      relay_(std::move(relay)),
      channel_(std::move(channel)) {}

core::Task<std::expected<DirectDelivery, RelayFailure>> BotOutcomeRelay::relay_direct(const Ticket& ticket) {
  // Without a channel sender, the result is the same as for an agent with no bot.
  if (!channel_) co_return DirectDelivery::NoIdentity;
  co_return co_await channel_->send(ticket);
}

core::Task<std::expected<void, RelayFailure>> BotOutcomeRelay::relay_to_session(const Ticket& ticket) {
  co_return co_await relay(ticket, false);
}

core::Task<std::expected<void, RelayFailure>> BotOutcomeRelay::relay_to_session_after_dm(const Ticket& ticket) {
  co_return co_await relay(ticket, true);
}

// Prefers the session the ticket came from and looks for an active one only when none is recorded.
core::Task<std::expected<void, RelayFailure>> BotOutcomeRelay::relay(const Ticket& ticket, bool notified) {
  std::string text = compose_session_relay_text(ticket, notified, std::chrono::system_clock::now());
  if (data_root_) {
    // The hint is added only when "ostrel" has a direct message target, whoever the requester is,
    // as it names that dm_id.
    auto ostrel = lookup_main_dm(*data_root_, "ostrel");
    if (auto* dm = std::get_if<DmTarget>(&ostrel)) {
      text += fmt::format(
          "\n\n（如果还想补充说明：调工单工具 notify_user，把要说的话放 text；它会发到用户主私聊 {}。上面的结果已经自动发过一次，没有新内容就不必再发。）",
          dm->dm_id);
    }
  }
  // Runs after the hint is appended, so the complete text is covered.
  text = core::redact_secrets(text);
  // Every argument of an await is named first: g++ 12 mishandles temporaries there.
  std::string agent = ticket.requester;
  // A recorded session is the only one tried. If it fails, the error becomes relay_source_closed
  // and no other session is looked up.
  if (ticket.source_session && !ticket.source_session->empty()) {
    std::string source = *ticket.source_session;
    // A separate copy to move from, since source is still needed for the failure text.
    std::string source_arg = source;
    auto r = co_await relay_(std::move(agent), std::move(source_arg), std::move(text));
    if (r) co_return r;
    co_return std::unexpected(
        RelayFailure{"relay_source_closed", fmt::format("原会话 {} 转达失败（{}）", source, r.error().text())});
  }
  std::optional<std::string> session;
  // An empty lookup function would throw if called; skipping it leads to relay_no_session, just as
  // when no session is found.
  if (lookup_) {
    std::string who = agent;
    session = co_await lookup_(std::move(who));
  }
  if (!session)
    co_return std::unexpected(RelayFailure{"relay_no_session", "没有活着的聊天会话（用户没打开这个 agent）"});
  std::string target = *session;
  // Here the relay's own error is passed on unchanged, unlike in the branch for a recorded
  // session.
  co_return co_await relay_(std::move(agent), std::move(target), std::move(text));
}

}  // namespace ostrel::tickets
