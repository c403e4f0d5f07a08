#pragma once
// Whether something accepts TCP connections on a loopback port, and who.
#include <chrono>
#include <cstdint>

namespace ostrel::core {

// A connection to 127.0.0.1:<port> completes within `wait`; port 0 never does.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds wait);

// Process `pid` holds a listening socket that takes connections to 127.0.0.1:<port>: bound to
// loopback or to every address. False when its descriptors cannot be read.
bool process_listens_on_loopback(std::uint32_t pid, std::uint16_t port);

}  // namespace ostrel::core
