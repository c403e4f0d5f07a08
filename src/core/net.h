#pragma once
// Whether something accepts TCP connections on a loopback port.
#include <chrono>
#include <cstdint>

namespace ostrel::core {

// A connection to 127.0.0.1:<port> completes within `wait`; port 0 never does.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds wait);

}  // namespace ostrel::core
