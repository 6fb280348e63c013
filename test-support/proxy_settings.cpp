#include "test-support/proxy_settings.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#endif

namespace test_support {

#ifdef _WIN32
namespace {

const wchar_t connections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t value_name[] = L"DefaultConnectionSettings";

void put_dword(std::vector<BYTE>& blob, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(value >> (8 * i)));
}

void put_text(std::vector<BYTE>& blob, const std::string& text) {
  put_dword(blob, static_cast<std::uint32_t>(text.size()));
  blob.insert(blob.end(), text.begin(), text.end());
}

void store(const std::vector<BYTE>& blob) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, connections, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the connection settings");
  }
  const LSTATUS status = ::RegSetValueExW(key, value_name, 0, REG_BINARY, blob.data(),
                                          static_cast<DWORD>(blob.size()));
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot store the connection settings");
}

}  // namespace

// The settings are the user's, shared by every test program that runs at the same time: one
// holds them at a time (a named mutex of the session, which a crashed holder leaves abandoned
// and so free).
struct ScopedProxySettings::Saved {
  std::optional<std::vector<BYTE>> blob;
  HANDLE lock = nullptr;
};

ScopedProxySettings::ScopedProxySettings(const ProxySettings& settings)
    : saved_(std::make_unique<Saved>()) {
  saved_->lock = ::CreateMutexW(nullptr, FALSE, L"kiv-test-proxy-settings");
  if (saved_->lock == nullptr) throw std::runtime_error("cannot create the settings lock");
  ::WaitForSingleObject(saved_->lock, INFINITE);
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, connections, value_name, RRF_RT_REG_BINARY, nullptr,
                     nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> old(size);
    if (::RegGetValueW(HKEY_CURRENT_USER, connections, value_name, RRF_RT_REG_BINARY, nullptr,
                       old.data(), &size) == ERROR_SUCCESS) {
      old.resize(size);
      saved_->blob = std::move(old);
    }
  }
  // A version, a change counter, the kinds of connection (1 direct, 2 the proxy list,
  // 4 the configuration address, 8 detection), the three texts, then reserved room.
  std::vector<BYTE> blob;
  put_dword(blob, 0x46);
  put_dword(blob, 0);
  put_dword(blob, 1u | (settings.use_proxy ? 2u : 0u) |
                      (settings.auto_config_url.empty() ? 0u : 4u) |
                      (settings.auto_detect ? 8u : 0u));
  put_text(blob, settings.proxy);
  put_text(blob, settings.bypass);
  put_text(blob, settings.auto_config_url);
  for (int i = 0; i < 8; ++i) put_dword(blob, 0);
  store(blob);
}

ScopedProxySettings::~ScopedProxySettings() {
  try {
    if (saved_->blob) {
      store(*saved_->blob);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, connections, value_name);
    }
  } catch (const std::exception&) {
    // Nothing more to do at the end of a test.
  }
  ::ReleaseMutex(saved_->lock);
  ::CloseHandle(saved_->lock);
}
#else
struct ScopedProxySettings::Saved {
  TempDir profile;
  ScopedVariable user_profile{"USERPROFILE", profile.path().string()};
};

ScopedProxySettings::ScopedProxySettings(const ProxySettings& settings)
    : saved_(std::make_unique<Saved>()) {
  const std::filesystem::path dir = saved_->profile.path() / ".registry" / "HKEY_CURRENT_USER" /
                                    "Software" / "Microsoft" / "Windows" / "CurrentVersion" /
                                    "Internet Settings";
  std::filesystem::create_directories(dir);
  write_file(dir / "AutoDetect", settings.auto_detect ? "REG_DWORD\n1\n" : "REG_DWORD\n0\n");
  if (!settings.auto_config_url.empty()) {
    write_file(dir / "AutoConfigURL", "REG_SZ\n" + settings.auto_config_url);
  }
  write_file(dir / "ProxyEnable", settings.use_proxy ? "REG_DWORD\n1\n" : "REG_DWORD\n0\n");
  if (!settings.proxy.empty()) write_file(dir / "ProxyServer", "REG_SZ\n" + settings.proxy);
  if (!settings.bypass.empty()) write_file(dir / "ProxyOverride", "REG_SZ\n" + settings.bypass);
}

ScopedProxySettings::~ScopedProxySettings() = default;
#endif

}  // namespace test_support
