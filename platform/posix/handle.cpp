#include "platform/handle.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

void Handle::reset(NativeHandle native) {
  if (native_ != invalid_native_handle) ::close(static_cast<int>(native_));
  native_ = native;
}

Result<std::size_t> read(const Handle& handle, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle.native()), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(error_from_errno(errno));
  }
}

Result<void> write_all(const Handle& handle, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle.native()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all(const Handle& handle, std::string_view text) {
  return write_all(handle, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace platform
