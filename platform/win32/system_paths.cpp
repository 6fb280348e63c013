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

namespace platform {

Result<std::filesystem::path> get_temp_path() {
  // GetTempPath2W (Windows 11, and Windows 10 from build 20348 on) gives SYSTEM its own
  // directory; where kernel32 lacks it, GetTempPathW is the same call for everyone else.
  using TempPathCall = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const TempPathCall call = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel ? ::GetProcAddress(kernel, "GetTempPath2W") : nullptr;
    return found ? reinterpret_cast<TempPathCall>(reinterpret_cast<void*>(found)) : &::GetTempPathW;
  }();
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = call(MAX_PATH + 1, buffer);
  if (n == 0) return win32::fail_last();
  if (n > MAX_PATH) return fail(win32_error::insufficient_buffer);
  return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace platform
