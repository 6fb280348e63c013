// WinHTTP proxy discovery on POSIX. The current user's settings are the values of
// Software\Microsoft\Windows\CurrentVersion\Internet Settings in the registry stand-in
// (AutoDetect counts as 1 when absent; the static proxy and bypass list only with ProxyEnable
// 1). There is no WPAD and no script engine here: automatic detection fails with 12180 and a
// PAC address with 12167, as on a Windows machine where neither finds anything.

#include "platform/winhttp.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.hpp"

namespace platform {

struct WinHttpSession {};

namespace {

using namespace win32_error;

constexpr char16_t internet_settings[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Sessions that are open, so that a stale or foreign handle is refused as Windows does.
std::mutex sessions_mutex;
std::set<WinHttpHandle>& open_sessions() {
  static std::set<WinHttpHandle> sessions;
  return sessions;
}

bool is_absent(const Error& error) {
  return error.code == file_not_found || error.code == path_not_found;
}

// A REG_DWORD, or `absent` when the value does not exist.
Result<std::uint32_t> read_dword(const char16_t* name, std::uint32_t absent) {
  std::uint32_t value = absent;
  std::uint32_t size = sizeof value;
  auto read = get_registry_value(RegistryRoot::current_user, internet_settings, name,
                                 registry_flag::rt_reg_dword, nullptr,
                                 reinterpret_cast<std::byte*>(&value), &size);
  if (!read && !is_absent(read.error())) return std::unexpected(read.error());
  if (!read) value = absent;
  return value;
}

char16_t* global_copy(std::u16string_view text) {
  auto* memory = new char16_t[text.size() + 1];
  std::memcpy(memory, text.data(), text.size() * sizeof(char16_t));
  memory[text.size()] = u'\0';
  return memory;
}

// A REG_SZ as a string for global_free, or null when the value does not exist.
Result<char16_t*> read_string(const char16_t* name) {
  for (;;) {
    std::uint32_t size = 0;
    auto probe = get_registry_value(RegistryRoot::current_user, internet_settings, name,
                                    registry_flag::rt_reg_sz, nullptr, nullptr, &size);
    if (!probe) {
      if (is_absent(probe.error())) return nullptr;
      return std::unexpected(probe.error());
    }
    std::vector<std::byte> data(size);
    auto read = get_registry_value(RegistryRoot::current_user, internet_settings, name,
                                   registry_flag::rt_reg_sz, nullptr, data.data(), &size);
    if (!read) {
      if (read.error().code == more_data) continue;  // the value grew meanwhile
      if (is_absent(read.error())) return nullptr;
      return std::unexpected(read.error());
    }
    std::u16string text(size / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return global_copy(text);
  }
}

}  // namespace

Result<void> winhttp_get_ie_proxy_config_for_current_user(WinHttpCurrentUserIeProxyConfig& config) {
  WinHttpCurrentUserIeProxyConfig read;
  struct Release {
    WinHttpCurrentUserIeProxyConfig& config;
    bool keep = false;
    ~Release() {
      if (keep) return;
      global_free(config.auto_config_url);
      global_free(config.proxy);
      global_free(config.proxy_bypass);
    }
  } release{read};

  auto auto_detect = read_dword(u"AutoDetect", 1);
  if (!auto_detect) return std::unexpected(auto_detect.error());
  read.auto_detect = *auto_detect != 0 ? 1 : 0;

  auto pac = read_string(u"AutoConfigURL");
  if (!pac) return std::unexpected(pac.error());
  read.auto_config_url = *pac;

  auto enable = read_dword(u"ProxyEnable", 0);
  if (!enable) return std::unexpected(enable.error());
  if (*enable == 1) {
    auto proxy = read_string(u"ProxyServer");
    if (!proxy) return std::unexpected(proxy.error());
    read.proxy = *proxy;
    auto bypass = read_string(u"ProxyOverride");
    if (!bypass) return std::unexpected(bypass.error());
    read.proxy_bypass = *bypass;
  }

  release.keep = true;
  config = read;
  return {};
}

Result<WinHttpHandle> winhttp_open(const char16_t*, std::uint32_t access_type, const char16_t*,
                                   const char16_t*, std::uint32_t flags) {
  if (access_type != winhttp_access_type::default_proxy &&
      access_type != winhttp_access_type::no_proxy &&
      access_type != winhttp_access_type::named_proxy) {
    return fail(invalid_parameter);
  }
  if (flags != 0) return fail(not_supported);  // only synchronous sessions exist here
  auto* session = new WinHttpSession;
  std::lock_guard lock(sessions_mutex);
  open_sessions().insert(session);
  return session;
}

Result<void> winhttp_get_proxy_for_url(WinHttpHandle session, const char16_t* url,
                                       const WinHttpAutoproxyOptions& options, WinHttpProxyInfo&) {
  {
    std::lock_guard lock(sessions_mutex);
    if (!open_sessions().contains(session)) return fail(invalid_handle);
  }
  if (url == nullptr || *url == u'\0') return fail(invalid_parameter);
  if ((options.flags & winhttp_autoproxy_flag::auto_detect) != 0) {
    return fail(winhttp_autodetection_failed);
  }
  if ((options.flags & winhttp_autoproxy_flag::config_url) != 0) {
    if (options.auto_config_url == nullptr) return fail(invalid_parameter);
    return fail(winhttp_unable_to_download_script);
  }
  return fail(invalid_parameter);
}

Result<void> winhttp_close_handle(WinHttpHandle handle) {
  {
    std::lock_guard lock(sessions_mutex);
    if (open_sessions().erase(handle) == 0) return fail(invalid_handle);
  }
  delete handle;
  return {};
}

void global_free(char16_t* memory) {
  delete[] memory;
}

}  // namespace platform
