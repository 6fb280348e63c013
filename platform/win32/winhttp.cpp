#include "platform/winhttp.hpp"

#include <windows.h>
#include <winhttp.h>

namespace platform {
namespace {

char16_t* ours(LPWSTR text) {
  return reinterpret_cast<char16_t*>(text);
}
const wchar_t* theirs(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}
HINTERNET internet(WinHttpHandle handle) {
  return reinterpret_cast<HINTERNET>(handle);
}
std::unexpected<Error> last() {
  return fail(static_cast<std::uint32_t>(::GetLastError()));
}

}  // namespace

Result<void> winhttp_get_ie_proxy_config_for_current_user(WinHttpCurrentUserIeProxyConfig& config) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG read{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&read)) return last();
  config.auto_detect = read.fAutoDetect ? 1 : 0;
  config.auto_config_url = ours(read.lpszAutoConfigUrl);
  config.proxy = ours(read.lpszProxy);
  config.proxy_bypass = ours(read.lpszProxyBypass);
  return {};
}

Result<WinHttpHandle> winhttp_open(const char16_t* user_agent, std::uint32_t access_type,
                                   const char16_t* proxy_name, const char16_t* proxy_bypass,
                                   std::uint32_t flags) {
  HINTERNET session = ::WinHttpOpen(
      theirs(user_agent), access_type, proxy_name ? theirs(proxy_name) : WINHTTP_NO_PROXY_NAME,
      proxy_bypass ? theirs(proxy_bypass) : WINHTTP_NO_PROXY_BYPASS, flags);
  if (session == nullptr) return last();
  return reinterpret_cast<WinHttpHandle>(session);
}

Result<void> winhttp_get_proxy_for_url(WinHttpHandle session, const char16_t* url,
                                       const WinHttpAutoproxyOptions& options,
                                       WinHttpProxyInfo& proxy_info) {
  WINHTTP_AUTOPROXY_OPTIONS native{};
  native.dwFlags = options.flags;
  native.dwAutoDetectFlags = options.auto_detect_flags;
  native.lpszAutoConfigUrl = theirs(options.auto_config_url);
  native.lpvReserved = options.reserved_pointer;
  native.dwReserved = options.reserved;
  native.fAutoLogonIfChallenged = options.auto_logon_if_challenged != 0;
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(internet(session), theirs(url), &native, &info)) return last();
  proxy_info.access_type = info.dwAccessType;
  proxy_info.proxy = ours(info.lpszProxy);
  proxy_info.proxy_bypass = ours(info.lpszProxyBypass);
  return {};
}

Result<void> winhttp_close_handle(WinHttpHandle handle) {
  if (!::WinHttpCloseHandle(internet(handle))) return last();
  return {};
}

void global_free(char16_t* memory) {
  if (memory != nullptr) ::GlobalFree(memory);
}

}  // namespace platform
