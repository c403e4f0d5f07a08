// The deterministic scripted agent: echo by default, a small directive language in the
// message text, ticket mode for contract messages. See README.md beside this file.
#include "chat.h"
#include "config_values.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "model_client.h"
#include "model_tools.h"
#include "scenario.h"
#include "shell_policy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <regex>

namespace brindlex {

namespace {

// One parsed line of a message or scenario script. When `directive` is true, `name` and `args` are
// filled and `text` stays empty; otherwise only `text` is filled, untrimmed.
struct Line {
  bool directive = false;
  std::string name;  // without "::"
  std::string args;
  std::string text;  // the whole line, for text lines
};

// Lowercase letters and '-' only, so "::Tool" and "::2x" stay ordinary text.
bool directive_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// Leading and trailing blanks are ignored when looking for a directive, but a text line keeps
// them. "  ::tool a b " gives name "tool" and args "a b".
std::vector<Line> parse_lines(std::string_view message) {
  std::vector<Line> out;
  for (std::string_view raw : ostrel::core::split_lines(message)) {
    std::string_view t = ostrel::core::trim(raw);
    Line l;
    if (t.starts_with("::") && t.size() > 2 && directive_char(t[2])) {
      std::size_t end = 2;
      while (end < t.size() && directive_char(t[end])) ++end;
      // The name must end at a blank or at the end of the line. "::chunk2 x" stops at '2', fails
      // this test and falls through to become text, so prose that merely begins with "::" is
      // echoed rather than rejected as an unknown directive.
      if (end == t.size() || t[end] == ' ' || t[end] == '\t') {
        l.directive = true;
        l.name = std::string(t.substr(2, end - 2));
        l.args = std::string(ostrel::core::trim(t.substr(end)));
        out.push_back(std::move(l));
        continue;
      }
    }
    l.text = std::string(raw);
    out.push_back(std::move(l));
  }
  return out;
}

// Decides between scripted handling and the model or echo path: one directive anywhere in the
// message is enough to make the whole message a script.
bool has_directives(const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    if (l.directive) return true;
  }
  return false;
}

// Turns the two-character sequences \n and \t into a line feed and a tab, since a directive has to
// fit on one line. Other backslashes, including one at the very end, are copied unchanged, and
// there is no escape for the backslash itself.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 't')) {
      out += s[i + 1] == 'n' ? '\n' : '\t';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// First blank-separated word and the rest.
std::pair<std::string, std::string> first_word(std::string_view s) {
  s = ostrel::core::trim(s);
  std::size_t sp = s.find_first_of(" \t");
  // A single word, or empty input, gives an empty second part, which callers use to tell "no
  // arguments" from some.
  if (sp == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, sp)), std::string(ostrel::core::trim(s.substr(sp)))};
}

// Pieces of at most `n` Unicode characters.
std::vector<std::string> chunks_of(std::string_view text, std::size_t n) {
  // `n` must be at least 1; stream() clamps its setting to that. With n = 2, "héllo" gives "hé",
  // "ll", "o", and the bytes of a character stay together.
  std::vector<std::string> out;
  std::string cur;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. They are appended without being counted, so
    // a cut falls only in front of a byte that starts a character, and each frame holds whole
    // characters.
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars == n) {
      out.push_back(std::move(cur));
      cur.clear();
      chars = 0;
    }
    if (starts_char) ++chars;
    cur += text[i];
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Lets a script author write arguments as JSON or as plain words: text that does not parse becomes
// a JSON string instead of an error.
Json json_or_text(std::string_view s) {
  if (auto j = parse_outside_json(s)) return *j;
  return std::string(s);
}

// Read from the configuration for each use; 1800 seconds apply when the setting gives no positive
// integer. It bounds the whole turn in turn_watchdog and is also handed to each model call.
std::chrono::seconds turn_limit(const Gateway& g) {
  auto secs = positive_integer(find_path(g.config, {"channels", "message_timeout_secs"}));
  return std::chrono::seconds(secs.value_or(1800));
}

// Ended means the turn has already been finished or must not go on, so callers return at once
// without sending another final frame.
enum class Flow { Continue, Ended };

// Directives that make a tool call and so count against max_tool_iterations.
bool uses_tool(std::string_view directive) {
  // "tool-call" counts as a use of its own, while "tool-result" is absent because it only answers
  // a call announced earlier.
  for (std::string_view n : {"tool", "tool-call", "shell", "approval", "ask", "mcp", "canvas"}) {
    if (directive == n) return true;
  }
  return false;
}

// The state of one turn while it is worked on. It lives in the coroutine frame of run_turn, and
// its methods are coroutines that suspend on the turn's wake timer. The turn can be ended from
// outside during any suspension (abort, time-out), so after each co_await the code has to look at
// alive() or a Flow before it acts further.
class Run {
 public:
  Run(Gateway& g, std::shared_ptr<Turn> t) : g_(g), t_(std::move(t)) {
    // The order matters: the workspace path and the tool cap are both derived from agent_. The cap
    // is read once here, so a configuration change during the turn does not move it.
    agent_ = t_->session->agent;
    workspace_ = g_.config_dir() / "agents" / agent_ / "workspace";
    base_ = workspace_;
    tool_cap_ = tool_iteration_cap();
  }

  // Picks one way to answer, in a fixed order: provider check, scenario scripts, ticket,
  // directives in the message, model, echo. Each later way is reached only if the earlier ones
  // neither ended the turn nor claimed the message.
  Task<void> go(std::string message) {
    if (co_await provider_gate() == Flow::Ended) co_return;
    // These scripts run ahead of the message whatever "agent.script" says, as that switch is read
    // below. A script that does not end the turn falls through, and the message is then handled as
    // usual.
    for (const std::string& script : scenario_scripts()) {
      auto script_lines = parse_lines(script);
      if (co_await run_lines(script_lines) == Flow::Ended) co_return;
    }
    bool scripts_on = scenario().get("agent.script", "on") != "off";
    auto lines = parse_lines(message);
    // Tested before the plain directive path because ticket mode accepts extra directives and
    // writes a report; run_lines alone would reject ::blocked or ::summary as unknown.
    if (message.find("【工单契约】") != std::string::npos) {
      co_await ticket(message, lines);
      co_return;
    }
    if (scripts_on && has_directives(lines)) {
      if (co_await run_lines(lines) == Flow::Ended) co_return;
      co_await done(std::nullopt, std::nullopt);
      co_return;
    }
    // Without a usable model target the message is echoed, so an agent that has no model still
    // answers.
    if (auto target = model_target_of_agent()) {
      if (co_await model_loop(std::move(*target)) == Flow::Ended) co_return;
      co_await done(std::nullopt, std::nullopt);
      co_return;
    }
    // Built first: GCC 12 destroys a conditional temporary inside co_await twice.
    std::string reply = message;
    // The marker may stand anywhere in the message; the reply is then exactly "OK" instead of the
    // echo.
    if (message.find("请只回复 OK") != std::string::npos) reply = "OK";
    co_await stream(reply);
    if (alive()) co_await done(std::nullopt, std::nullopt);
  }

 private:
  bool alive() const { return !t_->ended; }
  Session& session() { return *t_->session; }
  // Frames are dropped silently once the turn has ended, so nothing follows its final frame. That
  // final frame therefore has to go through finish_turn, which emits through the gateway directly.
  void emit(const Json& frame) {
    if (alive()) g_.emit(session(), frame);
  }
  // The counter belongs to the gateway and is shared by all prefixes and turns, so ids do not
  // repeat between sessions: "call_7" may be followed by "apr_8".
  std::string next_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, ++g_.request_counter); }

  // Waits until `d` has passed or the turn ended; false when it ended.
  Task<bool> sleep(std::chrono::milliseconds d) {
    // The deadline is fixed once and the wait repeated, because the wake timer is also cancelled
    // for other reasons, such as an approval answer. Without the loop an early wake-up would cut
    // the pause short.
    auto deadline = Clock::now() + d;
    while (alive() && Clock::now() < deadline) co_await wait_until(deadline);
    co_return alive();
  }
  // Suspends on the turn's single wake timer. A cancel arrives as an error code that is ignored,
  // so returning says nothing about the reason: callers wait in a loop and recheck their own
  // condition. Setting a new expiry cancels a wait still pending on the timer, so a turn may have
  // just one waiter at a time.
  Task<void> wait_until(Clock::time_point deadline) {
    t_->wake->expires_at(deadline);
    boost::system::error_code ec;
    co_await t_->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Keeps what was streamed so far as the assistant's message, so a turn that fails half-way still
  // leaves its partial answer in the history. An empty reply stores nothing.
  void end(Json frame) {
    finish_turn(g_, t_, std::move(frame), t_->reply.empty() ? std::nullopt : std::optional(t_->reply));
  }
  // `status` appears in the frame only when given; of the callers here that is ::error-http.
  void end_error(const std::string& code, const std::string& message, std::optional<int> status = std::nullopt) {
    Json f = {{"type", "error"}, {"code", code}, {"message", message}, {"turn_id", t_->id}};
    if (status) f["status"] = *status;
    end(std::move(f));
  }

  // provider

  const Json* agent_cfg() const { return g_.agent_config(agent_); }
  // Returns an empty string for a missing agent, a missing or mistyped entry and the literal
  // "<unset>", so callers have one case to test for "no provider".
  std::string configured_provider() const {
    const Json* a = agent_cfg();
    if (a == nullptr || !a->contains("model_provider") || !(*a)["model_provider"].is_string()) return "";
    std::string ref = (*a)["model_provider"].get<std::string>();
    return ref == "<unset>" ? "" : ref;
  }

  // providers.models.<family>.<alias> of a "<family>.<alias>" reference, or nullptr.
  const Json* provider_table(const std::string& ref) const {
    // Split at the first dot, so the alias may contain dots itself: "local.main.v2" looks up
    // family "local" and alias "main.v2". A reference without a dot, including the empty one,
    // finds nothing.
    std::size_t dot = ref.find('.');
    if (dot == std::string::npos) return nullptr;
    const Json* table = find_path(g_.config, {"providers", "models", ref.substr(0, dot), ref.substr(dot + 1)});
    return table != nullptr && table->is_object() ? table : nullptr;
  }

  // Runs before scripts, tickets and the model, so a provider failure ends each kind of turn the
  // same way. An agent with no provider passes, which is what lets echo and scripts work without
  // one.
  Task<Flow> provider_gate() {
    std::string mode = scenario().get("agent.provider", "auto");
    // "error:boom" fails the turn with the message "boom". The other values of this setting are
    // interpreted in done(), at the end of the turn.
    if (mode.starts_with("error:")) {
      end_error("PROVIDER_ERROR", mode.substr(6));
      co_return Flow::Ended;
    }
    std::string ref = configured_provider();
    if (ref.empty() || scenario().get("agent.provider-check", "on") == "off") co_return Flow::Continue;
    const Json* table = provider_table(ref);
    if (table == nullptr) {
      end_error("PROVIDER_ERROR", fmt::format("LLM request failed: provider '{}' is not configured", ref));
      co_return Flow::Ended;
    }
    auto key = table->find("api_key");
    // A key that is absent, not a string or empty is treated alike and reported as a 401, without
    // contacting any server.
    if (key == table->end() || !key->is_string() || key->get<std::string>().empty()) {
      end_error("PROVIDER_ERROR",
                fmt::format("LLM request failed: 401 Unauthorized (provider '{}' has no api_key)", ref));
      co_return Flow::Ended;
    }
    co_return Flow::Continue;
  }

  // Nullopt means "no model for this agent" and sends the caller to its scripted or echo path. The
  // scenario setting for remote models is passed on, so the same provider table may or may not
  // give a target.
  std::optional<ModelTarget> model_target_of_agent() const {
    const Json* table = provider_table(configured_provider());
    return table != nullptr ? model_target(*table, remote_models_allowed()) : std::nullopt;
  }

  // model turns

  // What the model is told first: who it is, where it works, how its tools behave.
  Json system_message() const {
    std::string text = fmt::format(
        "You are the agent '{}' of a local agent gateway. Your workspace is {}. Use the tools offered when the "
        "owner's request needs them; a tool result starting with \"Error:\" means it did not run as asked. "
        "Answer in the owner's language.",
        agent_, workspace_.string());
    // Depends on ticket() and ticket_with_model() having set ticket_ and model_root_ before the
    // history is built.
    if (ticket_) text += fmt::format(" This turn works on a ticket: your files belong in {}.", model_root_.string());
    // Read afresh on each call, so an edit to one of these workspace files shows in the agent's
    // next model turn. Files that cannot be opened are left out.
    for (const char* name : {"IDENTITY.md", "SOUL.md", "AGENTS.md"}) {
      std::ifstream in(workspace_ / name);
      if (!in) continue;
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The cut is made in bytes and may split a character; utf8_lossy runs after it so that the
      // text is valid UTF-8 when it goes into JSON.
      if (body.size() > 8192) body.resize(8192);
      text += fmt::format("\n\n## {}\n{}", name, ostrel::core::utf8_lossy(body));
    }
    return {{"role", "system"}, {"content", text}};
  }

  // Extra rows read beyond the message limit: with the default of 50 messages, up to 114 rows are
  // fetched.
  static constexpr std::size_t kHistoryMargin = 64;

  // The session's stored conversation, newest last, bounded by messages and characters
  // (oldest out first). A model's tool calls and their results go in or out together;
  // calls whose results never came (an aborted turn) are left out.
  Json model_history() {
    // Both limits are raised to at least 1, so zero or a negative setting cannot turn into a huge
    // unsigned number. Sizes are counted in bytes, as size() gives them.
    auto max_messages =
        static_cast<std::size_t>(std::max<long long>(1, scenario().get_int("agent.history-messages", 50)));
    auto max_chars =
        static_cast<std::size_t>(std::max<long long>(1, scenario().get_int("agent.history-chars", 200000)));
    std::vector<std::pair<Json, std::size_t>> units;  // messages, characters
    // Only the rows that can be kept are read: a session that runs all day would otherwise
    // be read whole for every turn. The margin covers rows that are skipped below (tool
    // results whose call falls outside the window, calls whose results never came).
    std::vector<StoredMessage> rows =
        g_.db ? g_.db->newest_messages(session().id, max_messages + kHistoryMargin) : std::vector<StoredMessage>{};
    // First pass, oldest to newest: rows are grouped into units that must stay together. A plain
    // message is a unit of one; a call row with its results is a unit of one plus the number of
    // calls. This turn's own user message is among the rows because start_turn stores it before
    // the turn runs.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const StoredMessage& r = rows[i];
      if (r.role == "tool") continue;  // taken with its call below, or an orphan
      if (r.role == "assistant" && !r.tool_calls.empty()) {
        // The calls are stored as JSON text; a row whose text is not a non-empty array is skipped
        // entirely, content included.
        auto calls = parse_outside_json(r.tool_calls);
        if (!calls || !calls->is_array() || calls->empty()) continue;
        std::map<std::string, const StoredMessage*> results;
        // Only the unbroken run of tool rows right after the call is searched, so a result further
        // on is not attached to the wrong call. If an id occurs twice the later row wins.
        for (std::size_t j = i + 1; j < rows.size() && rows[j].role == "tool"; ++j)
          results[rows[j].tool_call_id] = &rows[j];
        Json unit = Json::array({{{"role", "assistant"},
                                  {"content", r.content.empty() ? Json(nullptr) : Json(r.content)},
                                  {"tool_calls", *calls}}});
        std::size_t chars = r.content.size() + r.tool_calls.size();
        bool complete = true;
        // Results are added in the order of the calls, not of the rows. One missing result
        // discards the whole unit, since chat model servers commonly reject a call that has no
        // matching tool message.
        for (const Json& c : *calls) {
          auto found = results.find(c.value("id", ""));
          if (found == results.end()) {
            complete = false;
            break;
          }
          unit.push_back({{"role", "tool"}, {"tool_call_id", found->first}, {"content", found->second->content}});
          chars += found->second->content.size();
        }
        if (complete) units.emplace_back(std::move(unit), chars);
        continue;
      }
      if (r.role != "user" && r.role != "assistant") continue;
      units.emplace_back(Json::array({{{"role", r.role}, {"content", r.content}}}), r.content.size());
    }
    std::vector<Json> kept;
    std::size_t count = 0;
    std::size_t chars = 0;
    // Second pass, newest to oldest. The newest unit is kept even if it alone exceeds the limits,
    // so the model gets the current question. The first older unit that does not fit stops the
    // walk, which leaves no gap: with 48 messages kept and a limit of 50, a unit of 3 ends it,
    // even if a single message before it would fit.
    for (auto it = units.rbegin(); it != units.rend(); ++it) {
      bool newest = it == units.rbegin();
      if (!newest && (count + it->first.size() > max_messages || chars + it->second > max_chars)) break;
      count += it->first.size();
      chars += it->second;
      kept.push_back(it->first);
    }
    Json messages = Json::array({system_message()});
    // `kept` was filled newest first, so it is walked backwards to restore the order of the
    // conversation.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      for (const Json& m : *it) messages.push_back(m);
    }
    return messages;
  }

  // One request; content and reasoning deltas become chunk and thinking frames as they
  // arrive. A server that refuses streaming is asked again without it (and from then on).
  Task<std::optional<std::expected<ModelAnswer, ModelFailure>>> ask_model(const ModelTarget& target, Json body) {
    // The refusal is remembered per URL in the gateway, so later turns and other agents using that
    // URL skip the failing attempt.
    bool streamed = !g_.unstreamed_models.contains(target.url) && scenario().get("agent.model-stream", "on") != "off";
    bool any_delta = false;
    // The second pass is reached only after a refused streaming attempt. It runs with `streamed`
    // false and so returns its result whatever that is.
    for (int attempt = 0; attempt < 2; ++attempt) {
      body["stream"] = streamed;
      // Held in a shared pointer because the done callback may arrive after this coroutine has
      // returned on an ended turn; it then still has somewhere to write.
      auto result = std::make_shared<std::optional<std::expected<ModelAnswer, ModelFailure>>>();
      // The callbacks may be destroyed on the model pool: they hold nothing of the turn's
      // own (its timer must die on the io thread), and run only while it goes on.
      std::weak_ptr<Turn> turn = t_;
      ModelCallbacks cb;
      cb.content = [this, turn, &any_delta](std::string d) {
        if (turn.expired() || !alive()) return;
        // Only the first delta of an answer gets the separating line feed; a later one would break
        // the text in the middle.
        if (!any_delta && separate_next_) d = "\n" + d;
        any_delta = true;
        // The reply grows along with the frames, so an abort half-way stores just what the client
        // was sent.
        t_->reply += d;
        emit({{"type", "chunk"}, {"content", d}, {"turn_id", t_->id}});
      };
      // Reasoning is shown but not added to the reply, so it reaches neither the stored message
      // nor full_response.
      cb.reasoning = [this, turn](std::string d) {
        if (!turn.expired() && alive()) emit({{"type", "thinking"}, {"content", d}, {"turn_id", t_->id}});
      };
      // The result is stored before the timer is cancelled, so the woken loop finds it. Once the
      // turn is gone there is nothing to wake and the result is dropped with its pointer.
      cb.done = [result, turn](std::expected<ModelAnswer, ModelFailure> r) {
        *result = std::move(r);
        if (auto t = turn.lock()) t->wake->cancel();
      };
      start_model_call(g_, target, body, turn_limit(g_), t_->cancelled, std::move(cb));
      while (alive() && !*result) co_await wait_until(Clock::now() + std::chrono::hours(24));
      // Nullopt tells model_loop that the turn ended, as distinct from a failure of the model,
      // which comes back as an error and still needs an error frame.
      if (!alive()) co_return std::nullopt;
      auto& r = **result;
      if (r) {
        if (!streamed || !any_delta) {
          // Nothing came as deltas (no streaming, or one whole answer): shown now.
          std::string text = r->content;
          if (!text.empty() && separate_next_) text = "\n" + text;
          if (!text.empty()) co_await stream(text);
        }
        co_return std::move(r);
      }
      // The retry is made only if no content was delivered. After the first delta a second request
      // would repeat text the client already has, so the failure is returned instead.
      if (!streamed || !r.error().stream_refused || any_delta) co_return std::move(r);
      log_warn(fmt::format("model at {} refused streaming ({}); asking without it", target.url, r.error().status));
      g_.unstreamed_models.insert(target.url);
      streamed = false;
    }
    co_return std::nullopt;
  }

  struct ToolOutcome {
    std::string output;
    // Set by ask_user alone. Remaining calls of the same answer are then not run.
    bool end_turn = false;              // ask_user: the question ends the turn
    std::optional<std::string> stored;  // what is kept when it differs from what the model sees
  };

  // Runs the model's tool calls until it answers without one. Ended when the turn ended
  // on the way (error, limit, abort, a question to the owner).
  Task<Flow> model_loop(ModelTarget target) {
    // On a ticket, ticket_with_model has already set the root to the ticket's folder, which must
    // not be overwritten here.
    if (!ticket_) model_root_ = workspace_;
    ToolCatalog catalog = tool_catalog(g_, agent_);
    Json messages = model_history();
    while (alive()) {
      // Recomputed per round: if the text before a tool call did not end in a line feed, the text
      // after it starts with one, so "Looking." and "Found it." do not run together.
      separate_next_ = !t_->reply.empty() && t_->reply.back() != '\n';
      Json body = {{"model", target.model}, {"messages", messages}};
      if (!catalog.openai.empty()) body["tools"] = catalog.openai;
      auto answer = co_await ask_model(target, body);
      if (!answer || !alive()) co_return Flow::Ended;
      if (!*answer) {
        end_error("PROVIDER_ERROR", answer->error().message);
        co_return Flow::Ended;
      }
      ModelAnswer& a = **answer;
      if (a.tool_calls.empty()) co_return Flow::Continue;
      Json calls = Json::array();
      for (ModelToolCall& c : a.tool_calls) {
        // Results are matched to calls by id, both in the next request and in model_history, so a
        // call that came without one gets its own before anything is stored.
        if (c.id.empty()) c.id = next_id("call");
        // Kept without the secrets a call may carry (credential_set's, say).
        calls.push_back({{"id", c.id},
                         {"type", "function"},
                         {"function", {{"name", c.name}, {"arguments", redact_secrets(c.arguments)}}}});
      }
      // The call row goes in ahead of its results because model_history looks for results only in
      // the rows that follow. The redacted arguments go to the store and back to the model, while
      // the tools below run with the original ones.
      if (g_.db) g_.db->add_message(session().id, "assistant", a.content, now_utc(), t_->id, calls.dump());
      messages.push_back({{"role", "assistant"},
                          {"content", a.content.empty() ? Json(nullptr) : Json(a.content)},
                          {"tool_calls", calls}});
      for (const ModelToolCall& c : a.tool_calls) {
        // Each call counts, not each round: an answer with three calls uses three of the cap.
        if (!take_tool_iteration()) co_return Flow::Ended;
        ToolOutcome out = co_await model_tool(c, catalog);
        if (!alive()) co_return Flow::Ended;
        // The stored form may differ from what the model reads; the next line but one gives the
        // model the unaltered output.
        if (g_.db)
          g_.db->add_message(session().id, "tool", out.stored.value_or(out.output), now_utc(), t_->id, "", c.id);
        messages.push_back({{"role", "tool"}, {"tool_call_id", c.id}, {"content", out.output}});
        if (out.end_turn) {
          co_await done(std::nullopt, std::nullopt);
          co_return Flow::Ended;
        }
      }
    }
    co_return Flow::Ended;
  }

  // One call of the model, through the same policy, approvals, confinement and stores as
  // the directives, with the same tool_call/tool_result frames.
  Task<ToolOutcome> model_tool(ModelToolCall c, const ToolCatalog& catalog) {
    // Bad arguments do not end the turn. The call and the error are still shown as a pair of
    // frames, and the error becomes the tool's result, so the model can correct itself in the next
    // round.
    auto args = check_tool_arguments(catalog, c.name, c.arguments);
    if (!args) {
      Json shown = json_or_text(redact_secrets(c.arguments));
      tool_call(c.name, shown, c.id);
      tool_result(c.id, c.name, args.error());
      co_return ToolOutcome{args.error()};
    }
    const Json& a = *args;
    // A missing or mistyped member reads as an empty string, so the branches below need no checks
    // of their own.
    auto str = [&](const char* key) {
      return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
    };
    // Handled ahead of the common announcement because model_shell sends its own tool_call and
    // tool_result; sharing the lines below would show the call twice.
    if (c.name == "shell") {
      // Named first: GCC 12 mishandles temporaries inside a co_await expression.
      std::string command = str("command");
      std::string output = co_await model_shell(c.id, command);
      co_return ToolOutcome{output};
    }
    tool_call(c.name, json_or_text(redact_secrets(a.dump())), c.id);
    std::string output;
    if (c.name == "file_read") {
      output = read_confined(str("path"));
    } else if (c.name == "file_write") {
      // Failures to resolve or write the path become the tool's output, unlike ::write, where the
      // same failure ends the turn.
      auto target = safe_target(str("path"), model_root_);
      if (!target) {
        output = "Error: " + target.error();
      } else if (auto w = write_bytes(*target, str("content")); !w) {
        output = "Error: " + w.error();
      } else {
        output = fmt::format("wrote {} bytes to {}", str("content").size(), target->string());
      }
    } else if (c.name == "ask_user") {
      Json choices = a.contains("choices") && a["choices"].is_array() ? a["choices"] : Json::array();
      std::string question = str("question");
      // In either mode the question is also streamed as text below; the setting changes just what
      // the tool reports back.
      if (scenario().get("agent.ask-user", "degraded") == "structured") {
        output = Json({{"status", "asked"}, {"question", question}, {"choices", choices}}).dump();
      } else {
        output =
            "Error: Channel 'wss' cannot show an ask_user structured choice; the question was sent to the user as text";
      }
      tool_result(c.id, c.name, output);
      // The question with its choices as a bulleted list becomes part of the reply, so it is
      // stored with the turn and the owner's answer arrives as the next message.
      std::string text = question;
      for (const auto& choice : choices) {
        if (choice.is_string()) text += "\n- " + choice.get<std::string>();
      }
      if (!t_->reply.empty() && t_->reply.back() != '\n') text = "\n" + text;
      co_await stream(text);
      co_return ToolOutcome{output, true};
    } else if (c.name == "canvas") {
      // An empty or missing type means "html"; anything outside the four allowed names is refused
      // before the canvas is touched.
      std::string type = str("content_type").empty() ? "html" : str("content_type");
      static const std::set<std::string> allowed = {"html", "svg", "markdown", "text"};
      if (!allowed.contains(type)) {
        output = fmt::format("Error: content_type '{}' is not allowed", type);
      } else {
        auto frame = g_.add_canvas_frame(str("canvas_id"), str("content"), type);
        output = frame ? "ok" : "Error: invalid canvas id";
      }
    } else if (c.name == "send_message_to_peer") {
      // Tools named "<server>__<tool>" go to an MCP server and are split at the first "__":
      // "files__read__all" calls "read__all" on "files". The built-in names are compared first, so
      // a server cannot take their place.
      output = send_to_peer(str("peer"), str("message"));
    } else if (std::size_t sep = c.name.find("__"); sep != std::string::npos) {
      // Cleared before the call, otherwise the result of an earlier MCP call in this turn would
      // satisfy the wait below at once.
      t_->mcp_result.reset();
      auto turn = t_;
      // The callback holds the turn, not this Run, so a result that comes after the coroutine has
      // finished writes into an object that still exists.
      g_.mcp->call(c.name.substr(0, sep), c.name.substr(sep + 2), a, [turn](McpResult r) {
        turn->mcp_result = std::move(r);
        turn->wake->cancel();
      });
      while (alive() && !t_->mcp_result) co_await wait_until(Clock::now() + std::chrono::hours(24));
      if (!alive()) co_return ToolOutcome{};
      output = t_->mcp_result->output;
      // The model gets the full output, while the frame and the stored row get the redacted one.
      std::string shown = redact_secrets(output);
      tool_result(c.id, c.name, shown);
      co_return ToolOutcome{output, false, shown};
    } else {
      output = fmt::format("Error: unknown tool '{}'", c.name);
    }
    tool_result(c.id, c.name, output);
    co_return ToolOutcome{output};
  }

  // The risk policy of the shell tool, then the command really runs in the workspace.
  Task<std::string> model_shell(std::string id, std::string command) {
    Json args = {{"command", command}};
    ShellPolicy policy = shell_policy(command);
    // A refused command is announced and answered like one that ran, so the client sees the
    // attempt and the model learns the reason. No approval is asked for, as consent cannot lift a
    // refusal.
    if (policy.refusal) {
      tool_call("shell", args, id);
      tool_result(id, "shell", *policy.refusal);
      co_return *policy.refusal;
    }
    bool ask = policy.ask;
    tool_call("shell", args, id);
    std::string tool = "shell";
    std::string summary = "command: " + command;
    long long timeout = default_approval_timeout();
    auto consent = co_await consent_of(tool, args, id, summary, ask, timeout);
    if (!consent) co_return std::string();
    std::string output;
    // Everything but "deny" runs the command: "ok", "approve" and "always". A denial is an
    // ordinary tool result and the turn goes on.
    if (*consent == "deny") {
      output = "Error: the user denied this tool call";
    } else {
      std::error_code ec;
      // The command needs an existing working directory, and a new agent may not have a workspace
      // yet. On a ticket, too, commands start in the workspace rather than in the ticket's folder.
      fs::create_directories(workspace_, ec);
      auto limit = std::chrono::seconds(std::max<long long>(1, scenario().get_int("agent.shell-timeout-secs", 120)));
      fs::path cwd = workspace_;
      // The flag that finish_turn sets; it is copied out so the command has it independently of
      // the turn. The time limit is at least one second.
      auto cancelled = t_->cancelled;
      output = co_await run_shell_command(g_, cwd, command, cancelled, limit);
      if (!alive()) co_return std::string();
    }
    tool_result(id, "shell", output);
    co_return output;
  }

  // A message to another agent of this gateway, worked on in its session for this sender.
  std::string send_to_peer(const std::string& peer, const std::string& message) {
    if (peer == agent_) return "Error: an agent cannot message itself";
    if (g_.agent_config(peer) == nullptr) return fmt::format("Error: no agent '{}'", peer);
    if (ostrel::core::trim(message).empty()) return "Error: the message is empty";
    // The key depends on the two agents alone, so repeated messages from one sender to one peer
    // continue the same session.
    std::string key = fmt::format("peer-{}-{}", agent_, peer);
    std::string id = g_.server_id_for(key);
    auto s = g_.find_session(id);
    if (!s) s = g_.create_session(id, key, peer);
    std::string text = fmt::format("[from agent {}]\n{}", agent_, message);
    // There is no socket behind this message, hence the null requester: directives that act on the
    // requester, such as ::close, find none.
    submit_message(g_, s, nullptr, text);
    return fmt::format("Message sent to {} (session {}).", peer, s->id);
  }

  // A text file inside the model's root, read without following a symbolic link.
  std::string read_confined(const std::string& given) {
    constexpr std::size_t kReadCap = 256u << 10;
    std::error_code ec;
    // The path is checked three times over: by its text against the root, component by component
    // with lstat, and by O_NOFOLLOW at the open. Relative paths start at the model's root.
    fs::path root = ostrel::core::absolute_normal(model_root_);
    fs::path target =
        ostrel::core::absolute_normal(fs::path(given).is_absolute() ? fs::path(given) : model_root_ / given);
    fs::path rel = target.lexically_relative(root);
    // With root /w/a, the path "../b/x" becomes "../b/x" relative to it and is refused, and so is
    // "." for the root itself. "sub/../x" is normalised to "x" first and passes.
    if (rel.empty() || *rel.begin() == ".." || rel == ".")
      return "Error: stand-in refuses to read outside the agent workspace";
    fs::path cur = root;
    // Walking each component catches a linked folder in the middle of the path, which O_NOFOLLOW
    // would not, since it looks at the last component only.
    for (const fs::path& part : rel) {
      cur /= part;
      struct stat st{};
      if (::lstat(cur.c_str(), &st) != 0) return fmt::format("Error: {} does not exist", given);
      if (S_ISLNK(st.st_mode)) return "Error: stand-in refuses to read outside the agent workspace";
    }
    int fd = ::open(cur.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fmt::format("Error: cannot read {}", given);
    std::string out;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < kReadCap) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // Opening a folder read-only succeeds on Linux and the read then fails, which is why the
    // message asks about one.
    if (n < 0) return fmt::format("Error: cannot read {} (is it a folder?)", given);
    if (out.size() > kReadCap) {
      out.resize(kReadCap);
      out += "\n[truncated]";
    }
    return ostrel::core::utf8_lossy(out);
  }

  // Gathers what runs ahead of the message: the one-time script, then the agent's own, then the
  // one for all agents. The texts are copied, so a script that suspends does not depend on the
  // scenario staying unchanged.
  std::vector<std::string> scenario_scripts() {
    std::vector<std::string> out;
    std::string once_name = "agent.script-once." + agent_;
    // What was consumed is remembered by content, per agent. The same text does not run again,
    // while a changed text counts as new. It is marked before it runs, so a one-time script that
    // ends or fails the turn is still used up.
    if (auto once = scenario().find(once_name); once && g_.once_consumed[agent_] != *once) {
      g_.once_consumed[agent_] = *once;
      out.push_back(*once);
    }
    if (auto every = scenario().find("agent.script." + agent_)) out.push_back(*every);
    if (auto all = scenario().find("agent.script.*")) out.push_back(*all);
    return out;
  }

  // streaming

  Task<void> stream(std::string text) {
    // The whole text joins the reply before the first piece goes out, so an abort during the
    // delays stores the complete text, not just the pieces already shown.
    t_->reply += text;
    auto size = static_cast<std::size_t>(std::max<long long>(1, scenario().get_int("agent.chunk-size", 16)));
    auto delay = std::chrono::milliseconds(scenario().get_int("agent.chunk-delay-ms", 10));
    bool first = true;
    // With the default size of 16, a text of 40 characters goes out as 16, 16 and 8, with the
    // delay between pieces but not before the first. If the turn ends during a delay the rest is
    // not sent.
    for (const std::string& piece : chunks_of(text, size)) {
      if (!first && delay.count() > 0 && !co_await sleep(delay)) co_return;
      first = false;
      emit({{"type", "chunk"}, {"content", piece}, {"turn_id", t_->id}});
    }
  }

  // A run of text lines, separated from earlier text by a line feed.
  Task<void> stream_run(std::vector<std::string>* run) {
    // The collected lines are taken and cleared in one go, so the caller can reuse the vector
    // after each directive. A run of blank lines alone sends nothing, which keeps the empty lines
    // between directives out of the reply.
    std::string text = join(*run, "\n");
    run->clear();
    if (ostrel::core::trim(text).empty()) co_return;
    if (!t_->reply.empty() && t_->reply.back() != '\n') text = "\n" + text;
    co_await stream(text);
  }

  // Ends a turn that succeeded, in the manner the scenario asks for. `full` replaces the streamed
  // text in full_response and in the store; `provider` overrides the reported provider. Does
  // nothing on an ended turn, so callers need not check.
  Task<void> done(std::optional<std::string> full, std::optional<std::string> provider) {
    if (!alive()) co_return;
    std::string mode = scenario().get("agent.provider", "auto");
    if (mode == "silent") {
      // Never ends by itself: only an abort, a deletion or the turn time-out ends it.
      while (alive()) co_await wait_until(Clock::now() + std::chrono::hours(24));
      co_return;
    }
    // The socket is closed without a final frame and no reply is stored, as if the connection
    // broke. If the requester is already gone, the turn still has to be finished to free the
    // session.
    if (mode == "close") {
      if (auto r = t_->requester.lock()) r->close(1011, "stand-in provider close");
      finish_turn(g_, t_, std::nullopt, std::nullopt);
      co_return;
    }
    std::string text = full.value_or(t_->reply);
    Json f = {{"type", "done"}, {"full_response", text}, {"turn_id", t_->id}, {"session_id", session().id}};
    // The reported provider comes from the argument first, then from "other:<ref>", then from the
    // configuration. "omit" leaves the member out, as do an empty reference and "none".
    std::optional<std::string> ref = provider;
    if (!ref) {
      if (mode.starts_with("other:"))
        ref = mode.substr(6);
      else if (mode != "omit")
        ref = configured_provider();
    }
    if (ref && !ref->empty() && *ref != "none") f["last_serving_provider_ref"] = *ref;
    finish_turn(g_, t_, std::move(f), text.empty() ? std::nullopt : std::optional(text));
  }

  // tools and approvals

  Json tool_call(const std::string& name, const Json& args, std::optional<std::string> id = std::nullopt) {
    std::string call_id = id.value_or(next_id("call"));
    emit({{"type", "tool_call"}, {"id", call_id}, {"name", name}, {"args", args}, {"turn_id", t_->id}});
    return call_id;
  }
  void tool_result(const std::string& id, const std::string& name, const std::string& output) {
    emit({{"type", "tool_result"}, {"id", id}, {"name", name}, {"output", output}, {"turn_id", t_->id}});
  }

  // Sends the request and waits; the decision, or nullopt when the turn ended meanwhile.
  // A time-out ends the turn with APPROVAL_TIMEOUT.
  Task<std::optional<std::string>> approval(Json frame, long long timeout_secs) {
    std::string request_id = ostrel::core::get_string(frame, "request_id").value_or("");
    frame["type"] = "approval_request";
    emit(frame);
    // Nobody can answer a request without an id, so the turn does not wait for it.
    if (request_id.empty()) co_return std::string("unanswerable");
    // deliver_approval finds the waiting turn by this id. An old decision is cleared before the
    // wait, or it would answer the new request at once.
    t_->waiting_request_id = request_id;
    t_->decision.reset();
    auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
    while (alive() && !t_->decision && Clock::now() < deadline) co_await wait_until(deadline);
    // Cleared on every outcome, so an answer that comes late no longer matches this turn and is
    // logged as unknown.
    t_->waiting_request_id.clear();
    if (!alive()) co_return std::nullopt;
    if (!t_->decision) {
      end_error("APPROVAL_TIMEOUT",
                fmt::format("approval timed out: no response for {} within {} s", request_id, timeout_secs));
      co_return std::nullopt;
    }
    co_return *t_->decision;
  }

  long long default_approval_timeout() { return scenario().get_int("agent.approval-timeout-secs", 120); }

  // The owner's consent to a call already announced: "ok" without asking, "approve",
  // "always" or "deny"; nullopt when the turn ended meanwhile. "Always" covers this tool
  // with these very arguments in this session: a command allowed once for good says
  // nothing about the next, different command.
  Task<std::optional<std::string>> consent_of(std::string tool, Json args, std::string id, std::string summary,
                                              bool ask, long long timeout) {
    // The key is the tool with its arguments as JSON text. After "always" for {"command":"ls"}, a
    // call with {"command":"ls -l"} asks again.
    std::pair<std::string, std::string> call{tool, args.dump()};
    if (!ask || session().always_approved.contains(call)) co_return std::string("ok");
    Json req = {{"request_id", next_id("apr")}, {"tool", tool},       {"arguments_summary", summary},
                {"timeout_secs", timeout},      {"tool_call_id", id}, {"turn_id", t_->id}};
    auto decision = co_await approval(std::move(req), timeout);
    if (!decision) co_return std::nullopt;
    if (*decision == "always") session().always_approved.insert(std::move(call));
    co_return decision;
  }

  // Runs one gated tool: approval as asked, then the result. Ended when the turn ended.
  Task<Flow> gated_tool(std::string tool, Json args, std::string summary, bool ask, long long timeout,
                        std::string ok_output) {
    // The call is announced before consent is asked for, since the approval request refers to it
    // by tool_call_id.
    std::string id = tool_call(tool, args);
    auto consent = co_await consent_of(tool, args, id, summary, ask, timeout);
    if (!consent) co_return Flow::Ended;
    tool_result(id, tool, *consent == "deny" ? std::string("Error: the user denied this tool call") : ok_output);
    co_return Flow::Continue;
  }

  // A member of the agent's risk profile table, or nullptr.
  const Json* profile_value(const std::string& key) const {
    const Json* a = agent_cfg();
    if (a == nullptr || !a->contains("risk_profile") || !(*a)["risk_profile"].is_string()) return nullptr;
    return find_path(g_.config, {"risk_profiles", (*a)["risk_profile"].get<std::string>(), key});
  }
  // Without a usable level the agent is "supervised". An unknown name behaves like it too, because
  // shell_policy tests for "readonly" and "full" alone.
  std::string risk_level() const {
    const Json* level = profile_value("level");
    return level != nullptr && level->is_string() ? level->get<std::string>() : "supervised";
  }
  // An absent or mistyped flag takes the cautious reading.
  bool profile_flag(const std::string& key) const {
    const Json* v = profile_value(key);
    // Absent counts as true, so blocking and asking stay on until the profile says false
    // explicitly.
    return v == nullptr || !v->is_boolean() || v->get<bool>();
  }
  // An absent list approves nothing; "*" in it approves every tool.
  bool auto_approved(const std::string& tool) const {
    const Json* list = profile_value("auto_approve");
    if (list == nullptr || !list->is_array()) return false;
    for (const Json& e : *list) {
      if (e.is_string() && (e.get<std::string>() == tool || e.get<std::string>() == "*")) return true;
    }
    return false;
  }

  struct ShellPolicy {
    std::optional<std::string> refusal;  // the tool's result when the command may not run
    // Meaningful only without a refusal; true means the owner is asked first.
    bool ask = false;
  };
  // readonly refuses every command, a command that names a forbidden path outside the
  // agent's own folders is refused at any level, and so is a high-risk one that the
  // profile blocks; full runs the rest; supervised asks, for medium-risk commands only
  // while require_approval_for_medium_risk holds. agent.policy other than risk-profile
  // replaces all of this.
  ShellPolicy shell_policy(const std::string& command) const {
    std::string policy = scenario().get("agent.policy", "risk-profile");
    // With another policy nothing is refused: "always-ask" asks for each command, and any other
    // value lets each one run without asking.
    if (policy != "risk-profile") return {std::nullopt, policy == "always-ask"};
    const std::string refused = "Error: Command not allowed by security policy";
    std::string level = risk_level();
    bool high = high_risk_command(command);
    if (level == "readonly") return {refused};
    const char* home = std::getenv("HOME");
    // Checked before the risk flags so that the forbidden path is named in the result. Both the
    // workspace and the model's root are passed as the agent's own folders, and "~" forms need the
    // home folder, which is empty when HOME is unset.
    if (auto path = forbidden_path_named(command, profile_strings("forbidden_paths"), {workspace_, model_root_},
                                         workspace_, home != nullptr ? home : "")) {
      return {fmt::format("{}: {} is a forbidden path", refused, *path)};
    }
    if (high && profile_flag("block_high_risk_commands")) return {refused};
    // At "supervised", a high-risk command that was not blocked is asked about even when the
    // medium-risk flag is off. An auto_approve entry for "shell" or "*" removes the question in
    // both cases, though not the refusals above.
    return {std::nullopt,
            level != "full" && (high || profile_flag("require_approval_for_medium_risk")) && !auto_approved("shell")};
  }
  std::vector<std::string> profile_strings(const std::string& key) const {
    std::vector<std::string> out;
    const Json* list = profile_value(key);
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& e : *list) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }

  // The scripted shell announces and gates the call like the model's, but runs nothing.
  Task<Flow> shell(std::string command) {
    Json args = {{"command", command}};
    ShellPolicy policy = shell_policy(command);
    if (policy.refusal) {
      std::string id = tool_call("shell", args);
      tool_result(id, "shell", *policy.refusal);
      co_return Flow::Continue;
    }
    bool ask = policy.ask;
    std::string summary = "command: " + command;
    long long timeout = default_approval_timeout();
    // Consent is awaited in full, so a script can exercise approve, deny and time-out without
    // anything happening on the machine.
    co_return co_await gated_tool("shell", args, summary, ask, timeout, "stand-in: command not executed");
  }

  // "::mcp files__read {"path":"x"}" calls "read" on server "files". A name without "__" is a
  // mistake in the script and ends the turn, whereas a failing tool reports through its output.
  Task<Flow> mcp(std::string args) {
    auto [qualified, json_args] = first_word(args);
    std::size_t sep = qualified.find("__");
    if (sep == std::string::npos) {
      end_error("BAD_REQUEST", fmt::format("::mcp needs <server>__<tool>, got '{}'", qualified));
      co_return Flow::Ended;
    }
    std::string server = qualified.substr(0, sep);
    std::string tool = qualified.substr(sep + 2);
    Json arguments = json_args.empty() ? Json::object() : json_or_text(json_args);
    std::string id = tool_call(qualified, arguments);
    t_->mcp_result.reset();
    auto turn = t_;
    g_.mcp->call(server, tool, arguments, [turn](McpResult r) {
      turn->mcp_result = std::move(r);
      turn->wake->cancel();
    });
    while (alive() && !t_->mcp_result) co_await wait_until(Clock::now() + std::chrono::hours(24));
    if (!alive()) co_return Flow::Ended;
    tool_result(id, qualified, t_->mcp_result->output);
    co_return Flow::Continue;
  }

  // files

  // The target inside this agent's workspace, or an error when the path leaves it or
  // passes a symbolic link. Missing parents are created.
  std::expected<fs::path, std::string> safe_target(const std::string& given) { return safe_target(given, workspace_); }
  // The result is built from the real root and has been checked component by component, so callers
  // open exactly what was checked. The last component may be missing, as a new file is.
  std::expected<fs::path, std::string> safe_target(const std::string& given, const fs::path& root) {
    const std::string forbidden = "stand-in refuses to write outside the agent workspace";
    std::error_code ec;
    // The folders must exist before canonical() can resolve the root.
    if (!make_private_dirs(workspace_)) return std::unexpected(forbidden);
    if (root != workspace_ && !make_private_dirs(root)) return std::unexpected(forbidden);
    fs::path ws_real = fs::canonical(root, ec);
    if (ec) return std::unexpected(forbidden);
    // Relative paths start at base_, which is the ticket's folder in ticket mode, while the check
    // below is against `root`.
    fs::path target = fs::path(given).is_absolute() ? fs::path(given) : base_ / given;
    target = ostrel::core::absolute_normal(target);
    fs::path rel;
    // An absolute path may spell the root as configured or with its links resolved, so both forms
    // are tried and the first that contains the target gives the relative part. "../x" and the
    // root itself match neither.
    for (const fs::path& base : {ostrel::core::absolute_normal(root), ws_real}) {
      fs::path r = target.lexically_relative(base);
      if (!r.empty() && *r.begin() != ".." && r != ".") {
        rel = r;
        break;
      }
    }
    if (rel.empty()) return std::unexpected(forbidden);
    // The walk starts at the resolved root, so links above the root are fine while any link below
    // it is refused. For "notes/x.txt" a missing "notes" is created with mode 0700, and "x.txt" is
    // left for the caller to create.
    fs::path cur = ws_real;
    std::vector<fs::path> parts(rel.begin(), rel.end());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      cur /= parts[i];
      struct stat st{};
      bool last = i + 1 == parts.size();
      if (::lstat(cur.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(forbidden);
        if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(forbidden);
      } else if (!last && ::mkdir(cur.c_str(), 0700) != 0) {
        return std::unexpected(forbidden);
      }
    }
    return cur;
  }

  // The file is truncated on opening and a short write counts as failure, so after an error the
  // old content is gone. A symbolic link as the last component makes the open fail.
  static std::expected<void, std::string> write_bytes(const fs::path& target, const std::string& content) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) ::close(fd);
    if (!ok) return std::unexpected(fmt::format("stand-in could not write {}", target.string()));
    return {};
  }

  // The directives' way to write: a failure ends the turn, with FORBIDDEN for the path and
  // INTERNAL for the write. `written` receives the resolved path on success, which ::artifact
  // lists in the report.
  Flow write_file(const std::string& path, const std::string& content, std::optional<fs::path>* written = nullptr) {
    auto target = safe_target(path);
    if (!target) {
      end_error("FORBIDDEN", target.error());
      return Flow::Ended;
    }
    int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      end_error("INTERNAL", fmt::format("stand-in could not write {}", target->string()));
      return Flow::Ended;
    }
    if (written != nullptr) *written = *target;
    return Flow::Continue;
  }

  // script lines

  Task<Flow> run_lines(std::vector<Line> lines) {
    // Text lines are collected and sent together just before the next directive, so text and
    // directives reach the client in the order they were written.
    std::vector<std::string> run;
    for (const Line& l : lines) {
      if (!alive()) co_return Flow::Ended;
      if (!l.directive) {
        run.push_back(l.text);
        continue;
      }
      co_await stream_run(&run);
      if (!alive()) co_return Flow::Ended;
      if (co_await directive(l) == Flow::Ended || !alive()) co_return Flow::Ended;
    }
    co_await stream_run(&run);
    co_return alive() ? Flow::Continue : Flow::Ended;
  }

  // The agent's runtime profile decides, "default" if it names none. No value means no cap.
  std::optional<std::uint64_t> tool_iteration_cap() const {
    std::string profile = "default";
    if (const Json* a = agent_cfg();
        a != nullptr && a->contains("runtime_profile") && (*a)["runtime_profile"].is_string()) {
      profile = (*a)["runtime_profile"].get<std::string>();
    }
    return positive_integer(find_path(g_.config, {"runtime_profiles", profile, "max_tool_iterations"}));
  }

  // The tool use past the cap is not made: the turn ends instead.
  bool take_tool_iteration() {
    // With a cap of 2, the first two uses pass and raise the counter to 2, and the third ends the
    // turn. The counter covers scenario scripts, directives and model calls of the same turn
    // together.
    if (tool_cap_ && tool_uses_ >= *tool_cap_) {
      end_error("TOOL_LIMIT", fmt::format("tool call limit reached: max_tool_iterations = {}", *tool_cap_));
      return false;
    }
    ++tool_uses_;
    return true;
  }

  // Carries out one directive. Those that send a final frame return Ended; an unknown name ends
  // the turn with an error, so a misspelt script is noticed instead of being echoed.
  Task<Flow> directive(Line l) {
    const std::string& n = l.name;
    std::string a = l.args;
    if (uses_tool(n) && !take_tool_iteration()) co_return Flow::Ended;
    // Sent as a single frame at once, without the chunk size and delay that stream() applies to
    // text lines.
    if (n == "chunk") {
      std::string text = unescape(a);
      t_->reply += text;
      emit({{"type", "chunk"}, {"content", text}, {"turn_id", t_->id}});
      co_return Flow::Continue;
    }
    if (n == "thinking") {
      emit({{"type", "thinking"}, {"content", unescape(a)}, {"turn_id", t_->id}});
      co_return Flow::Continue;
    }
    if (n == "sleep") {
      // A missing or unreadable number means no pause.
      auto ms = ostrel::core::parse_u64(a).value_or(0);
      co_return co_await sleep(std::chrono::milliseconds(ms)) ? Flow::Continue : Flow::Ended;
    }
    // "::stream 3 100 part" sends "part #1", "part #2" and "part #3", each on its own line, with
    // 100 ms between them.
    if (n == "stream") {
      auto [count_text, rest] = first_word(a);
      auto [ms_text, text] = first_word(rest);
      auto count = ostrel::core::parse_u64(count_text).value_or(0);
      auto ms = std::chrono::milliseconds(ostrel::core::parse_u64(ms_text).value_or(0));
      std::string label = text.empty() ? "chunk" : unescape(text);
      for (std::uint64_t i = 1; i <= count; ++i) {
        if (i > 1 && !co_await sleep(ms)) co_return Flow::Ended;
        std::string piece = fmt::format("{} #{}\n", label, i);
        t_->reply += piece;
        emit({{"type", "chunk"}, {"content", piece}, {"turn_id", t_->id}});
      }
      co_return Flow::Continue;
    }
    if (n == "tool") {
      auto [name, rest] = first_word(a);
      std::string output = "ok";
      // Split at the first "=>": "::tool find {"q":1} => two hits" has the arguments {"q":1} and
      // the output "two hits". Without an arrow the output is "ok".
      if (std::size_t arrow = rest.find("=>"); arrow != std::string::npos) {
        output = unescape(ostrel::core::trim(std::string_view(rest).substr(arrow + 2)));
        rest = std::string(ostrel::core::trim(std::string_view(rest).substr(0, arrow)));
      }
      std::string id = tool_call(name, rest.empty() ? Json::object() : json_or_text(rest));
      tool_result(id, name, output);
      co_return Flow::Continue;
    }
    if (n == "tool-call") {
      std::optional<std::string> id;
      // A fixed id, as in "id=c1 find", lets a later ::tool-result name the call. No result is
      // sent here.
      if (a.starts_with("id=")) {
        auto [id_word, rest] = first_word(a);
        id = id_word.substr(3);
        a = rest;
      }
      auto [name, rest] = first_word(a);
      tool_call(name, rest.empty() ? Json::object() : json_or_text(rest), id);
      co_return Flow::Continue;
    }
    if (n == "tool-result") {
      auto [id, output] = first_word(a);
      emit({{"type", "tool_result"}, {"id", id}, {"output", unescape(output)}, {"turn_id", t_->id}});
      co_return Flow::Continue;
    }
    if (n == "shell") co_return co_await shell(a);
    if (n == "approval") {
      auto [tool, summary] = first_word(a);
      long long timeout = default_approval_timeout();
      // The last " timeout=" is taken, so the summary may mention the word earlier. "delete x
      // timeout=5" gives the summary "delete x" and 5 seconds. If no number follows, the text
      // stays in the summary and the default applies.
      if (std::size_t at = summary.rfind(" timeout="); at != std::string::npos) {
        if (auto secs = ostrel::core::parse_u64(summary.substr(at + 9))) {
          timeout = static_cast<long long>(*secs);
          summary = summary.substr(0, at);
        }
      } else if (summary.starts_with("timeout=")) {
        if (auto secs = ostrel::core::parse_u64(summary.substr(8))) {
          timeout = static_cast<long long>(*secs);
          summary.clear();
        }
      }
      Json args = {{"summary", summary}};
      co_return co_await gated_tool(tool, args, summary, true, timeout, "ok");
    }
    if (n == "approval-raw") {
      auto raw = parse_outside_json(a);
      if (!raw || !raw->is_object()) {
        end_error("BAD_REQUEST", "::approval-raw needs a JSON object");
        co_return Flow::Ended;
      }
      long long timeout = (*raw)["timeout_secs"].is_number_unsigned() ? (*raw)["timeout_secs"].get<long long>()
                                                                      : default_approval_timeout();
      // Without a string request_id no answer could be matched, so the frame is sent as it is and
      // the script goes on without waiting.
      bool answerable = raw->contains("request_id") && (*raw)["request_id"].is_string();
      if (!answerable) (*raw)["type"] = "approval_request";
      if (!answerable) {
        emit(*raw);
        co_return Flow::Continue;
      }
      auto decision = co_await approval(*raw, timeout);
      // Any decision lets the script continue, a denial included; only an ended turn stops it.
      co_return decision ? Flow::Continue : Flow::Ended;
    }
    if (n == "ask") {
      // "::ask Which? | red | blue" asks "Which?" with the choices "red" and "blue". Like the
      // model's ask_user, the question ends the turn.
      std::vector<std::string> parts = split(a, '|');
      std::string question(ostrel::core::trim(parts[0]));
      Json choices = Json::array();
      for (std::size_t i = 1; i < parts.size(); ++i) choices.push_back(std::string(ostrel::core::trim(parts[i])));
      std::string id = tool_call("ask_user", {{"question", question}, {"choices", choices}, {"channel", "cli"}});
      if (scenario().get("agent.ask-user", "degraded") == "structured") {
        tool_result(id, "ask_user", Json({{"status", "asked"}, {"question", question}, {"choices", choices}}).dump());
      } else {
        tool_result(
            id, "ask_user",
            "Error: Channel 'wss' cannot show an ask_user structured choice; the question was sent to the user as text");
      }
      std::string text = question;
      for (const auto& c : choices) text += "\n- " + c.get<std::string>();
      if (!t_->reply.empty() && t_->reply.back() != '\n') text = "\n" + text;
      co_await stream(text);
      co_await done(std::nullopt, std::nullopt);
      co_return Flow::Ended;
    }
    if (n == "mcp") co_return co_await mcp(a);
    if (n == "canvas") {
      auto [id, rest] = first_word(a);
      auto [type, content] = first_word(rest);
      std::string call = tool_call("canvas", {{"canvas_id", id}, {"content_type", type}});
      auto frame = g_.add_canvas_frame(id, unescape(content), type);
      tool_result(call, "canvas", frame ? "ok" : "Error: invalid canvas id");
      co_return Flow::Continue;
    }
    if (n == "write") {
      auto [path, content] = first_word(a);
      co_return write_file(path, unescape(content));
    }
    if (n == "report") {
      // In ticket mode the text is only remembered, and ticket() writes it to the contract's
      // report path after all directives have run; a later ::report replaces it.
      report_json_ = a;
      if (!ticket_) co_return write_file("report.json", a);
      co_return Flow::Continue;
    }
    if (n == "error") {
      auto [code, message] = first_word(a);
      end_error(code, unescape(message));
      co_return Flow::Ended;
    }
    if (n == "error-http") {
      auto [status, rest] = first_word(a);
      auto [code, message] = first_word(rest);
      end_error(code, unescape(message), static_cast<int>(ostrel::core::parse_u32(status).value_or(500)));
      co_return Flow::Ended;
    }
    if (n == "abort") {
      abort_turn(g_, t_, true);
      co_return Flow::Ended;
    }
    if (n == "close" || n == "drop") {
      if (auto r = t_->requester.lock()) {
        // "drop" ends the connection through drop(), "close" through close() with the given code,
        // or 1011 if none is readable. Either way the turn finishes without a frame and without
        // storing its reply.
        if (n == "drop")
          r->drop();
        else
          r->close(static_cast<std::uint16_t>(ostrel::core::parse_u32(a).value_or(1011)), "stand-in close");
      }
      finish_turn(g_, t_, std::nullopt, std::nullopt);
      co_return Flow::Ended;
    }
    if (n == "frame") {
      auto raw = parse_outside_json(a);
      // Goes straight to the requesting socket, past the gateway's emit, so arbitrary frames can
      // be sent. Text that is not JSON, or a requester that has gone, sends nothing and the script
      // continues.
      if (auto r = t_->requester.lock(); r && raw) r->send_json(*raw);
      g_.touch(session());
      co_return Flow::Continue;
    }
    if (n == "binary" || n == "nonjson" || n == "ping") {
      if (auto r = t_->requester.lock()) {
        if (n == "binary")
          r->send_binary(unescape(a));
        else if (n == "nonjson")
          r->send_text(unescape(a));
        else
          r->send_ping(a);
      }
      co_return Flow::Continue;
    }
    if (n == "done") {
      std::optional<std::string> provider;
      std::string text = a;
      // An optional first word "provider=<ref>" sets the reported provider; the rest is the full
      // text.
      if (text.starts_with("provider=")) {
        auto [opt, rest] = first_word(text);
        provider = opt.substr(9);
        text = rest;
      }
      std::optional<std::string> full;
      // Two quotes ask for an empty full_response. Nothing at all means something else: the text
      // streamed so far is used.
      if (text == "\"\"")
        full = "";
      else if (!text.empty())
        full = unescape(text);
      co_await done(full, provider);
      co_return Flow::Ended;
    }
    if (n == "vision-error") {
      end_error("PROVIDER_ERROR",
                fmt::format("provider_capability_error capability=vision: vision_model_provider '{}' does not "
                            "accept images",
                            a));
      co_return Flow::Ended;
    }
    // These names exist for tickets alone; in an ordinary message they reach the unknown-directive
    // error below.
    if (ticket_) {
      if (n == "blocked") {
        blocked_ = a;
        co_return Flow::Continue;
      }
      if (n == "no-report") {
        no_report_ = true;
        co_return Flow::Continue;
      }
      if (n == "summary") {
        summary_ = a;
        co_return Flow::Continue;
      }
      if (n == "empty") {
        empty_ = true;
        co_return Flow::Continue;
      }
      if (n == "artifact") {
        auto [path, content] = first_word(a);
        std::optional<fs::path> written;
        if (write_file(path, unescape(content), &written) == Flow::Ended) co_return Flow::Ended;
        artifacts_.push_back(written->string());
        co_return Flow::Continue;
      }
    }
    end_error("BAD_REQUEST", fmt::format("unknown stand-in directive ::{}", n));
    co_return Flow::Ended;
  }

  // ticket mode

  static std::string field_after(const std::string& message, std::string_view label) {
    for (std::string_view line : ostrel::core::split_lines(message)) {
      std::string_view t = ostrel::core::trim(line);
      if (t.starts_with(label)) return std::string(ostrel::core::trim(t.substr(label.size())));
    }
    return "";
  }

  // Works a ticket to its end: the fields are read, then either the model takes over or the
  // directives run, and finally the report is written and the closing line streamed.
  Task<void> ticket(std::string message, std::vector<Line> lines) {
    ticket_ = true;
    std::string id = field_after(message, "工单：");
    std::string folder = field_after(message, "工作目录：");
    std::string report = field_after(message, "报告文件：");
    // Must come before any directive runs, since relative paths in ::write and ::artifact start at
    // base_. The report path falls back to report.json in that folder.
    if (!folder.empty()) base_ = folder;
    if (report.empty()) report = (base_ / "report.json").string();
    // Directives in the ticket take precedence over a configured model; the model is used when
    // there are none or scripts are switched off.
    bool scripted = scenario().get("agent.script", "on") != "off" && has_directives(lines);
    if (!scripted) {
      if (auto target = model_target_of_agent()) {
        co_await ticket_with_model(std::move(*target));
        co_return;
      }
    }
    if (scenario().get("agent.script", "on") != "off") {
      for (const Line& l : lines) {
        // Text lines are the contract itself and are not echoed here, unlike in run_lines.
        if (!l.directive) continue;
        if (co_await directive(l) == Flow::Ended || !alive()) co_return;
      }
    }
    // An empty answer skips both the report and the closing line.
    if (empty_) {
      std::optional<std::string> nothing = std::string();
      co_await done(nothing, std::nullopt);
      co_return;
    }
    // For ticket T-7 this is "DONE T-7", or "BLOCKED T-7 no access" after "::blocked no access".
    std::string last = blocked_ ? fmt::format("BLOCKED {} {}", id, *blocked_) : fmt::format("DONE {}", id);
    // The report is written before the closing line is streamed, so a failed write ends the turn
    // with an error and no DONE is claimed. A body from ::report is written as given; otherwise
    // one is built, with the blocking reason as the summary if ::summary gave none.
    if (!no_report_) {
      std::string body;
      if (report_json_) {
        body = *report_json_;
      } else {
        Json r = {{"summary", summary_.value_or(blocked_ ? *blocked_ : fmt::format("stand-in: ticket {} done", id))},
                  {"status", blocked_ ? "blocked" : "ready"},
                  {"artifacts", artifacts_}};
        if (!blocked_) r["notes"] = "written by the brindlex stand-in";
        body = ostrel::core::to_compact(nlohmann::ordered_json::parse(r.dump()));
      }
      if (write_file(report, body) == Flow::Ended) co_return;
    }
    std::string text = fmt::format("工单 {} 已由 stand-in 处理。\n{}", id, last);
    if (!t_->reply.empty() && t_->reply.back() != '\n') text = "\n" + text;
    co_await stream(text);
    co_await done(std::nullopt, std::nullopt);
  }

  // The model works in the ticket's folder; its report is the one it writes, or none: a
  // report written on its behalf would claim work nobody did.
  Task<void> ticket_with_model(ModelTarget target) {
    // Has to be set before model_loop, which reads the root for the system message and the file
    // tools.
    model_root_ = base_;
    // Named first: GCC 12 mishandles a co_await inside a comparison here.
    Flow flow = co_await model_loop(std::move(target));
    if (flow == Flow::Ended) co_return;
    co_await done(std::nullopt, std::nullopt);
  }

  Gateway& g_;
  std::shared_ptr<Turn> t_;
  std::string agent_;
  fs::path workspace_;
  // Where relative paths start: the workspace, or the folder named by a ticket.
  fs::path base_;
  bool ticket_ = false;
  bool no_report_ = false;
  bool empty_ = false;
  // Set by ::blocked; its presence, even with an empty reason, turns the outcome from DONE to
  // BLOCKED.
  std::optional<std::string> blocked_;
  std::optional<std::string> summary_;
  std::optional<std::string> report_json_;
  // Resolved paths, in the order the ::artifact directives wrote them.
  std::vector<std::string> artifacts_;
  std::optional<std::uint64_t> tool_cap_;
  std::uint64_t tool_uses_ = 0;
  fs::path model_root_;         // where the model's file tools may read and write
  bool separate_next_ = false;  // the next model text starts on a line of its own
};

// Owns the Run for as long as the turn is worked on. Both the Run and this coroutine hold the
// turn, so it outlives its removal from the session.
Task<void> run_turn(Gateway& g, std::shared_ptr<Turn> t, std::string message) {
  Run run(g, t);
  co_await run.go(std::move(message));
  // A path that forgot its ending must not leave the session busy forever.
  if (!t->ended) finish_turn(g, t, Json{{"type", "done"}, {"full_response", t->reply}, {"turn_id", t->id}}, t->reply);
}

// Runs beside run_turn and ends the turn if it takes longer than `limit`, even while the other
// coroutine waits on something that does not come. Finishing the turn wakes that coroutine, which
// then sees alive() as false and leaves.
Task<void> turn_watchdog(Gateway& g, std::shared_ptr<Turn> t, std::chrono::seconds limit) {
  t->limit->expires_after(limit);
  boost::system::error_code ec;
  while (!t->ended) {
    // finish_turn cancels this timer, so the watchdog goes away with the turn instead of holding
    // it until the limit. The loop waits again after a wake-up that is neither the end nor the
    // expiry.
    co_await t->limit->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (t->ended) co_return;
    if (Clock::now() >= t->limit->expiry()) break;
  }
  if (t->ended) co_return;
  finish_turn(g, t,
              Json{{"type", "error"},
                   {"code", "TIMEOUT"},
                   {"message", fmt::format("turn timed out after {} s (channels.message_timeout_secs)", limit.count())},
                   {"turn_id", t->id}},
              t->reply.empty() ? std::nullopt : std::optional(t->reply));
}

}  // namespace

// The caller must have made sure that the session has no running turn: s->turn is overwritten
// here. submit_message and start_next_queued both check it.
void start_turn(Gateway& g, const std::shared_ptr<Session>& s, const std::shared_ptr<ChatSocket>& from,
                const std::string& content) {
  // Scenario changes take effect at the start of a turn, ahead of the first setting read below.
  scenario().refresh();
  auto t = std::make_shared<Turn>();
  t->id = fmt::format("turn_{}", ++g.turn_counter);
  t->session = s;
  t->requester = from;
  t->started_at = now_utc();
  t->wake = std::make_unique<asio::steady_timer>(g.io);
  t->limit = std::make_unique<asio::steady_timer>(g.io);
  // Set before anything is spawned, so a message arriving next sees the session as busy and is
  // queued. Session and turn hold each other from here on, until finish_turn releases the
  // session's side.
  s->turn = t;
  std::string stored = content;
  // The date line goes into the stored message, which is also what the model reads. The turn
  // itself gets the plain content, so directives are parsed and echoes made without it.
  if (scenario().get("agent.preamble", "on") != "off") {
    stored = fmt::format("[CURRENT DATE & TIME: {}]\n{}", preamble_datetime(std::chrono::system_clock::now()), content);
  }
  if (g.db) g.db->add_message(s->id, "user", stored, now_utc(), t->id);
  s->message_count += 1;
  g.touch(*s, true);
  asio::co_spawn(g.io, run_turn(g, t, content), asio::detached);
  // The limit is read once, at the start; a later change of the setting does not affect the
  // watchdog of a running turn.
  asio::co_spawn(g.io, turn_watchdog(g, t, turn_limit(g)), asio::detached);
}

// The one place where a turn ends, whether it succeeded, failed, was aborted or timed out. The
// first caller wins and later calls return at once, so a turn has at most one final frame and one
// final stored reply. Without `frame` the client is told nothing; without `stored` no reply is
// kept.
void finish_turn(Gateway& g, const std::shared_ptr<Turn>& t, std::optional<Json> frame,
                 std::optional<std::string> stored) {
  if (t->ended) return;
  // Set first, so whatever is reached from the steps below already sees the turn as over. The
  // cancelled flag and the two timers then release running calls, the waiting coroutine and the
  // watchdog.
  t->ended = true;
  t->cancelled->store(true);
  t->wake->cancel();
  t->limit->cancel();
  auto s = t->session;
  if (frame) g.emit(*s, *frame);
  if (stored && g.db) {
    g.db->add_message(s->id, "assistant", *stored, now_utc(), t->id);
    s->message_count += 1;
  }
  // Frees the session for the next turn and breaks the mutual ownership. The comparison protects a
  // newer turn that may have taken the place.
  if (s->turn == t) s->turn.reset();
  // A session deleted or replaced meanwhile is not touched.
  if (g.find_session(s->id) == s) g.touch(*s, true);
  // The next message leaves the queue only when its turn can start: one taken out here
  // would be lost if another message started a turn before the posted start ran.
  if (!s->queued.empty() && !g.stopping) asio::post(g.io, [&g, s]() { start_next_queued(g, s); });
}

void start_next_queued(Gateway& g, const std::shared_ptr<Session>& s) {
  // Everything is checked again because this runs later than it was posted: another turn may have
  // begun, the queue may be empty, or the session may be gone. If a turn is running, its own
  // finish_turn posts the next start.
  if (s->turn || s->queued.empty() || g.stopping || g.find_session(s->id) != s) return;
  auto [content, from] = std::move(s->queued.front());
  s->queued.pop_front();
  // The queue does not keep the sender's socket alive; if it has closed, the turn runs with a null
  // requester.
  start_turn(g, s, from.lock(), content);
}

// The entry point for a new message: it starts at once on an idle session and waits its turn
// otherwise.
void submit_message(Gateway& g, const std::shared_ptr<Session>& s, const std::shared_ptr<ChatSocket>& from,
                    const std::string& content) {
  // Behind what is queued too, so messages start in the order they came.
  if (s->turn || !s->queued.empty()) {
    s->queued.emplace_back(content, from);
    return;
  }
  start_turn(g, s, from, content);
}

void abort_turn(Gateway& g, const std::shared_ptr<Turn>& t, bool send_frame) {
  std::optional<Json> frame;
  if (send_frame) frame = Json{{"type", "aborted"}, {"turn_id", t->id}, {"session_id", t->session->id}};
  // The partial reply is stored even when no frame is sent. Aborting a turn that has already ended
  // has no effect.
  finish_turn(g, t, std::move(frame), t->reply.empty() ? std::nullopt : std::optional(t->reply));
}

// Hands the owner's answer to the turn waiting in approval(). The named session is tried first and
// then all the others, so an answer sent through a different session still arrives.
void deliver_approval(Gateway& g, const std::string& session_id, const std::string& request_id,
                      const std::string& decision) {
  auto deliver = [&](const std::shared_ptr<Session>& s) {
    if (!s || !s->turn || s->turn->waiting_request_id != request_id) return false;
    // Anything but "approve" and "always" counts as "deny", so a misspelt decision does not let a
    // call through. The decision is set before the timer is cancelled, so the woken turn finds it.
    s->turn->decision = decision == "approve" || decision == "always" ? decision : std::string("deny");
    s->turn->wake->cancel();
    return true;
  };
  if (deliver(g.find_session(session_id))) return;
  for (auto& [id, s] : g.sessions) {
    if (deliver(s)) return;
  }
  log_warn(fmt::format("ws: approval_response for unknown request {}", request_id));
}

}  // namespace brindlex
