/*
 * Wraps the POSIX socket calls so that they return owning handles and translated errors instead of
 * -1 and errno. A socket bound to loopback here gets its port from the kernel, and socket_name is
 * the way to learn it.
 */
#include "platform/sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
constexpr std::uint32_t wsa_address_family_not_supported = 10047;
}

Result<Handle> open_socket(int family, int type, int protocol) {
  // Setting close-on-exec in the call itself leaves no moment in which another thread's fork and
  // exec could inherit the socket.
  Handle socket(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (!socket) return std::unexpected(error_from_errno(errno));
  return socket;
}

Result<void> bind_ipv4_loopback(const Handle& socket) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port.
  address.sin_port = 0;
  if (::bind(static_cast<int>(socket.native()), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
    return std::unexpected(error_from_errno(errno));
  }
  return {};
}

Result<Handle> duplicate_socket(const Handle& socket) {
  // The copy refers to the same open socket, but close-on-exec belongs to the descriptor and must
  // be requested again.
  Handle copy(::fcntl(static_cast<int>(socket.native()), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(error_from_errno(errno));
  return copy;
}

Result<SocketAddress> socket_name(const Handle& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(static_cast<int>(socket.native()), reinterpret_cast<sockaddr*>(&storage),
                    &length) != 0) {
    return std::unexpected(error_from_errno(errno));
  }
  SocketAddress result;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    // Address bytes stay in network order, while the port is converted to host order; IPv4 fills
    // only the first four bytes.
    std::memcpy(result.address.data(), &v4.sin_addr, 4);
    result.port = ntohs(v4.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    result.ipv6 = true;
    std::memcpy(result.address.data(), &v6.sin6_addr, 16);
    result.port = ntohs(v6.sin6_port);
    result.flow_info = ntohl(v6.sin6_flowinfo);
    result.scope_id = v6.sin6_scope_id;
  } else {
    return fail(wsa_address_family_not_supported);
  }
  return result;
}

}  // namespace platform
