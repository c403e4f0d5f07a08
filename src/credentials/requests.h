#pragma once
// The desktop side of the credential requests that agents raise through ostrel-cred-mcp:
// the requests folder, the watcher that turns request files into one page prompt per
// group (host ignoring ASCII case, username, kind), times groups out and repeats given
// answers, and the user's answer. Everything here touches files: never call it on the
// GTK thread or an async worker.
#include "core/json.h"
#include "credentials/credentials.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::credentials {

inline constexpr std::uint64_t kTickPeriodMs = 500;
inline constexpr std::uint64_t kDefaultRequestTimeoutMs = 120'000;
inline constexpr std::uint64_t kLongestRequestTimeoutMs = 900'000;
inline constexpr std::uint64_t kKeepAnsweredMs = 900'000;
inline constexpr std::uint64_t kSweepResponseAgeMs = 900'000;
inline constexpr std::uint64_t kSweepRequestAgeMs = 1'800'000;

// OSTRELAI_CONFIG_DIR (trimmed, not empty), else $HOME, $USERPROFILE or "." joined with
// .ostrelai/config; then data/cred-requests. Computed afresh on every call.
std::filesystem::path cred_requests_dir();
// Makes the folder (and missing parents) and its mode 0700. Refuses a folder that is a
// symbolic link, not a folder, or owned by another user: answer files carry secrets.
std::expected<void, std::string> ensure_cred_requests_dir(const std::filesystem::path& dir);

// Removes characters below U+0020 and U+007F to U+009F, then keeps `limit` characters.
std::string clip_request_text(std::string_view text, std::size_t limit);
// host (ASCII lower-cased) | username (empty when none) | kind
std::string request_group_key(const CredRequest& r);

struct PendingGroup {
  CredRequest request;  // the first request, cleaned
  std::vector<std::string> ids;
  std::vector<std::filesystem::path> paths;
  std::uint64_t deadline_ms = 0;
  // The page has been told: until then every tick tries again, so a request found while
  // no page listens (the program just started, the window still loading) is not lost.
  bool announced = false;
};

struct AnsweredEntry {
  std::uint64_t answered_ms = 0;
  CredResponseFile response;
  // The secret was dropped once the request file was gone: nothing is written again.
  bool spent = false;
};

// The one state the watcher and credential_answer share; the watcher holds the mutex
// for a whole tick.
struct CredRequestState {
  std::mutex mutex;
  std::map<std::string, PendingGroup> pending;
  std::map<std::string, std::string> pending_ids;
  std::map<std::string, AnsweredEntry> answered;
};
// The process's state, made on first use.
CredRequestState& init_cred_request_state();

// Table operations, for callers that hold the state's mutex.
std::optional<PendingGroup> find_pending_group(const CredRequestState& state, const std::string& key);
std::optional<PendingGroup> take_pending_group(CredRequestState& state, const std::string& key);
void record_answered(CredRequestState& state, const std::string& id, std::uint64_t answered_ms,
                     CredResponseFile response);

// Called once the answer to `id` is written: takes the request file away, and when the
// requester had already taken it away itself (it gave up), the answer too, so an answer
// nobody collects (a secret among them) never stays on disk. The requester, on giving up,
// removes its request file and then any answer; between the two orders one of them always
// sees the other. True when the answer was withdrawn.
bool withdraw_if_requester_gone(const std::filesystem::path& dir, const std::filesystem::path& request_path,
                                const std::string& id);

// How the watcher reaches the page: the event name and its payload. False when nobody
// listens for that event, so nothing was sent. The payloads are records: their keys reach
// the page in the declared order.
using CredEmitter = std::function<bool(std::string event, core::OrderedJson payload)>;
// The payload of cred:request for a group's first request.
core::OrderedJson cred_request_event(const CredRequest& r);

// One tick over `dir` at `now_ms`, holding the state's mutex throughout.
void cred_request_tick(const std::filesystem::path& dir, CredRequestState& state, const CredEmitter& emit,
                       std::uint64_t now_ms);

// The set-up step: makes the folder and starts the watcher's own thread, ticking every
// 500 ms on the wall clock. A folder that cannot be used is logged and no watcher runs.
// Once per process; later calls do nothing.
void start_cred_request_watcher(CredEmitter emit);

// The page's answer to a prompt.
struct CredAnswer {
  std::string id;
  std::string status;  // "ok" or "cancelled"
  std::optional<std::string> secret;
  std::optional<std::string> username;
  std::optional<bool> remember;
};
// Reads the answer object; the error names the field, never a value.
std::expected<CredAnswer, std::string> parse_cred_answer(const core::Json& payload);

// One answer file per request of the answered group, the secret stored in the keyring
// when asked. An error text, or nothing.
std::expected<void, std::string> apply_credential_answer(const std::filesystem::path& dir, CredRequestState& state,
                                                         const CredAnswer& answer);

}  // namespace ostrel::credentials
