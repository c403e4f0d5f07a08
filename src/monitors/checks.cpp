/*
 * Runs a single monitor check and turns what it finds into a CheckResult with state, summary,
 * metrics and evidence. execute_check picks an HTTP, shell or metric probe by the monitor's kind,
 * and each probe reads its own settings from the JSON spec. The shell and metric probes share
 * run_shell_command and shell_timeout; the metric probe also pulls one number out of stdout and
 * compares it with a threshold. When a check can't be judged (a missing setting, a timeout, no
 * number in the output), the probe leaves the state at CheckResult's default and explains itself
 * in the summary. Whatever the probe returns, execute_check redacts its texts last.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/http.h"
#include "core/json_fields.h"
#include "core/redact.h"
#include "core/text.h"
#include "monitors/monitor.h"

namespace ostrel::monitor {

namespace {

using Steady = std::chrono::steady_clock;

// A missing member and one of another type look the same to the caller: the string "90" is not
// converted and yields nullopt.
std::optional<double> number(const Json& spec, const char* name) {
  auto* v = core::json_member(spec, name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// For a spec that can't be run: only the summary is set, so state, metrics and evidence keep their
// defaults.
CheckResult unknown(std::string summary) {
  CheckResult r;
  r.summary = std::move(summary);
  return r;
}

// Accepts printable ASCII without spaces or separators, so the method can't break up the request
// line: "GET" passes, while "GE T" fails on the space (code 32).
bool valid_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

std::string status_list(const std::vector<std::int64_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

CheckResult http_check(const Json& spec, const Cancel* cancel) {
  auto start = Steady::now();
  auto url = core::nonempty_string(spec, "url");
  if (!url) return unknown("spec 缺 url");
  std::string method = core::nonempty_string(spec, "method").value_or("GET");
  // A missing timeout means 10000 ms, and anything below 200 is raised, so 0 or a negative number
  // becomes 200.
  std::int64_t timeout_ms = std::max<std::int64_t>(core::get_int64(spec, "timeout_ms").value_or(10000), 200);
  std::vector<std::int64_t> expect{200};
  if (auto* es = core::json_member(spec, "expect_status")) {
    auto whole = [](const Json& v) -> std::optional<std::int64_t> {
      // The unsigned test comes first because a signed read of a value above INT64_MAX would wrap;
      // such values are rejected on the next line.
      if (v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
          return std::nullopt;
        return v.get<std::int64_t>();
      }
      if (v.is_number_float()) {
        double d = v.get<double>();
        // A whole number written as a float counts, so 200.0 becomes 200 while 200.5 is dropped.
        // The bound of 9.2e18 lies just under 2^63, which keeps the cast in range.
        if (d >= 0 && std::floor(d) == d && d < 9.2e18) return static_cast<std::int64_t>(d);
      }
      return std::nullopt;
    };
    if (es->is_number()) {
      if (auto n = whole(*es)) expect = {*n};
    } else if (es->is_array()) {
      // An array replaces the default 200 instead of adding to it. Entries that aren't whole
      // numbers are skipped, so [204, 301.0, "x"] leaves 204 and 301.
      expect.clear();
      for (const auto& e : *es) {
        if (e.is_number()) {
          if (auto n = whole(e)) expect.push_back(*n);
        }
      }
    }
  }
  auto expect_body = core::nonempty_string(spec, "expect_body");
  // Checked before the request is built, so a bad method sends nothing.
  if (!valid_token(method)) return unknown(fmt::format("method 不合法：invalid HTTP method"));

  core::HttpRequest request;
  request.method = method;
  request.url = *url;
  request.timeout = std::chrono::milliseconds(timeout_ms);
  request.connect_timeout = std::chrono::milliseconds(timeout_ms);
  // Turns false once the stop flag is set; a null cancel never does this. The lambda keeps the raw
  // pointer, so cancel must outlive http_send.
  request.progress = [cancel](std::uint64_t, std::optional<std::uint64_t>) { return !(cancel && cancel->stop.load()); };
  // A body past 8 MiB ends the transfer; what arrived is judged.
  request.max_body = kMaxCapture;
  std::uint64_t body_bytes = 0;
  auto result = core::http_send(request);
  std::string line0 = fmt::format("{} {}", method, *url);
  // With no response head there is no status to compare, so the state stays at its default and
  // only the reason is reported. An error after the head carries a status and goes on to be judged
  // below.
  if (!result && !result.error().after_head()) {
    const auto& e = result.error();
    bool timeout = e.kind == core::HttpError::Kind::Timeout;
    bool connect = e.kind == core::HttpError::Kind::ConnectRefused;
    std::string reason = timeout ? fmt::format("请求超时（{}ms）", timeout_ms) : connect ? "连不上" : "请求失败";
    CheckResult r;
    r.summary = fmt::format("{}：{}", reason, *url);
    r.evidence = fmt::format("{}\n{}\n{}", line0, reason, e.text());
    r.metrics = Json{{"connect", connect}, {"timeout", timeout}};
    r.duration_ms = core::ms_since(start);
    return r;
  }
  long status = result ? result->status : result.error().status;
  std::string body = result ? std::move(result->body) : std::string();
  body_bytes = body.size();
  if (body.size() > kMaxCapture) body.resize(kMaxCapture);
  CheckResult r;
  r.duration_ms = core::ms_since(start);
  // expect_body is searched for in this converted text, not in the raw bytes, and the evidence
  // excerpt is cut from it too.
  std::string text = core::utf8_lossy(body);
  bool status_ok = std::find(expect.begin(), expect.end(), status) != expect.end();
  bool body_ok = !expect_body || text.find(*expect_body) != std::string::npos;
  r.metrics = Json{{"body_bytes", body_bytes}, {"expect_status", expect}, {"status", status}};
  r.evidence = fmt::format("{}\nHTTP {}\n\n{}", line0, status, core::first_chars(text, 200));
  // The status decides which failure is named: a missing body text is reported only when the
  // status matched, so a 500 without the text is reported as a wrong status.
  if (status_ok && body_ok) {
    r.state = MonitorState::Ok;
    r.summary = fmt::format("HTTP {} · 响应 {}ms", status, r.duration_ms);
  } else if (status_ok) {
    r.state = MonitorState::Bad;
    r.summary = fmt::format("响应里找不到「{}」", *expect_body);
  } else {
    r.state = MonitorState::Bad;
    r.summary = fmt::format("期望状态 {}，实际 {}", status_list(expect), status);
  }
  return r;
}

// The maximum is taken while the value is still signed. Cast first, -5 would become a huge
// timeout; this way it becomes 100.
std::uint64_t shell_timeout(const Json& spec) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(core::get_int64(spec, "timeout_ms").value_or(20000), 100));
}

// Ok needs both the expected exit code (0 unless the spec sets one) and, if expect_stdout is
// given, that text somewhere in stdout. stderr appears in the evidence but is not judged.
CheckResult shell_check(const Json& spec, const Cancel* cancel) {
  auto start = Steady::now();
  auto command = core::nonempty_string(spec, "command");
  if (!command) return unknown("spec 缺 command");
  auto timeout = shell_timeout(spec);
  auto expect_exit = static_cast<std::int32_t>(core::get_int64(spec, "expect_exit").value_or(0));
  auto expect_stdout = core::nonempty_string(spec, "expect_stdout");
  auto out = run_shell_command(*command, timeout, cancel);
  if (!out) {
    CheckResult r;
    // The failure kind travels in the error text. The prefix is 8 characters long, so
    // "TIMEOUT:20000" leaves "20000" for the messages; any other error is shown as it came.
    if (out.error().starts_with("TIMEOUT:")) {
      auto rest = out.error().substr(8);
      r.summary = fmt::format("执行超时（{}ms），已终止", rest);
      r.evidence = fmt::format("$ {}\n[超时 {}ms，进程组已 KILL]", *command, rest);
      r.metrics = Json{{"timeout_ms", timeout}};
      r.duration_ms = core::ms_since(start);
    } else {
      r.summary = out.error();
      r.evidence = fmt::format("$ {}\n{}", *command, out.error());
    }
    return r;
  }
  CheckResult r;
  bool exit_ok = out->exit_code == expect_exit;
  bool out_ok = !expect_stdout || out->stdout_text.find(*expect_stdout) != std::string::npos;
  r.metrics = Json{{"exit", out->exit_code}, {"expect_exit", expect_exit}, {"stdout_bytes", out->stdout_bytes}};
  r.evidence = fmt::format("$ {}\n[exit {} · {}ms]\n--- stdout ---\n{}\n--- stderr ---\n{}", *command, out->exit_code,
                           out->duration_ms, tail_lines(out->stdout_text, 20), tail_lines(out->stderr_text, 20));
  r.duration_ms = out->duration_ms;
  // A wrong exit code takes precedence over missing output, so the summary names just the first
  // mismatch.
  if (exit_ok && out_ok) {
    r.state = MonitorState::Ok;
    r.summary = fmt::format("exit {} · {}ms", out->exit_code, out->duration_ms);
  } else if (exit_ok) {
    r.state = MonitorState::Bad;
    r.summary = fmt::format("输出里找不到「{}」", *expect_stdout);
  } else {
    r.state = MonitorState::Bad;
    r.summary = fmt::format("期望 exit {}，实际 {}", expect_exit, out->exit_code);
  }
  return r;
}

// JSON has no NaN or infinity, so these are recorded as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Runs the command, takes one number from its stdout and grades it: Bad if the threshold is
// breached, Warn if only warn_threshold is reached, otherwise Ok. The op describes the bad
// condition, so ">=" with threshold 90 makes 95 Bad.
CheckResult metric_check(const Json& spec, const Cancel* cancel) {
  auto start = Steady::now();
  auto command = core::nonempty_string(spec, "command");
  if (!command) return unknown("spec 缺 command");
  auto timeout = shell_timeout(spec);
  std::string extract = core::nonempty_string(spec, "extract").value_or("first_number");
  std::int64_t index = core::get_int64(spec, "extract_index").value_or(0);
  std::string op = core::nonempty_string(spec, "op").value_or(">=");
  auto threshold = number(spec, "threshold");
  // Returns before the command runs, so a spec without a numeric threshold has no side effects.
  if (!threshold) return unknown("spec 缺 threshold（数字）");
  auto warn = number(spec, "warn_threshold");
  std::string unit = core::get_string(spec, "unit").value_or("");
  auto out = run_shell_command(*command, timeout, cancel);
  if (!out) {
    CheckResult r;
    if (out.error().starts_with("TIMEOUT:")) {
      r.summary = fmt::format("取值超时（{}ms），已终止", out.error().substr(8));
      r.metrics = Json{{"timeout_ms", timeout}};
      r.duration_ms = core::ms_since(start);
    } else {
      r.summary = out.error();
    }
    return r;
  }
  CheckResult r;
  r.duration_ms = out->duration_ms;
  // Output of a failed command is not searched for a number, since a digit in an error message
  // could pass for a reading. The state stays at its default.
  if (out->exit_code != 0) {
    r.summary = fmt::format("取值命令 exit {}（不是数字能说明的事）", out->exit_code);
    r.metrics = Json{{"exit", out->exit_code}};
    r.evidence = tail_lines(out->stdout_text, 20);
    return r;
  }
  auto v = extract_number(out->stdout_text, extract, index);
  if (!v) {
    r.summary = "输出里没取到数字";
    r.metrics = Json{{"stdout_bytes", out->stdout_bytes}};
    r.evidence = tail_lines(out->stdout_text, 20);
    return r;
  }
  r.metrics =
      Json{{"op", op}, {"threshold", finite_or_null(*threshold)}, {"unit", unit}, {"value", finite_or_null(*v)}};
  r.evidence = fmt::format("$ {}\n{}", *command, tail_lines(out->stdout_text, 10));
  // The threshold is tested before the warning level because a value past the threshold usually
  // passes the warning level too, and Bad must win.
  if (threshold_breached(op, *v, *threshold)) {
    r.state = MonitorState::Bad;
    r.summary = fmt::format("{}{}（阈值 {} {}）", format_value(*v), unit, op, format_threshold(*threshold));
  } else if (warn) {
    // The warning follows the direction of op. With "<=", threshold 10 and warn 20, a value of 15
    // is not breached but is at most 20, so it warns; with ">=", 80 and warn 75 would do the same
    // for a threshold of 90.
    bool near = op.starts_with("<") ? *v <= *warn : *v >= *warn;
    if (near) {
      r.state = MonitorState::Warn;
      r.summary = fmt::format("{}{}，接近阈值 {}", format_value(*v), unit, format_threshold(*warn));
    } else {
      r.state = MonitorState::Ok;
      r.summary = fmt::format("{}{}", format_value(*v), unit);
    }
  } else {
    r.state = MonitorState::Ok;
    r.summary = fmt::format("{}{}", format_value(*v), unit);
  }
  return r;
}

// The whole text must be one number: "1.2.3" stops after 1.2 and yields nullopt, as do empty input
// and values out of double's range.
std::optional<double> read_double(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fields at runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, field_start = std::string_view::npos;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length of the UTF-8 character, so a multi-byte space such as U+3000
    // is tested whole and never split.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the step inside the line when its last character is cut short.
    len = std::min(len, line.size() - i);
    bool space = core::trim(line.substr(i, len)).empty();
    if (space && field_start != std::string_view::npos) {
      fields.push_back(line.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += len;
  }
  // A field that reaches the end of the line has no space after it to close it.
  if (field_start != std::string_view::npos) fields.push_back(line.substr(field_start));
  return fields;
}

}  // namespace

std::string format_value(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  auto s = fmt::format("{}", v);
  if (s.find_first_of("eE") == std::string::npos) return s;
  // Shortest round-trip digits, written out without an exponent.
  for (int prec = 0; prec < 400; ++prec) {
    auto t = fmt::format("{:.{}f}", v, prec);
    if (std::strtod(t.c_str(), nullptr) == v) return t;
  }
  return s;
}

// Prints one decimal whatever the spec held, so 90 appears as 90.0.
std::string format_threshold(double v) { return fmt::format("{:.1f}", v); }

// Each run starts at a digit and takes at most one dot, so "v1.2.3" gives 1.2 and then 3, and
// "took 5." gives 5.
std::vector<double> find_numbers(std::string_view text) {
  std::vector<double> out;
  std::size_t i = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < text.size()) {
    if (!digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool dot = false;
    while (j < text.size() && (digit(text[j]) || (text[j] == '.' && !dot))) {
      if (text[j] == '.') dot = true;
      ++j;
    }
    auto run = text.substr(i, j - i);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (auto v = read_double(run)) out.push_back(*v);
    // The run holds at least the digit at i, so the scan moves forward each time.
    i = j;
  }
  return out;
}

// "column" reads one field of the first non-blank line, "last_number" takes the last number in the
// text, and every other mode takes the first. In column mode the index counts from 0: "disk 83%
// ok" with index 1 gives 83.
std::optional<double> extract_number(std::string_view text, std::string_view mode, std::int64_t index) {
  if (mode == "last_number") {
    auto n = find_numbers(text);
    if (n.empty()) return std::nullopt;
    return n.back();
  }
  if (mode == "column") {
    if (index < 0) return std::nullopt;
    for (auto line : core::split_lines(text)) {
      if (core::trim(line).empty()) continue;
      auto fields = split_fields(line);
      if (static_cast<std::size_t>(index) >= fields.size()) return std::nullopt;
      auto field = fields[static_cast<std::size_t>(index)];
      // Signs and dots count as numeric at the edges, so units are peeled off but "-5C" keeps its
      // minus.
      auto is_num = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; };
      std::size_t a = 0;
      while (a < field.size() && !is_num(field[a])) ++a;
      if (a == field.size()) return std::nullopt;
      std::size_t b = field.size();
      while (b > a && !is_num(field[b - 1])) --b;
      // Only the edges were trimmed, so a field like "12/34" still fails here and yields nothing.
      return read_double(field.substr(a, b - a));
    }
    return std::nullopt;
  }
  auto n = find_numbers(text);
  if (n.empty()) return std::nullopt;
  return n.front();
}

// True means the value is bad. Equality allows a gap under 1e-9, so 0.1 + 0.2 equals 0.3. An op
// not listed here is treated as ">=", and NaN on either side never breaches.
bool threshold_breached(std::string_view op, double v, double t) {
  if (std::isnan(v) || std::isnan(t)) return false;
  if (op == "<=") return v <= t;
  if (op == ">") return v > t;
  if (op == "<") return v < t;
  if (op == "==" || op == "=") return std::fabs(v - t) < 1e-9;
  if (op == "!=") return std::fabs(v - t) >= 1e-9;
  return v >= t;
}

std::string tail_lines(std::string_view text, std::size_t n) {
  auto lines = core::split_lines(text);
  // The comparison guards the unsigned subtraction: 25 lines with n = 20 start at index 5, while 3
  // lines start at 0 instead of wrapping.
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Kinds other than Shell and Metric go to the HTTP probe. A null cancel is passed on as it is.
CheckResult execute_check(const Monitor& monitor, const Cancel* cancel) {
  CheckResult r;
  switch (monitor.kind) {
    case MonitorKind::Shell: r = shell_check(monitor.spec, cancel); break;
    case MonitorKind::Metric: r = metric_check(monitor.spec, cancel); break;
    default: r = http_check(monitor.spec, cancel); break;
  }
  // Evidence and summaries are stored, explained and notified: no secret leaves here.
  r.summary = core::redact_secrets(r.summary);
  // Evidence is optional; early returns such as a missing setting leave it unset.
  if (r.evidence) r.evidence = core::redact_secrets(*r.evidence);
  return r;
}

}  // namespace ostrel::monitor
