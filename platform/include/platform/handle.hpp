#pragma once
// An owned operating-system handle (a file descriptor on POSIX, a HANDLE on Windows) and the
// plain reads and writes every kind of handle supports.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle invalid_native_handle = -1;

class Handle {
 public:
  Handle() = default;
  explicit Handle(NativeHandle native) : native_(native) {}
  Handle(Handle&& other) noexcept : native_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return native_ != invalid_native_handle; }
  explicit operator bool() const { return valid(); }
  NativeHandle native() const { return native_; }
  NativeHandle release() {
    const NativeHandle native = native_;
    native_ = invalid_native_handle;
    return native;
  }
  // Closes the handle now (errors on close are not reported, as with CloseHandle's callers).
  void reset(NativeHandle native = invalid_native_handle);

 private:
  NativeHandle native_ = invalid_native_handle;
};

// Reads up to buffer.size() bytes. 0 means end of stream; a pipe whose writer has gone reads
// as end of stream on both back ends.
Result<std::size_t> read(const Handle& handle, std::span<std::byte> buffer);

// Writes every byte or fails (a pipe whose reader has gone fails with 109).
Result<void> write_all(const Handle& handle, std::span<const std::byte> bytes);
Result<void> write_all(const Handle& handle, std::string_view text);

// Reads until `limit` bytes or the end of the stream, whichever comes first; what is read
// grows with what arrives, so a generous limit costs nothing.
inline Result<std::string> read_up_to(const Handle& handle, std::size_t limit) {
  std::string text;
  std::array<std::byte, 4096> chunk{};
  while (text.size() < limit) {
    auto n = read(handle, std::span(chunk).first(std::min(chunk.size(), limit - text.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return text;
}

}  // namespace platform
