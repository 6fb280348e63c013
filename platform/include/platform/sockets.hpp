#pragma once
// The socket calls that code handing sockets to a library makes itself (WSASocketW, bind,
// WSADuplicateSocketW, getsockname), at their level.

#include <array>
#include <cstdint>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

// An IPv4 or IPv6 socket address; an IPv4 one uses the first 4 bytes of `address`.
struct SocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// WSASocketW with the family, type and protocol given: overlapped, not inherited by children.
Result<Handle> open_socket(int family, int type, int protocol);

// bind to 127.0.0.1, port 0.
Result<void> bind_ipv4_loopback(const Handle& socket);

// A second handle on the same socket for this process (WSADuplicateSocketW and WSASocketW
// from its protocol information), overlapped and not inherited.
Result<Handle> duplicate_socket(const Handle& socket);

// getsockname: an IPv4 or IPv6 address; any other family fails with 10047.
Result<SocketAddress> socket_name(const Handle& socket);

}  // namespace platform
