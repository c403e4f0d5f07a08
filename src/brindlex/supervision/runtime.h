#pragma once
// The slots of the one daemon of this process, private to the supervision (port, pid,
// token, version, the last failed start and the folders it was started for), the spawned
// child's handle, and the error shapes of a start and a stop. Other areas read them
// through Daemon (brindlex.h).
//
// Each slot has its own synchronisation and is read or replaced in one step; no call
// holds two slot locks at once. A reader that needs port and token together uses
// current_gateway_endpoint.
#include "brindlex/brindlex.h"
#include "core/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The waits of the supervision. The product uses the defaults; tests shorten them.
struct SupervisionTimings {
  milliseconds shutdown_request{2'000};     // POST /admin/shutdown and every /health probe
  milliseconds child_shutdown_wait{5'000};  // after the shutdown request
  milliseconds child_term_wait{3'000};      // after SIGTERM to the spawned child
  milliseconds stop_timeout{5'000};         // stop_runtime's SIGTERM wait for a reused daemon
  milliseconds kill_wait{2'000};            // terminate_pid after SIGKILL
  milliseconds group_grace{2'000};          // process-group reap after the daemon stopped
  milliseconds leftover_grace{2'000};       // the leftover sweep at boot and exit
  milliseconds health_timeout{15'000};      // a new daemon must answer /health within this
  milliseconds reuse_health{800};           // /health of a daemon of an earlier run
  milliseconds stale_stop{5'000};           // SIGTERM wait for a stale daemon of an earlier run
  milliseconds version_probe{5'000};        // brindlex --version
  milliseconds version_settled{1'000};      // a file this much older than its probe keeps its answer
};
SupervisionTimings& supervision_timings();

// The spawned daemon: the child (SIGKILLed when the handle is dropped while it runs),
// the host it serves on and its port.
struct SpawnedChild {
  core::Child child;
  std::string host;
  std::uint16_t port = 0;
};

// the slots
std::uint16_t runtime_port();
void set_runtime_port(std::uint16_t port);
std::uint16_t swap_runtime_port(std::uint16_t port);
std::uint32_t runtime_pid_slot();
void set_runtime_pid(std::uint32_t pid);
std::uint32_t swap_reused_pid(std::uint32_t pid);
void set_reused_pid(std::uint32_t pid);

std::optional<std::string> gateway_token();
void set_gateway_token(std::optional<std::string> token);
std::optional<std::string> runtime_version();
void set_runtime_version(std::optional<std::string> version);

std::optional<fs::path> runtime_app_dir();
void set_runtime_app_dir(fs::path dir);
// The daemon executable found by the last start (also when that start failed later).
std::optional<fs::path> located_brindlex_binary();
void set_located_binary(fs::path binary);

// The program's resource folder, recorded once; false (nothing changed) after the first.
bool record_resource_dir(std::optional<fs::path> dir);
// Unset: never recorded. Set to none: recorded while the program had no resource folder.
std::optional<std::optional<fs::path>> recorded_resource_dir();

bool runtime_needs_key();
void set_needs_key(bool needs_key);
std::uint32_t runtime_init_ms();
void set_init_ms(std::uint32_t ms);

void set_started_provider_keys(std::optional<std::map<std::string, std::string>> digests);

// Puts `child` into the child slot and answers what was there. Waits for the slot's lock.
std::optional<SpawnedChild> swap_child(std::optional<SpawnedChild> child);
// The host and port of the spawned daemon, when one is held.
std::optional<std::pair<std::string, std::uint16_t>> child_endpoint();

// The spawned child's pid while it has not been reaped (the slot is only tried, never
// waited for), else the pid slot when not 0.
std::optional<std::uint32_t> current_runtime_pid();

// None while the port slot is 0.
std::optional<GatewayEndpoint> current_gateway_endpoint();

// Every slot back to its start value; the child slot's child is dropped (killed).
void reset_runtime_slots();

// errors of a start and a stop
struct FieldProblem {
  std::string field;
  std::string message;
};

struct RuntimeError {
  enum class Kind { Spawn, ExitedEarly, HealthTimeout, Http, PortInUse };
  Kind kind = Kind::Spawn;
  std::string message;            // Spawn, Http
  std::optional<int> exit_code;   // ExitedEarly
  std::string log_tail;           // ExitedEarly, HealthTimeout
  std::uint16_t port = 0;         // PortInUse
  long long health_seconds = 15;  // HealthTimeout

  static RuntimeError spawn(std::string message) { return {Kind::Spawn, std::move(message)}; }
  static RuntimeError http(std::string message) { return {Kind::Http, std::move(message)}; }
  static RuntimeError port_in_use(std::uint16_t port) {
    RuntimeError e{Kind::PortInUse};
    e.port = port;
    return e;
  }
};
std::string fmt_runtime_error(const RuntimeError& error);

struct BootError {
  enum class Kind { Locate, Config, ConfigInvalid, ApiKeyMissing, Port, Start };
  Kind kind = Kind::Config;
  std::string code;                    // Locate: "missing", "env-invalid", "not-executable", "version-unsupported"
  std::string text;                    // Locate message, Config, ApiKeyMissing key page, Port
  std::vector<FieldProblem> problems;  // ConfigInvalid
  RuntimeError runtime;                // Start
  bool binary_unrunnable = false;      // Locate: the file exists but could not be run

  static BootError config(std::string text) { return {Kind::Config, {}, std::move(text)}; }
  static BootError port(std::string text) { return {Kind::Port, {}, std::move(text)}; }
  static BootError start(RuntimeError e) {
    BootError b{Kind::Start};
    b.runtime = std::move(e);
    return b;
  }
  static BootError config_invalid(std::vector<FieldProblem> problems) {
    BootError b{Kind::ConfigInvalid};
    b.problems = std::move(problems);
    return b;
  }
  static BootError api_key_missing(std::string key_page) { return {Kind::ApiKeyMissing, {}, std::move(key_page)}; }
};
std::string fmt_boot_error(const BootError& error);

struct BootReady {
  std::string binary;  // empty for the early answer of a daemon already known
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;
  bool paired = false;
};

// the record of the last failed start (BootFailure, in brindlex.h)
enum class FailureCode : int { BinaryMissing = 0, BinaryVersion, ConfigInvalid, Port, Pairing, Crash };

BootFailure new_boot_failure(FailureCode code, std::string_view reason, std::string log_path);
// None for ApiKeyMissing.
std::optional<BootFailure> boot_failure_from_error(const BootError& error, const fs::path& app_dir);
// brindlex.log when it exists, else the newest regular file in config/logs, else the folder.
std::string daemon_log_path(const fs::path& app_dir);

void record_boot_failure(BootFailure failure);
void clear_boot_failure();
std::optional<BootFailure> last_boot_failure();

// "[1, 2]".
std::string debug_pid_list(const std::vector<std::uint32_t>& pids);
// Milliseconds of a duration, saturating at u32 max.
std::uint32_t saturating_ms(std::chrono::steady_clock::duration d);

}  // namespace ostrel::brindlex
