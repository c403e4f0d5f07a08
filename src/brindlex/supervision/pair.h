#pragma once
// Pairing with the daemon: the saved gateway token (<data root>/gateway-token, 0600) is
// reused while the daemon accepts it; otherwise a one-time code from the daemon's command
// line is exchanged at POST /pair for a new token, saved whole (fsync, rename) and
// checked once. Also the status read, the version slot and the configuration marker.
// Blocking: run on the blocking pool.
#include "brindlex/supervision/runtime.h"
#include "core/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::brindlex {

inline constexpr std::string_view kTokenPrefix = "bq_";

struct PairTarget {
  fs::path executable;
  fs::path config_dir;
  fs::path data_dir;  // holds gateway-token
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};
PairTarget new_pair_target(fs::path executable, fs::path config_dir, fs::path data_dir, std::uint16_t port);

struct PairError {
  enum class Kind { RuntimeNotReady, CliFailed, RequestFailed, BadResponse, TokenSaveFailed, RepairExhausted };
  Kind kind = Kind::RequestFailed;
  std::string message;           // every kind; CliFailed: the output
  std::string step;              // CliFailed
  std::optional<int> exit_code;  // CliFailed
  std::uint8_t attempts = 0;     // RepairExhausted
};
std::string fmt_pair_error(const PairError& error);

struct Paired {
  std::string token;
  bool repaired = false;  // a saved token was rejected and replaced
};
std::expected<Paired, PairError> pair_gateway(const PairTarget& target);

enum class TokenCheck { Accepted, Rejected };
std::expected<TokenCheck, PairError> probe_token(const PairTarget& target, std::string_view token);

// "abcd…(67)": four characters after "bq_" and the whole length; tokens are logged only so.
std::string token_fingerprint(std::string_view token);

// <dir>/.config-init-ok: "bytes=<size> mtime=<ns>\n" of <dir>/config/config.toml.
std::expected<void, std::string> refresh_config_init_marker(const fs::path& dir);
std::string config_init_marker_line(std::uint64_t bytes, std::int64_t mtime_ns);
// The marker line config.toml under <dir> has now; nothing when it cannot be read.
std::optional<std::string> config_file_stamp(const fs::path& dir);

// The start-up edits a validated config.toml (peer links, task limits, tool servers) and
// validates it again only after the last edit. Meanwhile the file differs from the marker,
// yet it is what validated bytes became through the program's own edits: while the chain
// of stamps below holds, a status check takes it as validated instead of running the
// daemon's command line on it. Any other write breaks the chain, and the file is
// validated as before.
class StartEditTrust {
 public:
  // From the file as it is now, which must match the marker; no chain otherwise.
  explicit StartEditTrust(fs::path dir);
  // Ends the chain, however the start went.
  ~StartEditTrust();
  StartEditTrust(const StartEditTrust&) = delete;
  StartEditTrust& operator=(const StartEditTrust&) = delete;
  // Runs one of the start-up's own edits; the chain follows it when the file was as the
  // chain left it just before (or follows each of its command-line runs, see
  // config/edit_steps.h).
  template <typename Edit>
  decltype(auto) edit(Edit&& run) {
    struct Follow {
      StartEditTrust& trust;
      std::optional<std::string> before;
      ~Follow() { trust.follow(before); }
    } follow{*this, enter()};
    return run();
  }

 private:
  // The stamp now; this thread is inside the edit until the follow.
  std::optional<std::string> enter();
  void follow(const std::optional<std::string>& before);
  fs::path dir_;
};
// Whether config.toml under <dir> is, right now, the end of a running start-up's chain.
bool start_edits_trusted(const fs::path& dir);

// GET /api/status without credentials (2 s).
std::expected<core::Json, std::string> runtime_status(const std::string& host, std::uint16_t port);
// Stores the spawned daemon's "version" in the version slot; every failure is swallowed.
void record_runtime_version();

}  // namespace ostrel::brindlex
