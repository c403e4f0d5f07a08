#pragma once
// Turns of an agent whose provider is an OpenAI-compatible model go to its
// POST {uri}/chat/completions with the key as Bearer: plain http only on a loopback
// address; https (certificates verified) to another host only when the stand-in runs for
// a user (BRINDLEX_STANDIN_REMOTE_MODELS=on, set by the run script), so tests with made-up
// keys and hosts never reach the network. A key never crosses it in the clear.
//
// A request runs on the gateway's model pool (libcurl blocks); what it reads is handed
// to the io thread, so the turn's state stays single-threaded.
#include "gateway.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brindlex {

struct ModelTarget {
  std::string url;  // "<uri without trailing slash>/chat/completions"
  std::string model;
  std::string api_key;
};

// The target for a provider table, or nullopt when its uri may not be contacted.
std::optional<ModelTarget> model_target(const Json& provider, bool remote_allowed);
// BRINDLEX_STANDIN_REMOTE_MODELS=on
bool remote_models_allowed();

struct ModelToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the text as the model sent it
};

struct ModelAnswer {
  std::string content;
  std::string reasoning;
  std::vector<ModelToolCall> tool_calls;
  std::string finish_reason;
};

struct ModelFailure {
  std::string message;          // reads like a provider failure: "LLM request failed: …"
  long status = 0;              // the HTTP status when one came
  bool stream_refused = false;  // a 4xx to a streaming request before anything streamed
};

struct ModelCallbacks {
  std::function<void(std::string)> content;                            // each content delta as it arrives
  std::function<void(std::string)> reasoning;                          // each reasoning delta
  std::function<void(std::expected<ModelAnswer, ModelFailure>)> done;  // exactly once unless cancelled
};

// The most bytes one answer may take, streamed or whole; the longest SSE line (and the
// longest event) a stream may send. Past them the request fails: a runaway model must
// not take the stand-in's memory.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;
inline constexpr std::size_t kMaxSseLineBytes = 1u << 20;

// Reads an SSE body as it arrives and assembles the answer.
class SseReader {
 public:
  // Feeds bytes; calls the callbacks for every complete event. False once a line or an
  // event is over kMaxSseLineBytes (overflow() says so): nothing more is read.
  bool feed(std::string_view bytes, const std::function<void(std::string)>& on_content,
            const std::function<void(std::string)>& on_reasoning);
  // The assembled answer once the body ended; an error text when it ended short.
  std::expected<ModelAnswer, std::string> finish();
  bool saw_data() const { return saw_data_; }
  // Events with data so far (comments are not counted).
  std::uint64_t events() const { return events_; }
  std::optional<std::string> overflow() const { return overflow_; }

 private:
  void event(const std::string& data, const std::function<void(std::string)>& on_content,
             const std::function<void(std::string)>& on_reasoning);
  std::string pending_;
  std::size_t scanned_ = 0;  // the bytes of pending_ already known to hold no newline
  std::uint64_t events_ = 0;
  std::optional<std::string> overflow_;
  std::string data_;
  ModelAnswer answer_;
  std::map<long long, ModelToolCall> calls_;
  bool done_ = false;
  bool saw_data_ = false;
  std::optional<std::string> error_;
};

// The answer of a whole (non-streamed) completion body.
std::expected<ModelAnswer, std::string> parse_completion(std::string_view body);

// How long a streamed request may go without an event carrying data (SSE comments do
// not count) before it fails: BRINDLEX_STANDIN_MODEL_IDLE_SECS, 60 s by default.
std::chrono::seconds model_idle_limit();

// Starts one request with `body` (its "stream" member says how to read it). Setting
// `cancelled` stops it at once: no callback runs after that.
void start_model_call(Gateway& g, const ModelTarget& target, Json body, std::chrono::seconds limit,
                      std::shared_ptr<std::atomic<bool>> cancelled, ModelCallbacks callbacks);

}  // namespace brindlex
