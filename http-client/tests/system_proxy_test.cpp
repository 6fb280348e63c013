/*
 * Tests how a proxy is chosen from the user's system settings, from the bottom up. Three table
 * tests call the list parser, the bypass matcher and the WinHTTP code mapping directly, with no
 * settings involved. The fixture tests then run the whole lookup: they write registry values as
 * files under a temporary profile, point USERPROFILE at it and ask for a decision on one URL.
 * Values have to be stored before the lookup that should see them, and a missing AutoDetect counts
 * as on.
 */
#include "http-client/system_proxy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"

namespace http_client {
namespace {

namespace fs = std::filesystem;

// Turns the variant into text, so a failed row prints the proxy URL or the kind of outcome. The
// last return takes whatever alternative is left, which the table expects when no entry applies to
// the scheme.
std::string describe(const ProxyListResult& result) {
  if (const auto* proxy = std::get_if<proxy_list::Proxy>(&result)) return "proxy " + proxy->url;
  if (std::holds_alternative<proxy_list::Direct>(result)) return "direct";
  if (std::holds_alternative<proxy_list::InvalidList>(result)) return "invalid list";
  return "nothing usable";
}

TEST(ParseProxyList, PacAnswersAndStaticLists) {
  struct Case {
    std::string list;
    std::string scheme;
    std::string expected;
  };
  // Entries are split at semicolons and the first usable one wins. SOCKS s:1080 alone makes the
  // list invalid, yet a usable PROXY entry after a SOCKS5 one is still taken. An entry with a
  // scheme and an equals sign counts for that scheme alone: http=p1:80;https=p2:443 asked for
  // https skips p1 and gives p2:443.
  const Case cases[] = {
      {"PROXY a:1; DIRECT", "https", "proxy http://a:1"},
      {"DIRECT", "https", "direct"},
      {"direct ; PROXY a:1", "https", "direct"},
      {"SOCKS s:1080", "https", "invalid list"},
      {"SOCKS5 s:1080; PROXY a:1", "https", "proxy http://a:1"},
      {"HTTPS a:443", "https", "proxy https://a:443"},
      {"http a:8080", "https", "proxy http://a:8080"},
      // Three words are tried one by one, so the keyword itself becomes a host.
      {"PROXY a:1 b:2", "https", "proxy http://PROXY"},
      {"PROXY", "https", "proxy http://PROXY"},
      {"FOO a:1", "https", "proxy http://FOO"},
      {"FOO a:1; DIRECT", "https", "proxy http://FOO"},
      {"SOCKS a:1 b:2", "https", "proxy http://SOCKS"},
      {"http=p1:80;https=p2:443", "https", "proxy http://p2:443"},
      {"http=p1:80;https=p2:443", "http", "proxy http://p1:80"},
      {"HTTP=p1:80", "http", "proxy http://p1:80"},
      {"https=p2:443", "http", "nothing usable"},
      {"ftp=p3:21", "https", "nothing usable"},
      {"https=", "https", "nothing usable"},
      {"https=https://p2:8443", "https", "proxy https://p2:8443"},
      {"p1:8080", "https", "proxy http://p1:8080"},
      {"https://p1:8443", "https", "proxy https://p1:8443"},
      {"p1:8080 p2:8080", "https", "proxy http://p1:8080"},
      {"", "https", "nothing usable"},
      {" ; ;\t", "https", "nothing usable"},
      {"\xC2\xA0PROXY\xE2\x80\x83"
       "a:1\xE3\x80\x80",
       "https", "proxy http://a:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " for " + c.scheme);
    EXPECT_EQ(describe(parse_proxy_list(c.list, c.scheme)), c.expected);
  }
}

TEST(NoProxyMatches, BypassGrammar) {
  struct Case {
    std::string list;
    std::string host;
    std::uint16_t port;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything.example", 443, true},
      {"a.example", "a.example", 443, true},
      {"A.Example", "a.example", 443, true},
      {"a.example", "b.a.example", 443, false},
      {"*.corp.example", "a.corp.example", 443, true},
      {"*.corp.example", "corp.example", 443, false},
      {".corp.example", "corp.example", 443, true},
      {".corp.example", "a.corp.example", 443, true},
      {".corp.example", "xcorp.example", 443, false},
      {"HTTPS://Host.Example:8443", "host.example", 8443, false},
      {"https://Host.Example:8443", "host.example", 8443, true},
      {"https://Host.Example:8443", "host.example", 443, false},
      {"http://host.example", "host.example", 80, true},
      {"host.example:+443", "host.example", 443, true},
      {"host.example:443", "host.example", 80, false},
      {"[::1]", "::1", 443, true},
      // Brackets go only at both ends, so a port after one keeps the pattern whole.
      {"[::1]:8080", "::1", 8080, false},
      {"a*b", "abxb", 443, false},
      {"a*b", "axxb", 443, true},
      {"a*", "abc", 443, true},
      {"*b*d", "abcd", 443, true},
      {"*b*d", "abcde", 443, false},
      {"host:99999", "host", 443, false},
      {"host:", "host", 443, false},
      {"host:-1", "host", 443, false},
      {":443", "host", 443, false},
      {"other.example, a.example", "a.example", 443, true},
      {" , ,", "a.example", 443, false},
      {"", "a.example", 443, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " against " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(no_proxy_matches(c.list, ProxyTarget{"https", c.host, c.port}), c.matches);
  }
}

TEST(SystemProxyErrorKind, WinHttpCodes) {
  struct Case {
    std::uint32_t code;
    SystemProxyErrorKind kind;
  };
  // A plain range test would not do: 12178 lies between 12177 and 12179, yet gives Other while its
  // neighbours give AutoProxyFailed and SecureFailure.
  const Case cases[] = {
      {12166, SystemProxyErrorKind::AutoProxyFailed},
      {12167, SystemProxyErrorKind::AutoProxyFailed},
      {12176, SystemProxyErrorKind::AutoProxyFailed},
      {12177, SystemProxyErrorKind::AutoProxyFailed},
      {12180, SystemProxyErrorKind::AutoProxyFailed},
      {12002, SystemProxyErrorKind::Timeout},
      {12015, SystemProxyErrorKind::LoginFailure},
      {12037, SystemProxyErrorKind::SecureFailure},
      {12179, SystemProxyErrorKind::SecureFailure},
      {12005, SystemProxyErrorKind::InvalidUrl},
      {12006, SystemProxyErrorKind::InvalidUrl},
      {12001, SystemProxyErrorKind::Other},
      {12178, SystemProxyErrorKind::Other},
      {2, SystemProxyErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(system_proxy_error_kind(c.code), c.kind);
  }
}

// The user's proxy settings in the registry stand-in.
class SystemProxyTest : public ::testing::Test {
 protected:
  // Writes one value as a file named after it, the registry type on the first line and the data on
  // the second. The key's directory is created here, so a test that stores nothing looks up a
  // profile without the key.
  void store(const std::string& name, const std::string& content) {
    const fs::path dir = temp_.path() / ".registry" / "HKEY_CURRENT_USER" / "Software" /
                         "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings";
    fs::create_directories(dir);
    test_support::write_file(dir / name, content);
  }
  // Leaves AutoDetect alone, so detection still comes first unless the test has turned it off. An
  // empty bypass writes no ProxyOverride, and does not remove one stored earlier.
  void static_proxy(const std::string& server, const std::string& bypass = "") {
    store("ProxyEnable", "REG_DWORD\n1\n");
    store("ProxyServer", "REG_SZ\n" + server);
    if (!bypass.empty()) store("ProxyOverride", "REG_SZ\n" + bypass);
  }
  static ProxyDecision lookup(const std::string& url, const ProxyTarget& target) {
    return system_proxy_for_url(url, target);
  }

  const ProxyTarget https_target{"https", "download.example", 443};
  // Must stay above user_profile_, whose initializer reads its path. Destruction runs the other
  // way, so the variable goes before the directory.
  test_support::TempDir temp_;
  test_support::ScopedVariable user_profile_{"USERPROFILE", temp_.path().string()};
};

TEST_F(SystemProxyTest, FreshProfileFailsAutomaticDetectionRatherThanGoingDirect) {
  EXPECT_EQ(lookup("https://download.example/", https_target),
            ProxyDecision(proxy_decision::Failed{SystemProxyErrorKind::AutoProxyFailed}));
}

TEST_F(SystemProxyTest, NothingConfiguredIsDirect) {
  // Without this the absent value would leave detection on, and the result would be the failure of
  // the test before.
  store("AutoDetect", "REG_DWORD\n0\n");
  store("ProxyServer", "REG_SZ\nignored:80");  // without ProxyEnable
  EXPECT_EQ(lookup("https://download.example/", https_target),
            ProxyDecision(proxy_decision::Direct{}));
}

TEST_F(SystemProxyTest, PacAddressThatFailsWithoutStaticProxyFails) {
  store("AutoDetect", "REG_DWORD\n0\n");
  store("AutoConfigURL", "REG_SZ\nhttp://wpad.example/proxy.pac");
  EXPECT_EQ(lookup("https://download.example/", https_target),
            ProxyDecision(proxy_decision::Failed{SystemProxyErrorKind::AutoProxyFailed}));
}

TEST_F(SystemProxyTest, StaticProxyAfterFailedDetection) {
  // Automatic detection stays on (absent value), fails, and the static list decides.
  static_proxy("http=p1:80;https=p2:443");
  EXPECT_EQ(lookup("https://download.example/", https_target),
            ProxyDecision(proxy_decision::ViaProxy{"http://p2:443"}));
  EXPECT_EQ(lookup("http://download.example/", ProxyTarget{"http", "download.example", 80}),
            ProxyDecision(proxy_decision::ViaProxy{"http://p1:80"}));
}

TEST_F(SystemProxyTest, BypassListSendsMatchingHostsDirect) {
  store("AutoDetect", "REG_DWORD\n0\n");
  // Semicolon, comma and tab all have to split entries here. The local entry stands for hosts
  // without a dot, so intranet goes direct and intranet.corp does not.
  static_proxy("proxy.corp:3128", "<local>; *.corp.example,other.example\t[::1]");
  struct Case {
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"intranet", true},          {"intranet.corp", false}, {"a.corp.example", true},
      {"corp.example", false},     {"other.example", true},  {"::1", true},
      {"download.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const ProxyDecision expected =
        c.direct ? ProxyDecision(proxy_decision::Direct{})
                 : ProxyDecision(proxy_decision::ViaProxy{"http://proxy.corp:3128"});
    EXPECT_EQ(lookup("https://" + c.host + "/", ProxyTarget{"https", c.host, 443}), expected);
  }
}

TEST_F(SystemProxyTest, UnusableStaticListsFail) {
  store("AutoDetect", "REG_DWORD\n0\n");
  static_proxy("SOCKS s:1080");
  EXPECT_EQ(lookup("https://download.example/", https_target),
            ProxyDecision(proxy_decision::Failed{SystemProxyErrorKind::InvalidProxyList}));
  // Replaces the SOCKS value. An invalid list has a kind of its own, but a list with no entry for
  // the scheme is reported as AutoProxyFailed even though detection is off.
  static_proxy("ftp=p3:21");
  EXPECT_EQ(lookup("https://download.example/", https_target),
            ProxyDecision(proxy_decision::Failed{SystemProxyErrorKind::AutoProxyFailed}));
}

TEST_F(SystemProxyTest, UnreadableSettingsFailWithTheirKind) {
  // The wrong type ends the lookup with an error of its own. Were the value taken as absent, the
  // result would be AutoProxyFailed, as for a fresh profile.
  store("AutoDetect", "REG_SZ\n0");  // a type WinHTTP does not expect: 1630
  EXPECT_EQ(lookup("https://download.example/", https_target),
            ProxyDecision(proxy_decision::Failed{SystemProxyErrorKind::Other}));
}

}  // namespace
}  // namespace http_client
