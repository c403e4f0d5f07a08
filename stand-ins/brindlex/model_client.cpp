/*
 * Sends a chat request to a model provider and turns the answer, streamed or whole, into a
 * ModelAnswer or a ModelFailure. model_target() checks the provider's uri and derives the request
 * URL; start_model_call() prepares the request and runs the blocking HTTP exchange on a pool
 * thread. There an event stream goes piece by piece through SseReader, which gathers text and tool
 * calls until finish(), while another body is collected for parse_completion(). Results travel
 * back as tasks posted to the io context, and a cancelled call delivers nothing more.
 */
#include "model_client.h"

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdlib>

namespace brindlex {

namespace {

// Accepts the exact word localhost or a numeric loopback address. No name is looked up:
// make_address fails on any other host name, which then counts as remote.
bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The cut counts bytes and can split a multi-byte character, so the UTF-8 conversion has to come
// after it.
std::string short_body(std::string_view body) { return ostrel::core::utf8_lossy(body.substr(0, 300)); }

// The message an error body carries, else the body itself (shortened).
std::string error_text(std::string_view body) {
  if (auto doc = parse_outside_json(body); doc && doc->is_object()) {
    if (auto e = doc->find("error"); e != doc->end()) {
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
        return (*e)["message"].get<std::string>();
      if (e->is_string()) return e->get<std::string>();
    }
  }
  return short_body(body);
}

}  // namespace

bool remote_models_allowed() {
  const char* v = std::getenv("BRINDLEX_STANDIN_REMOTE_MODELS");
  return v != nullptr && std::string_view(v) == "on";
}

std::optional<ModelTarget> model_target(const Json& provider, bool remote_allowed) {
  auto uri = provider.find("uri");
  if (uri == provider.end() || !uri->is_string()) return std::nullopt;
  std::string text = uri->get<std::string>();
  std::string_view rest = text;
  bool https = rest.starts_with("https://");
  if (!https && !rest.starts_with("http://")) return std::nullopt;
  rest.remove_prefix(https ? 8 : 7);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // With user information before an @, the host cut out below could differ from the host that is
  // contacted. A query or fragment in the path would swallow the suffix appended later.
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = authority;
  // An IPv6 literal has colons of its own, so the brackets and not the last colon mark where the
  // host ends.
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto port = ostrel::core::parse_u32(authority.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
  }
  // A host that is not loopback needs both https and the permission; plain http to it is refused
  // even when remote models are allowed.
  if (!loopback_host(host) && (!https || !remote_allowed)) return std::nullopt;
  ModelTarget t;
  std::string base = text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  t.url = base + "/chat/completions";
  if (auto m = provider.find("model"); m != provider.end() && m->is_string()) t.model = m->get<std::string>();
  if (auto k = provider.find("api_key"); k != provider.end() && k->is_string()) t.api_key = k->get<std::string>();
  return t;
}

// Takes pieces cut at arbitrary places and keeps an unfinished line in pending_. After "data: a",
// scanned_ is 7; when "b" and a newline follow, the search starts at 7, finds the newline at 8 and
// yields "data: ab". Once a size limit is passed it returns false, then and on every later call.
bool SseReader::feed(std::string_view bytes, const std::function<void(std::string)>& on_content,
                     const std::function<void(std::string)>& on_reasoning) {
  if (overflow_) return false;
  pending_.append(bytes);
  std::size_t start = 0;
  // Only the new bytes are looked at: a long line is scanned once, not on every piece.
  std::size_t from = scanned_;
  while (true) {
    std::size_t nl = pending_.find('\n', from);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    start = from = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxSseLineBytes) {
      overflow_ = fmt::format("LLM request failed: a line of the stream is over {} MiB", kMaxSseLineBytes >> 20);
      return false;
    }
    // A blank line ends an event. The lines "data: a" and "data: b" before it arrive as one event,
    // "a" and "b" joined by a newline. Fields other than data are ignored.
    if (line.empty()) {
      if (!data_.empty()) event(data_, on_content, on_reasoning);
      data_.clear();
      continue;
    }
    if (line.starts_with(":")) continue;  // a comment (keep-alive)
    if (line.starts_with("data:")) {
      std::string_view v = line.substr(5);
      if (v.starts_with(' ')) v.remove_prefix(1);
      // Many short lines can add up to a huge event, so the sum is limited as well as each line.
      // The extra 1 is for the joining newline.
      if (data_.size() + v.size() + 1 > kMaxSseLineBytes) {
        overflow_ = fmt::format("LLM request failed: an event of the stream is over {} MiB", kMaxSseLineBytes >> 20);
        return false;
      }
      if (!data_.empty()) data_ += '\n';
      data_.append(v);
    }
  }
  // Finished lines are erased together after the loop, because line points into pending_ while it
  // is in use. What remains has no newline, so all of it counts as scanned.
  if (start > 0) pending_.erase(0, start);
  scanned_ = pending_.size();
  // A line whose newline has not come yet must be limited too, or pending_ could grow without end.
  // Assigning a new string lets go of the large buffer, which clear() may keep.
  if (pending_.size() > kMaxSseLineBytes) {
    overflow_ = fmt::format("LLM request failed: a line of the stream is over {} MiB", kMaxSseLineBytes >> 20);
    pending_ = std::string();
    return false;
  }
  return true;
}

void SseReader::event(const std::string& data, const std::function<void(std::string)>& on_content,
                      const std::function<void(std::string)>& on_reasoning) {
  saw_data_ = true;
  // Counts every dispatched event, also "[DONE]" and ones that do not parse. start_model_call()
  // compares the count before and after a piece to see whether the model is still sending.
  ++events_;
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  auto doc = parse_outside_json(data);
  if (!doc || !doc->is_object()) return;
  if (auto e = doc->find("error"); e != doc->end()) {
    // Reading goes on after an error event, but finish() then returns this error whatever text was
    // gathered.
    error_ = "LLM request failed: " + error_text(data);
    return;
  }
  auto choices = doc->find("choices");
  if (choices == doc->end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return;
  const Json& choice = (*choices)[0];
  if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string())
    answer_.finish_reason = f->get<std::string>();
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return;
  if (auto c = delta->find("content");
      c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
    answer_.content += c->get<std::string>();
    on_content(c->get<std::string>());
  }
  // Providers use either name for the same text. The first non-empty one is taken and the break
  // keeps it from being added twice when both are sent.
  for (const char* key : {"reasoning_content", "reasoning"}) {
    if (auto r = delta->find(key); r != delta->end() && r->is_string() && !r->get_ref<const std::string&>().empty()) {
      answer_.reasoning += r->get<std::string>();
      on_reasoning(r->get<std::string>());
      break;
    }
  }
  if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
    for (const Json& c : *calls) {
      if (!c.is_object()) continue;
      long long index = c.contains("index") && c["index"].is_number_integer() ? c["index"].get<long long>() : 0;
      // The index ties the fragments of one call together, and a missing index counts as 0. The id
      // is replaced while name and arguments are appended: fragments {"a" and :1} for the same
      // index give {"a":1}.
      ModelToolCall& call = calls_[index];
      if (c.contains("id") && c["id"].is_string() && !c["id"].get_ref<const std::string&>().empty())
        call.id = c["id"].get<std::string>();
      if (auto fn = c.find("function"); fn != c.end() && fn->is_object()) {
        if (fn->contains("name") && (*fn)["name"].is_string()) call.name += (*fn)["name"].get<std::string>();
        if (fn->contains("arguments") && (*fn)["arguments"].is_string())
          call.arguments += (*fn)["arguments"].get<std::string>();
      }
    }
  }
}

std::expected<ModelAnswer, std::string> SseReader::finish() {
  // The stream may end without the closing blank line, so a waiting event is handled here. Its
  // text enters the answer but is not reported as a piece.
  if (!data_.empty()) event(data_, [](std::string) {}, [](std::string) {});
  data_.clear();
  if (error_) return std::unexpected(*error_);
  // Either "[DONE]" or a finish reason proves the answer complete; with neither, the gathered text
  // is given up as cut off.
  if (!done_ && answer_.finish_reason.empty()) {
    return std::unexpected(std::string("LLM request failed: the stream ended before the answer was complete"));
  }
  for (auto& [index, call] : calls_) answer_.tool_calls.push_back(call);
  return answer_;
}

std::expected<ModelAnswer, std::string> parse_completion(std::string_view body) {
  auto doc = parse_outside_json(body);
  if (!doc || !doc->is_object())
    return std::unexpected(std::string("LLM request failed: the provider's answer is not JSON"));
  if (doc->contains("error")) return std::unexpected("LLM request failed: " + error_text(body));
  static const Json::json_pointer kMessage("/choices/0/message");
  if (!doc->contains(kMessage) || !doc->at(kMessage).is_object()) {
    return std::unexpected(std::string("LLM request failed: the provider's answer has no choices[0].message"));
  }
  const Json& m = doc->at(kMessage);
  ModelAnswer a;
  a.content = text_of(m.value("content", Json()));
  // reasoning_content wins whenever it is present, even as null, which text_of() turns into an
  // empty string.
  a.reasoning = text_of(m.value("reasoning_content", m.value("reasoning", Json())));
  static const Json::json_pointer kFinish("/choices/0/finish_reason");
  if (doc->contains(kFinish)) a.finish_reason = text_of(doc->at(kFinish));
  if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array()) {
    for (const Json& c : *calls) {
      if (!c.is_object()) continue;
      ModelToolCall call;
      call.id = text_of(c.value("id", Json()));
      if (auto fn = c.find("function"); fn != c.end() && fn->is_object()) {
        call.name = text_of(fn->value("name", Json()));
        const Json& args = fn->value("arguments", Json());
        // Arguments may come as a JSON object instead of a string; they are dumped to text so that
        // both forms look alike to the caller. Null or missing arguments become an empty string.
        call.arguments = args.is_string() ? args.get<std::string>() : args.is_null() ? "" : args.dump();
      }
      a.tool_calls.push_back(std::move(call));
    }
  }
  // Only a missing content member without tool calls is an error; a null content is accepted as
  // empty text.
  if (!m.contains("content") && a.tool_calls.empty()) {
    return std::unexpected(std::string("LLM request failed: the provider's answer has no choices[0].message.content"));
  }
  return a;
}

// An unset, unreadable or zero setting falls back to 60 seconds, so zero does not switch the idle
// check off.
std::chrono::seconds model_idle_limit() {
  if (const char* v = std::getenv("BRINDLEX_STANDIN_MODEL_IDLE_SECS")) {
    if (auto secs = ostrel::core::parse_u32(v); secs && *secs > 0) return std::chrono::seconds(*secs);
  }
  return std::chrono::seconds(60);
}

namespace {

// What one request has read, on the pool thread that runs it (libcurl calls the progress
// check and the body sink from that thread alone).
struct CallState {
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  std::optional<std::string> refusal;  // why the request was ended from here
};

}  // namespace

// Returns without waiting for the model. The outcome comes through done, at most once, and not at
// all if the call is cancelled or the gateway's model_stop is set before the exchange ends. The
// gateway's io context must outlive the pool's work, since the tasks hold a reference to it.
void start_model_call(Gateway& g, const ModelTarget& target, Json body, std::chrono::seconds limit,
                      std::shared_ptr<std::atomic<bool>> cancelled, ModelCallbacks callbacks) {
  auto stop = g.model_stop;
  bool streamed = body.value("stream", false);
  ostrel::core::HttpRequest req;
  req.method = "POST";
  req.url = target.url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (!target.api_key.empty()) req.bearer_token = target.api_key;
  if (streamed) req.headers.push_back({"Accept", "text/event-stream"});
  ostrel::core::set_json_body(req, body);
  req.max_body = kMaxAnswerBytes;
  auto live = [cancelled, stop]() { return !cancelled->load() && !stop->load(); };
  auto state = std::make_shared<CallState>();
  // A stream that goes quiet (or sends only comments) ends well before the turn's limit.
  auto idle = model_idle_limit();
  req.progress = [live, state, streamed, idle](std::uint64_t, std::optional<std::uint64_t>) {
    if (!live()) return false;
    // Applies only to streaming requests; a whole completion may stay silent until it is ready and
    // is bounded by the request timeout.
    if (streamed && std::chrono::steady_clock::now() - state->last_data > idle) {
      // Returning false ends the transfer but carries no reason, so the reason is kept here and
      // preferred over the HTTP error below.
      state->refusal = fmt::format("LLM request failed: the model sent nothing for {} s", idle.count());
      return false;
    }
    return true;
  };
  auto cb = std::make_shared<ModelCallbacks>(std::move(callbacks));
  // Every callback hops to the io thread and checks there that the call still counts.
  auto to_io = [&io = g.io, cancelled](std::function<void()> f) {
    asio::post(io, [cancelled, f = std::move(f)]() {
      if (!cancelled->load()) f();
    });
  };
  asio::post(*g.model_pool, [req = std::move(req), streamed, live, cb, to_io, state]() {
    // The call may have been cancelled while it waited for a free pool thread; then no request is
    // sent.
    if (!live()) return;
    auto reader = std::make_shared<SseReader>();
    bool event_stream = false;
    ostrel::core::BodySink sink;
    // The answer's content type, not the request's stream flag alone, decides how the body is
    // read. Capturing locals by reference works because http_stream blocks until the exchange is
    // over.
    sink.on_head = [&](long, const std::vector<ostrel::core::HttpHeader>& headers) {
      for (const auto& h : headers) {
        if (ostrel::core::ascii_iequals(h.name, "content-type"))
          event_stream = h.value.find("text/event-stream") != std::string::npos;
      }
      return live();
    };
    std::string whole;
    sink.on_piece = [&](std::string_view piece) {
      if (!live()) return false;
      state->bytes += piece.size();
      if (state->bytes > kMaxAnswerBytes) {
        state->refusal = fmt::format("LLM request failed: the answer is over {} MiB", kMaxAnswerBytes >> 20);
        return false;
      }
      if (!streamed || !event_stream) {
        whole.append(piece);
        state->last_data = std::chrono::steady_clock::now();
        return true;
      }
      auto before = reader->events();
      bool read = reader->feed(
          piece, [&](std::string d) { to_io([cb, d = std::move(d)]() { cb->content(d); }); },
          [&](std::string d) { to_io([cb, d = std::move(d)]() { cb->reasoning(d); }); });
      if (!read) {
        state->refusal = reader->overflow();
        return false;
      }
      // Only a dispatched event resets the idle clock, so keep-alive comments and unfinished lines
      // do not keep a stalled stream going.
      if (reader->events() != before) state->last_data = std::chrono::steady_clock::now();
      return true;
    };
    auto result = ostrel::core::http_stream(req, sink);
    if (!live()) return;
    std::expected<ModelAnswer, ModelFailure> out;
    if (!result && state->refusal) {
      out = std::unexpected(ModelFailure{*state->refusal, result.error().status, false});
    } else if (!result) {
      const auto& e = result.error();
      std::string why = e.kind == ostrel::core::HttpError::Kind::Timeout ? "timed out" : e.message;
      if (e.after_head() && streamed && event_stream) why = "the stream was cut short: " + why;
      out = std::unexpected(ModelFailure{"LLM request failed: " + why, e.status, false});
    } else if (result->status < 200 || result->status > 299) {
      // Marks a streaming request turned down for reasons other than credentials or rate limits.
      // 400 and 501 set the last ModelFailure field; 401, 403, 429 and 500 leave it false, as does
      // any status when no stream was asked for.
      bool refused = streamed && result->status >= 400 && result->status < 500 && result->status != 401 &&
                     result->status != 403 && result->status != 429;
      out = std::unexpected(
          ModelFailure{fmt::format("LLM request failed: {} {}", result->status, error_text(result->body)),
                       result->status, refused || (streamed && result->status == 501)});
    } else if (streamed && event_stream) {
      // A 2xx status does not settle it: the stream may hold an error event or stop early, and
      // finish() turns either into a failure.
      auto answer = reader->finish();
      if (answer)
        out = std::move(*answer);
      else
        out = std::unexpected(ModelFailure{answer.error(), result->status, false});
    } else {
      // A server may answer a streaming request with one whole completion.
      auto answer = parse_completion(whole);
      if (answer)
        out = std::move(*answer);
      else
        out = std::unexpected(ModelFailure{answer.error(), result->status, false});
    }
    // Posted after all the pieces and from the same thread, so on a single io thread done runs
    // after the last content or reasoning callback.
    to_io([cb, out = std::move(out)]() mutable { cb->done(std::move(out)); });
  });
}

}  // namespace brindlex
