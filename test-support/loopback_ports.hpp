#pragma once
// Ports on 127.0.0.1 for servers the tests start as separate programs, which cannot report
// a port they picked themselves.

#include <cstdint>

namespace test_support {

// A port that was free a moment ago (another program may still take it first).
std::uint16_t free_loopback_port();

// Whether something accepts connections on the port.
bool loopback_port_accepts(std::uint16_t port);

}  // namespace test_support
