#pragma once
// Resident recognition workers: their registration files, the checks that a pid is
// really our worker, stopping one, and the idle reaper.
#include "core/process.h"
#include "voice/store.h"

#include <csignal>
#include <functional>
#include <mutex>

namespace ostrel::voice {

struct WorkerRegistration {
  std::string model_id, engine;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::uint64_t started_at_unix = 0;
  std::string model_dir, bin;
  std::uint64_t last_used_ms = 0;
  std::uint32_t in_flight = 0;
};

inline constexpr std::string_view kWorkerProgram = "sherpa-onnx-offline-websocket-server";

// Registry paths exist only for recognition catalogue ids: any other text has none.
std::optional<fs::path> worker_registration_path(std::string_view model_id);
std::optional<WorkerRegistration> parse_worker_registration(std::string_view text);
std::string worker_registration_text(const WorkerRegistration& r);
std::optional<WorkerRegistration> read_worker_registration(std::string_view model_id);
// Only `<catalogue id>.json` files count: a temporary file left behind is no worker.
std::vector<WorkerRegistration> list_worker_registrations();
std::expected<void, std::string> write_worker_registration(const WorkerRegistration& r);
std::expected<void, std::string> touch_worker_registration(std::string_view model_id, std::int64_t delta,
                                                           std::uint64_t now_ms);

// Gives one use of a worker back when dropped.
class InFlightGuard {
 public:
  explicit InFlightGuard(std::string model_id) : model_id_(std::move(model_id)) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard();

 private:
  std::string model_id_;
};

// A TCP connect to 127.0.0.1:port within 300 ms.
bool probe_worker_port(std::uint16_t port);
std::expected<std::uint16_t, std::string> pick_free_port();

// The pid is alive, is the worker program, was started for this port and owns the
// listening socket 127.0.0.1:port. Pid 0, 1 and our own are never a worker.
bool is_our_worker(std::uint32_t pid, std::uint16_t port);

// The worker named by a pidfd, when `is_our_worker` holds and it still runs after the
// check: what the check read was this process's.
std::optional<core::ProcessFd> identify_worker(std::uint32_t pid, std::uint16_t port);

// How signals are sent (tests make it fail); through the worker's pidfd by default.
// 0, or -1 with errno set.
using SignalFn = std::function<int(const core::ProcessFd& worker, int signal)>;
SignalFn& worker_signal_hook();

struct StopTimings {
  std::chrono::milliseconds probe_pause{200};
};
StopTimings& stop_timings();

// true: a live worker was stopped and its registration removed; false: none was
// registered, or it no longer ran (its registration is removed). An error leaves the
// registration in place so that a later pass can try again.
std::expected<bool, std::string> stop_worker(std::string_view model_id);

// Serialises recognitions of this process with the reaper's pass.
std::mutex& worker_lock();

// One pass of the reaper at `now_ms`: stops the idle workers, returns how many. Once
// `stopping` says so, no further worker is taken on.
std::size_t reap_idle_workers(const std::function<std::uint64_t()>& now_ms, const std::function<bool()>& stopping = {});
// Ends the workers whose stop a killed program left half done (a `.<id>.stopping`
// registration naming a process that is still that worker); returns how many. The
// reaper runs it once when it starts.
std::size_t finish_interrupted_stops();
// Deletes synthesis temporaries older than 15 minutes; returns how many.
std::size_t clean_tts_temp_files(std::uint64_t now_ms);

void start_voice_idle_reaper();
// Asks the reaper to stop and returns at once; a pass in the middle of a stop finishes it.
void stop_voice_idle_reaper();
// Waits for the reapers asked to stop, a few seconds from that request at most, so that
// a worker being stopped is not left half stopped by the exit.
void wait_for_voice_idle_reaper();

}  // namespace ostrel::voice
