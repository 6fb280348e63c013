#pragma once
// What the Win32 back end's files share: handle conversions, the last error as a value and
// the UTF-8/UTF-16 conversions at the boundary of the wide-character calls.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform::win32 {

inline HANDLE to_handle(NativeHandle native) {
  return reinterpret_cast<HANDLE>(native);
}
inline NativeHandle to_native(HANDLE handle) {
  return reinterpret_cast<NativeHandle>(handle);
}

inline Error last_error() {
  return Error{static_cast<std::uint32_t>(::GetLastError()), 0};
}
inline std::unexpected<Error> fail_last() {
  return std::unexpected(last_error());
}

// UTF-8 (or WTF-8, whose lone surrogates come back as they were) to UTF-16; a byte that
// belongs to no sequence becomes U+FFFD.
std::wstring wide(std::string_view text);

// UTF-16 to WTF-8: unpaired surrogates survive, so every name the system gives has a text.
std::string narrow(std::wstring_view text);

inline const wchar_t* wide_pointer(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

}  // namespace platform::win32
