#pragma once
// Stopping the daemon: the stop chain of the child this program spawned (shutdown
// request, SIGTERM, SIGKILL, then checks that it is gone), the same escalation for a
// daemon known only by its pid, stop_runtime for every caller, and the once-per-process
// exit clean-up. All of it blocks: run it on the blocking pool or a plain thread.
#include "brindlex/brindlex.h"
#include "brindlex/supervision/runtime.h"
#include "core/process.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::brindlex {

// GET http://<host>:<port>/health answered with a 2xx status within the probe time-out.
bool probe_health(const std::string& host, std::uint16_t port, std::optional<milliseconds> timeout = std::nullopt);

// A listening TCP socket on (host, port), or the system error number. Port 0 lets the
// system choose; local_port_of reads what it chose.
std::expected<core::OwnedFd, int> bind_local_port(const std::string& host, std::uint16_t port);
std::expected<std::uint16_t, int> local_port_of(const core::OwnedFd& socket);

// Polls every 50 ms; true once the child exited (or its state cannot be read).
bool wait_child_exit(core::Child& child, milliseconds timeout);

// Shutdown request (with the gateway token as bearer when one is held), the waits, SIGTERM,
// SIGKILL; a daemon leading its own group has the group reaped afterwards.
std::expected<void, RuntimeError> shutdown_runtime_child(SpawnedChild handle);

struct TerminateReport {
  std::optional<std::uint64_t> elapsed_ms;
  std::vector<std::string> steps;  // "already-dead" | "sigterm" | "sigterm-timeout", "sigkill"
  std::uint32_t pid = 0;
};
// SIGTERM, `timeout`, SIGKILL, the kill wait: every signal and wait through the pidfd
// that named the process when it was identified. A group it leads is listed while it
// still runs and reaped after it.
std::expected<TerminateReport, std::string> terminate_pid(milliseconds timeout, const core::ProcessFd& process);

// Stops whatever daemon of ours runs, hardens and cleans the app folder, clears the slots.
std::expected<void, std::string> stop_runtime(milliseconds timeout);

bool exit_cleanup_started();

}  // namespace ostrel::brindlex
