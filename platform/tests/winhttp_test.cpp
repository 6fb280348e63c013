#include "platform/winhttp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test-support/files.hpp"
#include "test-support/proxy_settings.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct IeProxyConfig {
  bool auto_detect = false;
  std::optional<std::u16string> pac, proxy, bypass;
  friend bool operator==(const IeProxyConfig&, const IeProxyConfig&) = default;
};

std::optional<std::u16string> take_text(char16_t* text) {
  std::optional<std::u16string> out;
  if (text != nullptr) out = std::u16string(text);
  global_free(text);
  return out;
}

// The user's settings as the system keeps them, read back through the back end.
TEST(WinHttpIeProxyConfig, ComesFromTheUsersSettingsAndTheProxyListOnlyWhenInForce) {
  struct Case {
    const char* label;
    test_support::ProxySettings settings;
    IeProxyConfig expected;
  };
  const Case cases[] = {
      {"everything",
       {.auto_detect = true,
        .auto_config_url = "http://wpad/proxy.pac",
        .use_proxy = true,
        .proxy = "http=p1:80;https=p2:443",
        .bypass = "<local>;*.corp"},
       {true, u"http://wpad/proxy.pac", u"http=p1:80;https=p2:443", u"<local>;*.corp"}},
      {"proxy list not in force",
       {.use_proxy = false, .proxy = "p1:80", .bypass = "<local>"},
       {false, std::nullopt, std::nullopt, std::nullopt}},
      {"detection alone", {.auto_detect = true}, {true, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const test_support::ScopedProxySettings settings(c.settings);
    WinHttpCurrentUserIeProxyConfig raw;
    auto result = winhttp_get_ie_proxy_config_for_current_user(raw);
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    const IeProxyConfig seen{raw.auto_detect != 0, take_text(raw.auto_config_url),
                             take_text(raw.proxy), take_text(raw.proxy_bypass)};
    EXPECT_EQ(seen.auto_detect, c.expected.auto_detect);
    EXPECT_EQ(seen.pac, c.expected.pac);
    EXPECT_EQ(seen.proxy, c.expected.proxy);
    EXPECT_EQ(seen.bypass, c.expected.bypass);
  }
}

#ifndef _WIN32
// The POSIX stand-in reads the settings from its file form of the registry.
class WinHttpTest : public ::testing::Test {
 protected:
  void store(const std::string& name, const std::string& content) {
    const fs::path dir = temp_.path() / ".registry" / "HKEY_CURRENT_USER" / "Software" /
                         "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings";
    fs::create_directories(dir);
    test_support::write_file(dir / name, content);
  }

  struct Config {
    bool auto_detect = false;
    std::optional<std::u16string> pac, proxy, bypass;
  };
  static std::optional<std::u16string> take(char16_t* text) {
    std::optional<std::u16string> out;
    if (text != nullptr) out = std::u16string(text);
    global_free(text);
    return out;
  }
  Result<Config> read() {
    WinHttpCurrentUserIeProxyConfig raw;
    auto result = winhttp_get_ie_proxy_config_for_current_user(raw);
    if (!result) return std::unexpected(result.error());
    return Config{raw.auto_detect != 0, take(raw.auto_config_url), take(raw.proxy),
                  take(raw.proxy_bypass)};
  }

  test_support::TempDir temp_;
  test_support::ScopedVariable user_profile_{"USERPROFILE", temp_.path().string()};
};

TEST_F(WinHttpTest, FreshProfileDetectsAutomaticallyAndNothingElse) {
  const auto config = read();
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->auto_detect);
  EXPECT_FALSE(config->pac || config->proxy || config->bypass);
}

TEST_F(WinHttpTest, SettingsComeFromTheInternetSettingsKey) {
  store("AutoDetect", "REG_DWORD\n0\n");
  store("AutoConfigURL", "REG_SZ\nhttp://wpad/proxy.pac");
  store("ProxyEnable", "REG_DWORD\n1\n");
  store("ProxyServer", "REG_SZ\nhttp=p1:80;https=p2:443");
  store("ProxyOverride", "REG_SZ\n<local>;*.corp");
  const auto config = read();
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->auto_detect);
  EXPECT_EQ(config->pac, u"http://wpad/proxy.pac");
  EXPECT_EQ(config->proxy, u"http=p1:80;https=p2:443");
  EXPECT_EQ(config->bypass, u"<local>;*.corp");
}

TEST_F(WinHttpTest, StaticProxyOnlyWhenEnabled) {
  store("ProxyServer", "REG_SZ\np1:80");
  store("ProxyOverride", "REG_SZ\n<local>");
  for (const char* enable : {"", "REG_DWORD\n0\n", "REG_DWORD\n2\n"}) {
    SCOPED_TRACE(enable);
    if (*enable != '\0') store("ProxyEnable", enable);
    const auto config = read();
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->proxy || config->bypass);
  }
}

TEST_F(WinHttpTest, UnreadableValueFailsTheRead) {
  store("AutoDetect", "REG_SZ\n1");
  EXPECT_EQ(read().error().code, win32_error::unsupported_type);
}

#endif

// Without a WPAD host or a script at the address given, the lookup fails as it does on a
// Windows machine without proxy settings, and the caller falls back to its own.
TEST(WinHttpProxyForUrl, FindsNoDetectionAndNoScriptAndClosedSessionsAreInvalid) {
  const auto session = winhttp_open(u"Ulvan", winhttp_access_type::no_proxy, nullptr, nullptr, 0);
  ASSERT_TRUE(session.has_value());
  WinHttpProxyInfo info;
  WinHttpAutoproxyOptions detect;
  detect.flags = winhttp_autoproxy_flag::auto_detect;
  detect.auto_detect_flags = winhttp_auto_detect_type::dhcp | winhttp_auto_detect_type::dns_a;
  EXPECT_EQ(winhttp_get_proxy_for_url(*session, u"https://a.example/", detect, info).error().code,
            win32_error::winhttp_autodetection_failed);
  WinHttpAutoproxyOptions pac;
  pac.flags = winhttp_autoproxy_flag::config_url;
  pac.auto_config_url = u"http://127.0.0.1:1/proxy.pac";  // nothing listens there
  EXPECT_EQ(winhttp_get_proxy_for_url(*session, u"https://a.example/", pac, info).error().code,
            win32_error::winhttp_unable_to_download_script);
  EXPECT_EQ(info.proxy, nullptr);

  EXPECT_TRUE(winhttp_close_handle(*session).has_value());
  EXPECT_EQ(winhttp_close_handle(*session).error().code, win32_error::invalid_handle);
  EXPECT_EQ(winhttp_get_proxy_for_url(*session, u"https://a.example/", detect, info).error().code,
            win32_error::invalid_handle);
}

}  // namespace
}  // namespace platform
