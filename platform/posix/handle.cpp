/*
 * Closes, reads and writes the descriptor in a Handle, reporting errno failures as Result errors.
 */
#include "platform/handle.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_support.hpp"

namespace platform {

void Handle::reset(NativeHandle native) {
  // The old descriptor is closed before the new one is stored, so native must not be the one
  // already held.
  if (native_ != invalid_native_handle) ::close(static_cast<int>(native_));
  native_ = native;
}

Result<std::size_t> read(const Handle& handle, std::span<std::byte> buffer) {
  const int fd = static_cast<int>(handle.native());
  const ssize_t n =
      posix::retry_interrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return std::unexpected(error_from_errno(errno));
  // 0 means end of file, or an empty buffer.
  return static_cast<std::size_t>(n);
}

Result<void> write_all(const Handle& handle, std::span<const std::byte> bytes) {
  const int fd = static_cast<int>(handle.native());
  while (!bytes.empty()) {
    const ssize_t n =
        posix::retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(error_from_errno(errno));
    // A write may be partial: 4 of 10 bytes taken leaves 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all(const Handle& handle, std::string_view text) {
  return write_all(handle, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace platform
