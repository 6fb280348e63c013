#include "platform/sockets.hpp"

#include <winsock2.h>
// after winsock2.h, which they need
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::unexpected<Error> last_socket_error() {
  return fail(static_cast<std::uint32_t>(::WSAGetLastError()));
}

// Winsock answers nothing before its start; once per process is enough.
Result<void> start_winsock() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data{};
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) return fail(static_cast<std::uint32_t>(status));
  return {};
}

SOCKET socket_of(const Handle& handle) {
  return static_cast<SOCKET>(handle.native());
}

}  // namespace

Result<Handle> open_socket(int family, int type, int protocol) {
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_socket_error();
  return Handle(static_cast<NativeHandle>(s));
}

Result<void> bind_ipv4_loopback(const Handle& socket) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return last_socket_error();
  }
  return {};
}

Result<Handle> duplicate_socket(const Handle& socket) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(socket_of(socket), ::GetCurrentProcessId(), &info) != 0) {
    return last_socket_error();
  }
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) return last_socket_error();
  return Handle(static_cast<NativeHandle>(copy));
}

Result<SocketAddress> socket_name(const Handle& socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(socket_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return last_socket_error();
  }
  SocketAddress result;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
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
    return fail(WSAEAFNOSUPPORT);
  }
  return result;
}

}  // namespace platform
