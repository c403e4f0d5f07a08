// One attempt of a ticket in the worker's own chat session, its report file and the
// answers it gives to the worker's approval requests.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "tickets/runtime.h"

namespace ostrel::tickets {

namespace asio = core::asio;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::runner";

// The agent writes these files: a FIFO or device in their place is refused, never waited on.
std::optional<std::string> read_utf8(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string reader_end_text(const brindlex::WsReaderEnd& end) {
  switch (end.kind) {
    case brindlex::WsReaderEnd::Kind::PeerClosed: return "PeerClosed";
    case brindlex::WsReaderEnd::Kind::ConsumerGone: return "ReceiverGone";
    case brindlex::WsReaderEnd::Kind::Failed: return "Error(" + core::quote_debug(end.text) + ")";
    default: return "";
  }
}

RunFailed connect_failure(const brindlex::WsError& e) {
  using K = brindlex::WsError::Kind;
  switch (e.kind) {
    case K::HandshakeRejected:
      return {fmt::format("握手被拒 HTTP {}：{}", e.status, e.text),
              (e.status == 401 || e.status == 403) ? "denied" : "bad_request"};
    case K::ConnectFailed:
    case K::SendFailed: return {e.text, "disconnected"};
    case K::Protocol: return {"协议错误：" + e.text, "worker_error"};
    case K::ConnectionClosed: return {"连接已关闭", "disconnected"};
  }
  return {e.text, "disconnected"};
}

// Owns the run's session: every way out closes it, a dropped run in the background.
class SessionCloseGuard {
 public:
  SessionCloseGuard(asio::any_io_executor executor, brindlex::WsChatSession session)
      : executor_(std::move(executor)), session_(std::move(session)) {}
  SessionCloseGuard(const SessionCloseGuard&) = delete;
  SessionCloseGuard& operator=(const SessionCloseGuard&) = delete;
  ~SessionCloseGuard() {
    if (!session_) return;
    try {
      asio::co_spawn(executor_, brindlex::ws_close_session(std::move(*session_)), asio::detached);
    } catch (...) {
      // The runtime is going away: the session is simply dropped.
    }
  }
  brindlex::WsChatSession& session() { return *session_; }
  core::Task<void> close() {
    if (!session_) co_return;
    auto s = std::move(*session_);
    session_.reset();
    co_await brindlex::ws_close_session(std::move(s));
  }

 private:
  asio::any_io_executor executor_;
  std::optional<brindlex::WsChatSession> session_;
};

bool inbox_has_entries(const fs::path& work_dir) {
  std::error_code ec;
  fs::directory_iterator it(work_dir / "inbox", ec);
  return !ec && it != fs::directory_iterator();
}

// "BLOCKED <id> …" as the last non-blank line of the done text.
bool ends_blocked(const std::optional<std::string>& done_text, const std::string& ticket_id) {
  if (!done_text) return false;
  auto lines = core::split_lines(*done_text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto line = core::trim(*it);
    if (line.empty()) continue;
    std::string head = "BLOCKED " + ticket_id;
    return line == head || line.starts_with(head + " ") || line.starts_with(head + "\t");
  }
  return false;
}

std::vector<std::string> split_segments(std::string_view command) {
  std::vector<std::string> segments;
  std::string current;
  for (char c : command) {
    if (c == '\n' || c == ';' || c == '&' || c == '|') {
      segments.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

// Words split at any Unicode white space.
std::vector<std::string> words_of(std::string_view segment) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < segment.size()) {
    unsigned char c = static_cast<unsigned char>(segment[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::string_view ch = segment.substr(i, len);
    char32_t cp = c;
    if (len > 1 && ch.size() == len) {
      cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3f);
    }
    if (core::is_unicode_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(ch);
    }
    i += ch.size();
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::optional<std::string> root_pattern(std::string operand) {
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!operand.empty() && strip(operand.front())) operand.erase(operand.begin());
  while (!operand.empty() && strip(operand.back())) operand.pop_back();
  if (operand == "/" || operand == "//" || operand == "/." || operand == "/./") return "rm -rf /";
  if (operand == "/*" || operand == "//*") return "rm -rf /*";
  return std::nullopt;
}

std::optional<std::string> segment_denied(const std::vector<std::string>& words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    auto slash = word.rfind('/');
    std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
    if (base.empty()) return std::nullopt;
    if (base == "env") {
      ++i;
      while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].starts_with("-"))) ++i;
      continue;
    }
    if (base == "command" || base == "sudo") {
      ++i;
      while (i < words.size() && words[i].starts_with("-")) ++i;
      continue;
    }
    if (base == "timeout") {
      ++i;
      if (i < words.size() && words[i].starts_with("-")) {
        ++i;
        if (i < words.size() && !words[i].starts_with("-")) ++i;
      }
      if (i < words.size() && !words[i].starts_with("-")) ++i;
      continue;
    }
    if (base != "rm") return std::nullopt;
    bool recursive = false, end_of_options = false;
    std::vector<std::string> operands;
    for (std::size_t k = i + 1; k < words.size(); ++k) {
      const std::string& w = words[k];
      bool candidate = true;
      if (!end_of_options) {
        candidate = false;
        if (w == "--")
          end_of_options = true;
        else if (w == "--preserve-root")
          return std::nullopt;
        else if (w == "--recursive")
          recursive = true;
        else if (w.starts_with("--")) {
        } else if (w.starts_with("-") && w.size() > 1) {
          if (w.find_first_of("rR", 1) != std::string::npos) recursive = true;
        } else {
          candidate = true;
        }
      }
      if (!candidate) continue;
      if (!w.empty() && w[0] >= '0' && w[0] <= '9' && w.find('>') != std::string::npos) continue;
      operands.push_back(w);
    }
    if (!recursive) return std::nullopt;
    for (const auto& op : operands) {
      if (auto p = root_pattern(op)) return p;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

struct FrameLoopState {
  std::string streamed;
  std::optional<core::Json> first_denial;
};

}  // namespace

// report.json

std::optional<core::Json> read_report_value(const fs::path& config_dir, const fs::path& tickets_dir,
                                            const std::string& ticket_id, const std::string& worker) {
  fs::path first = ticket_work_dir(config_dir, worker, ticket_id) / "report.json";
  fs::path second = tickets_dir / ticket_id / "report.json";
  fs::path used = first;
  auto text = read_utf8(first);
  if (!text) {
    used = second;
    text = read_utf8(second);
  }
  if (!text) return std::nullopt;
  auto parsed = core::parse_json_described(*text);
  if (!parsed) {
    log::event(log::Level::Warn, kLog, "report.json 不是合法 JSON，按缺失处理",
               {log::text("path", used.string()), log::display("error", parsed.error())});
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<ReportFile> parse_report(const core::Json& value, bool warn) {
  if (!value.is_object()) return std::nullopt;
  ReportFile r;
  if (auto s = value.find("summary"); s != value.end() && s->is_string())
    r.summary = std::string(core::trim(s->get<std::string>()));
  if (auto a = value.find("artifacts"); a != value.end() && a->is_array()) {
    for (const auto& item : *a) {
      if (item.is_string()) r.artifacts.push_back(item.get<std::string>());
    }
  }
  if (auto n = value.find("notes"); n != value.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto s = value.find("status"); s != value.end() && s->is_string()) {
    std::string status = s->get<std::string>();
    auto known = std::ranges::find(kReportStatuses, std::string_view(status), &ReportStatusName::text);
    if (known != std::end(kReportStatuses))
      r.status = known->status;
    else if (warn)
      log::event(log::Level::Warn, kLog, "report.json 的 status 不认识，忽略该字段", {log::text("status", status)});
  }
  return r;
}

bool has_usable_summary(const std::optional<std::string>& done_text, const std::optional<core::Json>& report) {
  if (report) {
    if (auto r = parse_report(*report, false); r && !r->summary.empty()) return true;
  }
  return done_text && !core::trim(*done_text).empty();
}

// approvals

CommandVerdict check_shell_command(std::string_view summary) {
  auto at = summary.find("command:");
  std::string_view rest = at == std::string_view::npos ? std::string_view() : summary.substr(at + 8);
  std::string command(core::trim(rest));
  if (at == std::string_view::npos || command.empty()) {
    return {CommandVerdict::Kind::NoCommand, "", "", std::string(summary)};
  }
  for (const auto& segment : split_segments(command)) {
    auto words = words_of(segment);
    if (words.empty()) continue;
    if (auto pattern = segment_denied(words)) return {CommandVerdict::Kind::Denied, command, *pattern, ""};
  }
  return {};
}

std::string approval_required_payload(const core::Json& frame, const std::string& session_key) {
  auto request = brindlex::read_approval_request(frame);
  return core::to_compact(core::Json{{"arguments_summary", request.arguments_summary},
                                     {"session", session_key},
                                     {"timeout_secs", request.timeout_secs.value_or(0)},
                                     {"tool", request.tool}});
}

// one run

RunFailed classify_worker_error(const core::Json& frame) {
  std::string message = brindlex::frame_text(frame, "message").value_or("worker 返回 error 帧");
  std::string code = brindlex::frame_text(frame, "code").value_or("");
  std::string lower = core::ascii_lower(message);
  if (lower.find("approval") != std::string::npos &&
      (lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos ||
       lower.find("expired") != std::string::npos || lower.find("no response") != std::string::npos)) {
    return {"runner 未应答：运行时等审批超时（" + message + "）", "approval_no_answer"};
  }
  std::string kind = "worker_error";
  if (code == "DENIED" || code == "FORBIDDEN" || code == "UNAUTHORIZED" || code == "APPROVAL_DENIED")
    kind = "denied";
  else if (code == "BAD_REQUEST" || code == "EMPTY_CONTENT" || code == "INVALID_REQUEST" ||
           code == "UNKNOWN_MESSAGE_TYPE")
    kind = "bad_request";
  return {code + ": " + message, kind};
}

std::string ticket_session_key(const std::string& ticket_id, std::int64_t attempt) {
  return fmt::format("ticket_{}_a{}", ticket_id, attempt);
}

std::string ticket_contract(const std::string& ticket_id, const fs::path& work_dir) {
  std::string work = work_dir.string();
  std::string report = (work_dir / "report.json").string();
  fs::path ws = work_dir.parent_path().parent_path();
  std::string workspace = ws.empty() ? work : ws.string();
  // The values come from the parser's own list: a worker told "done" would be ignored.
  std::string status_values = "status 只能是";
  for (std::size_t i = 0; i < std::size(kReportStatuses); ++i)
    status_values += fmt::format("{}\"{}\"", i == 0 ? " " : " 或 ", kReportStatuses[i].text);
  std::vector<std::string> lines = {
      "【工单契约】",
      "工单：" + ticket_id,
      "工作目录：" + work,
      "报告文件：" + report,
      "你的命令行 cwd 是 " + workspace + "，**不是**工作目录。",
      "本单所有产物请写到工作目录下的绝对路径；任务正文里的相对路径（如 out/x.md）按 " + work + "/out/x.md 处理。",
      "报告文件必须**正好**是上面那一行绝对路径：不要放进 work/ 之类子目录，",
      "也不要靠 cwd 写成相对路径（写到 " + workspace + " 下的不算数）—— 验收只认那一个路径。",
  };
  if (inbox_has_entries(work_dir)) {
    lines.push_back("素材在 " + work + "/inbox/ —— 那是建单时附上的文件副本，**只读那里**，不要改动或删除。");
  }
  lines.insert(lines.end(),
               {
                   "工具报错不要换着花样重试：同一条命令 / 同一个文件 / 同一次搜索最多试两次。",
                   "看到「Rate limit exceeded」或「Command not allowed by security policy」这类拒绝，",
                   "就说明这条路走不通：把报错原文写进 BLOCKED 行，立即结束 —— 不要等，也不要绕路。",
                   "结束时最后一行必须是下面二选一：",
                   "DONE " + ticket_id,
                   "BLOCKED " + ticket_id + " <原因>",
                   "能写就把 summary/status 写进报告文件（" + status_values + "）；写不出来就只靠最后一行。",
               });
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

core::Task<RunOutcome> run_ticket_in_session(RunEnvironment env, Ticket ticket, std::string worker) {
  auto executor = co_await asio::this_coro::executor;
  // The id and the worker become folder names and a session key: refuse what would move them.
  if (!is_safe_path_component(ticket.id) || !is_safe_path_component(worker)) {
    co_return RunFailed{fmt::format("工单 id 或执行人不能用作目录名：{} / {}", ticket.id, worker), "bad_request"};
  }
  std::string key = ticket_session_key(ticket.id, ticket.attempt);
  brindlex::WsConnectArgs args;
  args.endpoint = brindlex::ws_chat_url(env.port);
  args.token = env.token;
  args.agent = worker;
  args.session_id = key;
  args.timeouts = env.connect_limits;
  auto connected = co_await brindlex::ws_connect_session(std::move(args));
  if (!connected) co_return connect_failure(connected.error());
  SessionCloseGuard guard(executor, std::move(*connected));

  (void)create_ticket_work_dir(env.config_dir, worker, ticket.id);
  fs::path work_dir = ticket_work_dir(env.config_dir, worker, ticket.id);
  std::string first = ticket.task_text.find("【工单契约】") != std::string::npos
                          ? ticket.task_text
                          : ticket_contract(ticket.id, work_dir) + "\n\n" + ticket.task_text;
  if (auto sent = co_await brindlex::ws_send_message(guard.session(), std::move(first)); !sent) {
    co_return RunFailed{"发送失败：" + brindlex::fmt_ws_error(sent.error()), "disconnected"};
  }

  FrameLoopState state;
  while (true) {
    auto frame = co_await brindlex::ws_next_frame(guard.session());
    if (!frame) {
      std::string reason = guard.session().reader_end ? reader_end_text(guard.session().reader_end->get()) : "";
      co_await guard.close();
      co_return RunFailed{reason.empty() ? "done 之前帧通道关闭" : "done 之前连接关闭：" + reason, "disconnected"};
    }
    auto type = brindlex::frame_type(*frame);
    if (!type) continue;
    if (*type == "chunk") {
      if (auto c = brindlex::frame_text(*frame, "content")) state.streamed += *c;
      continue;
    }
    if (*type == "thinking" || *type == "tool_call" || *type == "connected" || *type == "session_start") continue;
    if (*type == "approval_request") {
      auto request = brindlex::read_approval_request(*frame);
      if (request.tool != "shell") {
        std::string payload = approval_required_payload(*frame, key);
        co_await guard.close();
        co_return RunFailed{payload, "approval_required"};
      }
      if (!request.request_id || request.request_id->empty()) {
        co_await guard.close();
        co_return RunFailed{"runner 未应答：审批帧缺 request_id，无法回话", "approval_no_answer"};
      }
      CommandVerdict verdict = check_shell_command(request.arguments_summary);
      std::string decision = "approve";
      std::optional<std::pair<std::string, core::Json>> denial;
      if (verdict.kind == CommandVerdict::Kind::Denied) {
        log::event(log::Level::Warn, kLog, "执行前拦截：拒绝递归删根",
                   {log::text("ticket", ticket.id), log::text("pattern", verdict.pattern),
                    log::text("command", verdict.command)});
        decision = "deny";
        denial.emplace("command_denied", core::Json{{"command", verdict.command},
                                                    {"pattern", verdict.pattern},
                                                    {"request_id", *request.request_id}});
      } else if (verdict.kind == CommandVerdict::Kind::NoCommand) {
        decision = "deny";
        denial.emplace("approval_unparsed",
                       core::Json{{"request_id", *request.request_id}, {"summary", verdict.summary}});
      }
      if (denial) {
        if (env.event_recorder) env.event_recorder(ticket.id, denial->first, denial->second);
        if (!state.first_denial) state.first_denial = denial->second;
      }
      auto reply = brindlex::approval_response_frame(*request.request_id, decision);
      core::Json reply_frame = std::move(*reply);
      auto sent = co_await brindlex::ws_send_json(guard.session(), std::move(reply_frame));
      if (!sent) {
        std::string text = brindlex::fmt_ws_error(sent.error());
        co_await guard.close();
        co_return RunFailed{"runner 未应答：审批应答发送失败（" + decision + "）：" + text, "approval_no_answer"};
      }
      continue;
    }
    if (*type == "error") {
      auto failed = classify_worker_error(*frame);
      co_await guard.close();
      co_return failed;
    }
    if (*type == "aborted") {
      co_await guard.close();
      co_return RunDone{"已取消（收到 aborted 帧）", core::Json::array(), std::nullopt, RunDone::Status::None};
    }
    if (*type != "done") {
      log::event(log::Level::Debug, kLog, "忽略未知帧类型", {log::text("ticket", ticket.id), log::text("kind", *type)});
      continue;
    }

    // the turn ended
    std::optional<std::string> done_text;
    if (auto full = brindlex::frame_text(*frame, "full_response"); full && !core::trim(*full).empty())
      done_text = full;
    else if (!core::trim(state.streamed).empty())
      done_text = state.streamed;
    auto report_value = read_report_value(env.config_dir, env.tickets_dir, ticket.id, worker);
    std::optional<std::string> tail;
    if (!has_usable_summary(done_text, report_value) && env.tail_reader) {
      std::string tail_key = key;
      auto fetched = co_await env.tail_reader(std::move(tail_key));
      if (!fetched) {
        co_await guard.close();
        co_return fetched.error();
      }
      if (*fetched && !core::trim(**fetched).empty()) tail = **fetched;
    }
    co_await guard.close();
    std::optional<ReportFile> report;
    if (report_value) {
      report = parse_report(*report_value);
      if (!report)
        log::event(log::Level::Warn, kLog, "report.json 不是对象，按缺失处理", {log::text("ticket", ticket.id)});
    }
    std::string summary;
    if (report && !report->summary.empty())
      summary = report->summary;
    else if (done_text)
      summary = std::string(core::trim(*done_text));
    else if (tail)
      summary = std::string(core::trim(*tail));
    if (summary.empty()) co_return RunFailed{"report.json / 完成帧 / 会话尾都没有可用 summary", "no_result"};
    RunDone done;
    done.summary = summary;
    if (report) {
      for (const auto& a : report->artifacts) done.artifacts.push_back(a);
      done.status = report->status == ReportFile::Status::Ready     ? RunDone::Status::Ready
                    : report->status == ReportFile::Status::Blocked ? RunDone::Status::Blocked
                                                                    : RunDone::Status::None;
    }
    // The contract lets a worker that cannot write the report end with its BLOCKED line.
    if (done.status == RunDone::Status::None && ends_blocked(done_text, ticket.id))
      done.status = RunDone::Status::Blocked;
    done.detail = state.first_denial;
    if (done.status != RunDone::Status::Blocked) {
      auto checks = acceptance_check_list(ticket.acceptance);
      std::int64_t budget = std::clamp<std::int64_t>(ticket.verify_budget_secs, 1, kMaxVerifyBudgetSecs);
      auto shutdown = env.shutdown;
      std::optional<std::string> failure;
      if (env.execute) {
        // The checks run on the blocking pool; the result comes back as a pending outcome's reason.
        std::function<CheckOutcome()> job = [checks, work_dir, budget, shutdown] {
          auto f = precheck_acceptance(checks, work_dir, budget, *shutdown);
          return f ? CheckOutcome{CheckOutcome::Kind::Failed, *f, core::Json::object()} : CheckOutcome{};
        };
        auto outcome = co_await env.execute(std::move(job));
        if (outcome.kind == CheckOutcome::Kind::Failed) failure = outcome.reason;
      } else {
        failure = precheck_acceptance(checks, work_dir, budget, *shutdown);
      }
      if (failure) co_return RunFailed{*failure, "precheck_failed"};
    }
    co_return done;
  }
}

}  // namespace ostrel::tickets
