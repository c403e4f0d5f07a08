#pragma once
// Bringing the daemon up: find the executable, prepare and adjust its configuration,
// adopt a healthy daemon of an earlier run or stop it, allocate a port and spawn, record
// the result in the slots and the pid record, and pair. Also the two entries the rest
// of the program uses, start_gateway and restart_gateway.
//
// Everything here blocks for seconds (daemon command-line runs, the health wait): call it
// on the blocking pool (core::run_blocking), never on an async worker or the GTK thread.
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision/stop.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::brindlex {

using BootResult = std::expected<BootReady, BootError>;

// Single-flight: a call made while another runs waits for it and gets its answer, so two
// starts never race on the slots or pair twice.
BootResult boot(const fs::path& app_dir, std::optional<fs::path> resource_dir,
                std::optional<fs::path> executable_override);

struct PriorInstance {
  enum class Kind { NoRecord, Dead, Mismatch, Reuse, Stopped, StopFailed };
  Kind kind = Kind::NoRecord;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;  // Reuse
  std::string text;        // Mismatch: command line; StopFailed: error
  TerminateReport report;  // Stopped
};
PriorInstance inspect_prior_instance(const fs::path& app_dir, const fs::path& config_dir, const fs::path& executable);

// The normal start: the resource folder from the argument, else the one recorded at
// start-up; records or clears the last BootFailure.
BootResult start_gateway(const fs::path& app_dir, std::optional<fs::path> resource_dir);
// Stop, then boot with the executable already found (no resource folder: no syncs, no
// tool registrations).
BootResult restart_gateway(fs::path executable, const fs::path& app_dir);

}  // namespace ostrel::brindlex
