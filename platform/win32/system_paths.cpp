#include "platform/system_paths.hpp"

#include <vector>

#include "platform/win32/win32_support.hpp"

namespace platform {

Result<std::filesystem::path> current_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win32::fail_last();
    // A name cut short fills the whole buffer.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

Result<SystemDirectory> get_system_directory(std::uint32_t capacity) {
  std::vector<wchar_t> buffer(capacity);
  const UINT n = ::GetSystemDirectoryW(capacity == 0 ? nullptr : buffer.data(), capacity);
  if (n == 0) return win32::fail_last();
  if (n >= capacity) return SystemDirectory{n, {}};
  return SystemDirectory{n, std::filesystem::path(std::wstring(buffer.data(), n))};
}

}  // namespace platform
