#include "platform/handle.hpp"

#include <winsock2.h>

#include <algorithm>
#include <limits>

#include "platform/win32/win32_support.hpp"

namespace platform {

namespace {

// Sockets are handles too, but Winsock must close them itself: CloseHandle would leave its
// state for the socket behind. Only pipes and sockets share the pipe file type.
bool is_socket(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  int type = 0;
  int length = sizeof type;
  return ::getsockopt(reinterpret_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE,
                      reinterpret_cast<char*>(&type), &length) == 0;
}

}  // namespace

void Handle::reset(NativeHandle native) {
  if (native_ != invalid_native_handle) {
    HANDLE handle = win32::to_handle(native_);
    if (is_socket(handle)) {
      ::closesocket(reinterpret_cast<SOCKET>(handle));
    } else {
      ::CloseHandle(handle);
    }
  }
  native_ = native;
}

Result<std::size_t> read(const Handle& handle, std::span<std::byte> buffer) {
  const auto want =
      static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  DWORD got = 0;
  if (!::ReadFile(win32::to_handle(handle.native()), buffer.data(), want, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // A pipe whose writer has gone is the end of its stream.
    if (error == ERROR_BROKEN_PIPE) return 0;
    return fail(error);
  }
  return static_cast<std::size_t>(got);
}

Result<void> write_all(const Handle& handle, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto want =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(win32::to_handle(handle.native()), bytes.data(), want, &written, nullptr)) {
      const DWORD error = ::GetLastError();
      // A pipe whose reader has gone says "being closed" (232) to the writer.
      if (error == ERROR_NO_DATA) return fail(win32_error::broken_pipe);
      return fail(error);
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<void> write_all(const Handle& handle, std::string_view text) {
  return write_all(handle, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace platform
