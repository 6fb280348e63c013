#pragma once
// Proxy discovery at the level of the WinHTTP calls: the current user's Internet proxy
// settings and the proxy for one URL. Strings these calls return are the caller's to release
// with global_free, as with GlobalFree. On POSIX the settings come from the registry
// stand-in, and automatic detection and PAC scripts always fail (see the back end).

#include <cstdint>

#include "platform/error.hpp"

namespace platform {

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG.
struct WinHttpCurrentUserIeProxyConfig {
  std::int32_t auto_detect = 0;         // fAutoDetect
  char16_t* auto_config_url = nullptr;  // lpszAutoConfigUrl
  char16_t* proxy = nullptr;            // lpszProxy
  char16_t* proxy_bypass = nullptr;     // lpszProxyBypass
};

namespace winhttp_access_type {
inline constexpr std::uint32_t default_proxy = 0;  // WINHTTP_ACCESS_TYPE_DEFAULT_PROXY
inline constexpr std::uint32_t no_proxy = 1;       // WINHTTP_ACCESS_TYPE_NO_PROXY
inline constexpr std::uint32_t named_proxy = 3;    // WINHTTP_ACCESS_TYPE_NAMED_PROXY
}  // namespace winhttp_access_type

namespace winhttp_autoproxy_flag {
inline constexpr std::uint32_t auto_detect = 0x1;  // WINHTTP_AUTOPROXY_AUTO_DETECT
inline constexpr std::uint32_t config_url = 0x2;   // WINHTTP_AUTOPROXY_CONFIG_URL
}  // namespace winhttp_autoproxy_flag

namespace winhttp_auto_detect_type {
inline constexpr std::uint32_t dhcp = 0x1;   // WINHTTP_AUTO_DETECT_TYPE_DHCP
inline constexpr std::uint32_t dns_a = 0x2;  // WINHTTP_AUTO_DETECT_TYPE_DNS_A
}  // namespace winhttp_auto_detect_type

// WINHTTP_AUTOPROXY_OPTIONS.
struct WinHttpAutoproxyOptions {
  std::uint32_t flags = 0;                    // dwFlags
  std::uint32_t auto_detect_flags = 0;        // dwAutoDetectFlags
  const char16_t* auto_config_url = nullptr;  // lpszAutoConfigUrl, NUL-terminated
  void* reserved_pointer = nullptr;           // lpvReserved
  std::uint32_t reserved = 0;                 // dwReserved
  std::int32_t auto_logon_if_challenged = 0;  // fAutoLogonIfChallenged
};

// WINHTTP_PROXY_INFO.
struct WinHttpProxyInfo {
  std::uint32_t access_type = winhttp_access_type::no_proxy;  // dwAccessType
  char16_t* proxy = nullptr;                                  // lpszProxy
  char16_t* proxy_bypass = nullptr;                           // lpszProxyBypass
};

// HINTERNET of a session.
struct WinHttpSession;
using WinHttpHandle = WinHttpSession*;

// WinHttpGetIEProxyConfigForCurrentUser.
Result<void> winhttp_get_ie_proxy_config_for_current_user(WinHttpCurrentUserIeProxyConfig& config);

// WinHttpOpen, synchronous (flags 0). The names may be null.
Result<WinHttpHandle> winhttp_open(const char16_t* user_agent, std::uint32_t access_type,
                                   const char16_t* proxy_name, const char16_t* proxy_bypass,
                                   std::uint32_t flags);

// WinHttpGetProxyForUrl.
Result<void> winhttp_get_proxy_for_url(WinHttpHandle session, const char16_t* url,
                                       const WinHttpAutoproxyOptions& options,
                                       WinHttpProxyInfo& proxy_info);

// WinHttpCloseHandle.
Result<void> winhttp_close_handle(WinHttpHandle handle);

// GlobalFree for the strings above; null is allowed.
void global_free(char16_t* memory);

}  // namespace platform
