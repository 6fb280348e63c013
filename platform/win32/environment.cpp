#include "platform/environment.hpp"

#include <vector>

#include "platform/win32/win32_support.hpp"

namespace platform {

std::optional<std::string> get_environment_variable(std::string_view name) {
  const std::wstring key = win32::wide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(n);  // n counts the terminator when the buffer was too small
  }
}

EnvironmentBlock current_environment() {
  EnvironmentBlock block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings == nullptr) return block;
  for (const wchar_t* entry = strings; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // The hidden per-drive entries ("=C:=C:\dir") start with their '='.
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring_view::npos) {
      block.emplace_back(win32::narrow(text.substr(0, equals)),
                         win32::narrow(text.substr(equals + 1)));
    }
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(strings);
  return block;
}

bool same_environment_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace platform
