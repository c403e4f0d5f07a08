// model-standin: an OpenAI-compatible chat model on loopback whose answers a test scripts
// in advance and which records every request it got. See README.md beside this file.
//   model-standin [--port N] [--state-dir D] [--model ID]... [--rules FILE]
// Prints "model-standin listening on http://127.0.0.1:<port>/v1", writes D/port, ends
// on SIGTERM or SIGINT.
#include "common/json_depth.h"
#include "common/loopback_server.h"
#include "core/json.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = standin::asio;
namespace http = standin::http;
using Json = nlohmann::json;
using standin::Reply;
using standin::Request;
using standin::Task;

struct Rule {
  Json when = Json::object();
  Json answer = Json::object();
  std::optional<long long> times;  // none: every match
  long long used = 0;
};

// Everything lives on the io_context's one thread: no locks.
struct State {
  asio::io_context* io = nullptr;
  std::vector<std::string> models{"standin-chat"};
  std::vector<Rule> rules;
  Json requests = Json::array();
  std::set<std::string> open_gates;
  std::vector<std::shared_ptr<asio::steady_timer>> gate_waiters;
  std::uint64_t call_counter = 0;
} g;

std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

// The text of the last message of `role`, or nullopt.
std::optional<std::string> last_of(const Json& messages, std::string_view role) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == role) return text_of(it->value("content", Json()));
  }
  return std::nullopt;
}

bool offers_tool(const Json& body, const std::string& name) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  for (const Json& t : body["tools"]) {
    if (t.is_object() && t.contains("function") && t["function"].is_object() &&
        t["function"].value("name", "") == name) {
      return true;
    }
  }
  return false;
}

bool contains(const std::optional<std::string>& text, const Json& wanted) {
  return text && wanted.is_string() && text->find(wanted.get<std::string>()) != std::string::npos;
}

// Every member of `when` must hold.
bool matches(const Json& when, const Json& body) {
  const Json messages = body.contains("messages") && body["messages"].is_array() ? body["messages"] : Json::array();
  for (const auto& [key, want] : when.items()) {
    if (key == "last_user") {
      if (!contains(last_of(messages, "user"), want)) return false;
    } else if (key == "last_tool") {
      if (!contains(last_of(messages, "tool"), want)) return false;
    } else if (key == "last_role") {
      if (messages.empty() || !messages.back().is_object() || Json(messages.back().value("role", "")) != want)
        return false;
    } else if (key == "any_text") {
      bool found = false;
      for (const Json& m : messages) {
        if (m.is_object() && contains(text_of(m.value("content", Json())), want)) found = true;
      }
      if (!found) return false;
    } else if (key == "tool_offered") {
      if (!want.is_string() || !offers_tool(body, want.get<std::string>())) return false;
    } else if (key == "no_tools") {
      bool none = !body.contains("tools") || !body["tools"].is_array() || body["tools"].empty();
      if (want.is_boolean() && none != want.get<bool>()) return false;
    } else if (key == "stream") {
      bool streamed = body.value("stream", false);
      if (want.is_boolean() && streamed != want.get<bool>()) return false;
    } else if (key == "model") {
      if (Json(body.value("model", "")) != want) return false;
    } else {
      return false;  // an unknown condition never matches, so a typo shows
    }
  }
  return true;
}

// "capture": a regex on the last user text; "{{1}}" (and so on) in the answer's strings
// become its groups, so an answer can name what only the request knows (a ticket id).
void fill_captures(Json& v, const std::smatch& m) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (std::size_t i = 1; i < m.size(); ++i) {
      std::string mark = "{{" + std::to_string(i) + "}}";
      for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + m[i].length())) {
        s.replace(at, mark.size(), m[i].str());
      }
    }
    v = s;
  } else if (v.is_structured()) {
    for (auto& e : v) fill_captures(e, m);
  }
}

// The first rule that fits and is not used up; it is not counted here.
Rule* find_rule(const Json& body, std::size_t* index) {
  for (std::size_t i = 0; i < g.rules.size(); ++i) {
    Rule& r = g.rules[i];
    if (r.times && r.used >= *r.times) continue;
    if (matches(r.when, body)) {
      *index = i;
      return &r;
    }
  }
  return nullptr;
}

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // as sent: JSON text, or whatever the script says
};

std::vector<ToolCall> tool_calls_of(const Json& answer) {
  std::vector<ToolCall> out;
  if (!answer.contains("tool_calls") || !answer["tool_calls"].is_array()) return out;
  for (const Json& c : answer["tool_calls"]) {
    if (!c.is_object()) continue;
    ToolCall t;
    t.id = c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>()
                                                   : fmt::format("call_m{}", ++g.call_counter);
    t.name = c.value("name", "");
    if (c.contains("arguments_raw") && c["arguments_raw"].is_string())
      t.arguments = c["arguments_raw"].get<std::string>();
    else
      t.arguments = c.contains("arguments") ? c["arguments"].dump() : "{}";
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> deltas_of(const Json& answer) {
  std::vector<std::string> out;
  if (answer.contains("deltas") && answer["deltas"].is_array()) {
    for (const Json& d : answer["deltas"]) {
      if (d.is_string()) out.push_back(d.get<std::string>());
    }
  } else if (answer.contains("content") && answer["content"].is_string()) {
    out.push_back(answer["content"].get<std::string>());
  }
  return out;
}

std::vector<std::string> strings_of(const Json& answer, const char* key) {
  std::vector<std::string> out;
  if (answer.contains(key) && answer[key].is_array()) {
    for (const Json& d : answer[key]) {
      if (d.is_string()) out.push_back(d.get<std::string>());
    }
  } else if (answer.contains(key) && answer[key].is_string()) {
    out.push_back(answer[key].get<std::string>());
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

Json completion_of(const Json& answer, const std::string& model) {
  auto calls = tool_calls_of(answer);
  Json message = {{"role", "assistant"}, {"content", join(deltas_of(answer))}};
  if (auto reasoning = strings_of(answer, "reasoning"); !reasoning.empty())
    message["reasoning_content"] = join(reasoning);
  if (!calls.empty()) {
    Json list = Json::array();
    for (const ToolCall& c : calls) {
      list.push_back(
          {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = list;
    if (message["content"] == "") message["content"] = nullptr;
  }
  return {
      {"id", fmt::format("chatcmpl-{}", g.requests.size())},
      {"object", "chat.completion"},
      {"model", model},
      {"choices",
       Json::array({{{"index", 0}, {"message", message}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

Task<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(*g.io, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> wait_gate(const std::string& name) {
  while (!g.open_gates.contains(name)) {
    auto t = std::make_shared<asio::steady_timer>(*g.io, std::chrono::hours(24));
    g.gate_waiters.push_back(t);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::chrono::milliseconds ms_of(const Json& answer, const char* key) {
  return std::chrono::milliseconds(
      answer.contains(key) && answer[key].is_number_integer() ? answer[key].get<long long>() : 0);
}

// One chunk of a chunked body.
Task<bool> write_chunk(standin::beast::tcp_stream& stream, std::string_view data) {
  std::string piece = fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// A stream that never ends, until the client leaves: the same content delta over and
// over ("deltas"), keep-alive comments and no data ("comments"), or one data line that
// never gets its newline ("line").
Task<void> stream_endless(standin::beast::tcp_stream& stream, const std::string& kind, const std::string& delta) {
  std::string piece;
  if (kind == "comments") {
    piece = ": keep-alive\n\n";
  } else if (kind == "line") {
    if (!co_await write_chunk(stream, "data: {\"choices\":[{\"delta\":{\"content\":\"")) co_return;
    piece.assign(64u << 10, 'x');
  } else {
    for (int i = 0; i < 64; ++i) piece += delta;
  }
  while (co_await write_chunk(stream, piece)) {
    if (kind == "comments") co_await pause(std::chrono::milliseconds(100));
  }
}

// Server-sent events: reasoning, then content deltas, then tool-call deltas (each call's
// arguments split in two, as real servers split them), then finish and [DONE].
Task<void> stream_answer(standin::beast::tcp_stream stream, Json answer, std::string model) {
  stream.expires_never();
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string id = fmt::format("chatcmpl-{}", g.requests.size());
  auto event = [&](Json delta, Json finish) {
    Json chunk = {
        {"id", id},
        {"object", "chat.completion.chunk"},
        {"model", model},
        {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    return "data: " + chunk.dump() + "\n\n";
  };
  const std::string endless = answer.value("endless", std::string());
  if (!endless.empty()) {
    const std::string piece = event({{"content", answer.value("delta", std::string("x"))}}, nullptr);
    co_await stream_endless(stream, endless, piece);
    co_return;
  }
  std::vector<std::string> events;
  events.push_back(event({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const std::string& r : strings_of(answer, "reasoning"))
    events.push_back(event({{"reasoning_content", r}}, nullptr));
  std::size_t first_content = events.size();
  auto deltas = deltas_of(answer);
  for (const std::string& d : deltas) events.push_back(event({{"content", d}}, nullptr));
  std::size_t last_content = events.size() - 1;
  auto calls = tool_calls_of(answer);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    std::size_t half = c.arguments.size() / 2;
    while (half > 0 && half < c.arguments.size() && (static_cast<unsigned char>(c.arguments[half]) & 0xC0) == 0x80)
      --half;
    events.push_back(event(
        {{"tool_calls", Json::array({{{"index", i},
                                      {"id", c.id},
                                      {"type", "function"},
                                      {"function", {{"name", c.name}, {"arguments", c.arguments.substr(0, half)}}}}})}},
        nullptr));
    events.push_back(
        event({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", c.arguments.substr(half)}}}}})}},
              nullptr));
  }
  events.push_back(event(Json::object(), calls.empty() ? "stop" : "tool_calls"));
  events.push_back("data: [DONE]\n\n");

  std::optional<std::size_t> cut;
  if (answer.contains("cut_after") && answer["cut_after"].is_number_unsigned())
    cut = answer["cut_after"].get<std::size_t>();
  std::string gate = answer.value("gate_before_last", "");
  auto gap = ms_of(answer, "delta_delay_ms");
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (cut && i >= *cut) {
      stream.socket().close(ec);
      co_return;
    }
    if (i > first_content && i <= last_content && !deltas.empty()) co_await pause(gap);
    if (i == last_content && deltas.size() > 1 && !gate.empty()) co_await wait_gate(gate);
    if (!co_await write_chunk(stream, events[i])) co_return;
  }
  co_await write_chunk(stream, "");
  stream.socket().shutdown(standin::tcp::socket::shutdown_send, ec);
}

Json error_body(const std::string& message, const char* type) {
  return {{"error", {{"message", message}, {"type", type}, {"code", nullptr}}}};
}

Task<Reply> chat(Request& req) {
  Json record = {
      {"n", g.requests.size() + 1}, {"method", std::string(req.method_string())}, {"path", std::string(req.target())}};
  if (auto a = req.find(http::field::authorization); a != req.end()) record["authorization"] = std::string(a->value());
  std::optional<Json> body;
  if (standin::json_depth(req.body()) <= standin::kMaxJsonDepth) body = ostrel::core::parse_json(req.body());
  if (!body || !body->is_object()) {
    record["body_text"] = req.body();
    g.requests.push_back(record);
    co_return Reply::answer(
        standin::json_response(400, error_body("the body is not a JSON object", "invalid_request_error")));
  }
  record["body"] = *body;
  bool streamed = body->value("stream", false);
  std::size_t index = 0;
  Rule* rule = find_rule(*body, &index);
  Json answer = rule != nullptr ? rule->answer : Json::object();
  if (rule == nullptr) {
    // Unscripted: a plain answer that names what it was asked.
    answer["content"] = "model stand-in: " + last_of((*body)["messages"], "user").value_or("");
  }
  record["rule"] = rule != nullptr ? Json(index) : Json(nullptr);
  if (answer.contains("capture") && answer["capture"].is_string()) {
    std::string last = last_of((*body)["messages"], "user").value_or("");
    std::smatch m;
    try {
      if (std::regex_search(last, m, std::regex(answer["capture"].get<std::string>()))) fill_captures(answer, m);
    } catch (const std::regex_error&) {
      record["capture_error"] = true;
    }
  }
  std::string model = body->value("model", g.models.front());
  if (streamed && answer.value("refuse_stream", false)) {
    // The rule is not used up: the request without streaming comes for it.
    record["refused_stream"] = true;
    g.requests.push_back(record);
    co_return Reply::answer(
        standin::json_response(400, error_body("stream is not supported by this server", "invalid_request_error")));
  }
  if (rule != nullptr) ++rule->used;
  g.requests.push_back(record);
  co_await pause(ms_of(answer, "delay_ms"));
  if (answer.contains("gate") && answer["gate"].is_string()) co_await wait_gate(answer["gate"].get<std::string>());
  if (answer.contains("status") && answer["status"].is_number_integer() && answer["status"] != 200) {
    unsigned status = answer["status"].get<unsigned>();
    if (answer.contains("body") && answer["body"].is_string()) {
      co_return Reply::answer(standin::text_response(status, answer["body"].get<std::string>(), "application/json"));
    }
    co_return Reply::answer(
        standin::json_response(status, error_body(answer.value("message", "scripted failure"), "server_error")));
  }
  if (answer.value("drop", false)) co_return Reply::drop();
  if (!streamed) co_return Reply::answer(standin::json_response(200, completion_of(answer, model)));
  co_return Reply::upgrade([answer, model](standin::beast::tcp_stream stream, Request) -> Task<void> {
    co_await stream_answer(std::move(stream), answer, model);
  });
}

// Appends rules: {"rules":[{"when":{…},"times":n,"answer":{…}}]}.
std::expected<std::size_t, std::string> add_rules(const Json& doc) {
  if (!doc.is_object() || !doc.contains("rules") || !doc["rules"].is_array())
    return std::unexpected("expected {\"rules\":[…]}");
  std::vector<Rule> added;
  for (const Json& r : doc["rules"]) {
    if (!r.is_object() || !r.contains("answer") || !r["answer"].is_object())
      return std::unexpected("every rule needs an answer object");
    Rule rule;
    if (r.contains("when")) {
      if (!r["when"].is_object()) return std::unexpected("a rule's when must be an object");
      rule.when = r["when"];
    }
    rule.answer = r["answer"];
    if (r.contains("times")) {
      if (!r["times"].is_number_unsigned()) return std::unexpected("a rule's times must be a non-negative integer");
      rule.times = r["times"].get<long long>();
    }
    added.push_back(std::move(rule));
  }
  for (Rule& r : added) g.rules.push_back(std::move(r));
  return added.size();
}

void open_gate(const std::string& name) {
  g.open_gates.insert(name);
  for (auto& t : g.gate_waiters) t->cancel();
  g.gate_waiters.clear();
}

// A GET route answers HEAD too; the server leaves the body out.
bool is_get(const Request& req) { return req.method() == http::verb::get || req.method() == http::verb::head; }

Task<Reply> control(Request& req, std::string_view path) {
  auto body = ostrel::core::parse_json(req.body());
  if (path == "/__control/rules" && req.method() == http::verb::post) {
    auto added = body ? add_rules(*body) : std::unexpected(std::string("the body is not JSON"));
    if (!added) co_return Reply::answer(standin::json_response(400, {{"error", added.error()}}));
    co_return Reply::answer(standin::json_response(200, {{"added", *added}, {"rules", g.rules.size()}}));
  }
  if (path == "/__control/reset" && req.method() == http::verb::post) {
    g.rules.clear();
    g.requests = Json::array();
    g.open_gates.clear();
    co_return Reply::answer(standin::json_response(200, {{"ok", true}}));
  }
  if (path == "/__control/requests" && is_get(req)) {
    co_return Reply::answer(standin::json_response(200, {{"requests", g.requests}}));
  }
  if (path == "/__control/release" && req.method() == http::verb::post) {
    std::string gate = body && body->is_object() ? body->value("gate", "") : "";
    if (gate.empty())
      co_return Reply::answer(standin::json_response(400, {{"error", "expected {\"gate\":\"<name>\"}"}}));
    open_gate(gate);
    co_return Reply::answer(standin::json_response(200, {{"ok", true}}));
  }
  if (path == "/__control/rules" && is_get(req)) {
    Json list = Json::array();
    for (const Rule& r : g.rules) list.push_back({{"when", r.when}, {"answer", r.answer}, {"used", r.used}});
    co_return Reply::answer(standin::json_response(200, {{"rules", list}}));
  }
  co_return Reply::answer(standin::json_response(404, {{"error", "unknown control path"}}));
}

Task<Reply> handle(Request& req, const standin::tcp::endpoint&) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with("/__control/")) co_return co_await control(req, path);
  // Both "<base>/v1/…" and "<base>/…" are served, as servers differ in where they mount.
  std::string_view api = path.starts_with("/v1/") ? path.substr(3) : path;
  if (!(api == "/chat/completions" && req.method() == http::verb::post)) {
    // Everything is recorded; chat requests record themselves with their rule.
    Json record = {
        {"n", g.requests.size() + 1}, {"method", std::string(req.method_string())}, {"path", std::string(path)}};
    if (auto a = req.find(http::field::authorization); a != req.end())
      record["authorization"] = std::string(a->value());
    g.requests.push_back(record);
  }
  if (api == "/models" && is_get(req)) {
    Json data = Json::array();
    for (const std::string& m : g.models)
      data.push_back({{"id", m}, {"object", "model"}, {"owned_by", "model-standin"}});
    co_return Reply::answer(standin::json_response(200, {{"object", "list"}, {"data", data}}));
  }
  if (api == "/chat/completions" && req.method() == http::verb::post) co_return co_await chat(req);
  co_return Reply::answer(
      standin::json_response(404, error_body(fmt::format("no route {}", path), "invalid_request_error")));
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  fs::path state_dir;
  std::vector<std::string> models;
  std::vector<fs::path> rule_files;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "model-standin: " << flag << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (flag == "--port") {
      port = static_cast<unsigned>(std::stoul(value()));
    } else if (flag == "--state-dir") {
      state_dir = value();
    } else if (flag == "--model") {
      models.push_back(value());
    } else if (flag == "--rules") {
      rule_files.emplace_back(value());
    } else {
      std::cerr << "model-standin: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (!models.empty()) g.models = models;
  for (const fs::path& file : rule_files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = ostrel::core::parse_json(text.str());
    auto added = doc ? add_rules(*doc) : std::unexpected(std::string("not JSON"));
    if (!added) {
      std::cerr << "model-standin: " << file.string() << ": " << added.error() << "\n";
      return 2;
    }
  }
  asio::io_context io;
  g.io = &io;
  standin::ServerOptions options;
  options.port = static_cast<unsigned short>(port);
  options.idle_timeout = std::chrono::milliseconds(600'000);
  options.log = [](std::string_view line) { std::cerr << "model-standin: " << line << "\n"; };
  standin::LoopbackServer server(io, options, handle);
  if (auto bound = server.listen(); !bound) {
    std::cerr << "model-standin: cannot listen: " << bound.error().message() << "\n";
    return 1;
  }
  server.start();
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  if (!state_dir.empty()) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
  }
  standin::announce_ready("model-standin listening on http://127.0.0.1:" + std::to_string(server.port()) + "/v1",
                          state_dir.empty() ? "" : (state_dir / "port").string(), server.port());
  io.run();
  // The gate timers belong to `io`: gone before it is.
  g.gate_waiters.clear();
  return 0;
}
