#include "utils/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using utils::url::HostKind;
using utils::url::ParseError;
using utils::url::Url;

Url parsed(std::string_view input, const Url* base = nullptr) {
  auto url = utils::url::parse(input, base);
  EXPECT_TRUE(url.has_value()) << input;
  return url ? *url : Url();
}

TEST(UrlQueryAndFragment, AbsentIsKeptApartFromEmpty) {
  struct Case {
    const char* input;
    std::optional<std::string> query, fragment;
    const char* href;
  };
  const Case cases[] = {
      {"https://a.example/p", std::nullopt, std::nullopt, "https://a.example/p"},
      {"https://a.example/p?", "", std::nullopt, "https://a.example/p?"},
      {"https://a.example/p#", std::nullopt, "", "https://a.example/p#"},
      {"https://a.example/p?#", "", "", "https://a.example/p?#"},
      {"https://a.example/p?q#f", "q", "f", "https://a.example/p?q#f"},
      {"https://a.example?#?", "", "?", "https://a.example/?#?"},
      {"data:x?", "", std::nullopt, "data:x?"},
      {"sc://h#", std::nullopt, "", "sc://h#"},
  };
  for (const auto& c : cases) {
    const Url url = parsed(c.input);
    EXPECT_EQ(url.query(), c.query) << c.input;
    EXPECT_EQ(url.fragment(), c.fragment) << c.input;
    EXPECT_EQ(url.href(), c.href) << c.input;
  }
}

TEST(UrlQueryAndFragment, RelativeReferenceKeepsOrDropsTheBaseQuery) {
  const Url base = parsed("https://a.example/d/p?q#f");
  EXPECT_EQ(parsed("", &base).query(), "q");  // the fragment goes, the query stays
  EXPECT_EQ(parsed("", &base).fragment(), std::nullopt);
  EXPECT_EQ(parsed("#", &base).query(), "q");
  EXPECT_EQ(parsed("#", &base).fragment(), "");
  EXPECT_EQ(parsed("?", &base).query(), "");
  EXPECT_EQ(parsed("x", &base).query(), std::nullopt);
}

// The reference resolution examples of RFC 3986, section 5.4, as the URL Standard reads them
// (it differs on "http:g", which it resolves against a base of the same special scheme).
TEST(UrlResolution, ResolvesReferencesAgainstABase) {
  const Url base = parsed("http://a/b/c/d;p?q");
  struct Case {
    const char *reference, *href;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http://a/b/c/g"},
      {"https:g", "https://g/"},
      {"\\\\g\\h", "http://g/h"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.reference, &base).href(), c.href) << c.reference;
}

TEST(UrlResolution, RedirectTargetsTakeTheBaseAuthorityOnlyWhenTheyHaveNone) {
  const Url base = parsed("https://u:p@a.example:8443/dir/page?x=1#top");
  const Url same_host = parsed("/other", &base);
  EXPECT_EQ(same_host.href(), "https://u:p@a.example:8443/other");
  EXPECT_EQ(same_host.username(), "u");
  const Url other_host = parsed("//b.example/x", &base);
  EXPECT_EQ(other_host.href(), "https://b.example/x");
  EXPECT_EQ(other_host.username(), "");
  EXPECT_EQ(other_host.port(), std::nullopt);
  EXPECT_EQ(parsed("http://c.example", &base).href(), "http://c.example/");
}

TEST(UrlResolution, ReferencesNeedAUsableBase) {
  const Url opaque = parsed("data:text/plain,x");
  EXPECT_EQ(utils::url::parse("x").error(), ParseError::MissingScheme);
  EXPECT_EQ(utils::url::parse("/x").error(), ParseError::MissingScheme);
  EXPECT_EQ(utils::url::parse("x", &opaque).error(), ParseError::MissingScheme);
  EXPECT_EQ(parsed("#f", &opaque).href(), "data:text/plain,x#f");
}

TEST(UrlOrigin, IsSchemeHostAndNonDefaultPort) {
  struct Case {
    const char *input, *origin;
  };
  const Case cases[] = {
      {"https://auth.varnu.example", "https://auth.varnu.example"},
      {"https://auth.varnu.example:443/", "https://auth.varnu.example"},
      {"HTTPS://User:Pw@AUTH.Varnu.Example.:0443/x?y#z", "https://auth.varnu.example."},
      {"https://a.example:8443/", "https://a.example:8443"},
      {"http://a.example:443/", "http://a.example:443"},
      {"wss://[::1]:443/", "wss://[::1]"},
      {"ftp://0x7f.1:21/", "ftp://127.0.0.1"},
      {"sc://host/", "null"},
      {"data:text/plain,x", "null"},
      {"blob:https://a.example:8443/id", "https://a.example:8443"},
      {"blob:sc://a.example/id", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.input).origin(), c.origin) << c.input;
}

TEST(UrlPort, DefaultPortIsElidedButStillReported) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port, effective;
  };
  const Case cases[] = {
      {"https://a.example/", std::nullopt, 443},
      {"https://a.example:443/", std::nullopt, 443},
      {"https://a.example:0/", 0, 0},
      {"http://a.example:443/", 443, 443},
      {"ws://a.example/", std::nullopt, 80},
      {"ftp://a.example:21/", std::nullopt, 21},
      {"sc://a.example/", std::nullopt, std::nullopt},
      {"sc://a.example:80/", 80, 80},
      {"https://a.example:65535/", 65535, 65535},
  };
  for (const auto& c : cases) {
    const Url url = parsed(c.input);
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.port_or_default(), c.effective) << c.input;
  }
}

TEST(UrlHost, KindAndSerialisedForm) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* serialized;
  };
  const Case cases[] = {
      {"https://B\xC3\xBC"
       "cher.Example./",
       HostKind::Domain, "xn--bcher-kva.example."},
      {"https://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"https://4294967295/", HostKind::Ipv4, "255.255.255.255"},
      {"https://[0:0:0:0:0:FFFF:7F00:1]/", HostKind::Ipv6, "[::ffff:7f00:1]"},
      {"https://[1:0:0:2:0:0:0:3]/", HostKind::Ipv6, "[1:0:0:2::3]"},
      {"sc://H%41st.0x1/", HostKind::Opaque, "H%41st.0x1"},
      {"sc:///p", HostKind::Empty, ""},
  };
  for (const auto& c : cases) {
    const Url url = parsed(c.input);
    ASSERT_TRUE(url.host().has_value()) << c.input;
    EXPECT_EQ(url.host()->kind, c.kind) << c.input;
    EXPECT_EQ(url.host()->serialized, c.serialized) << c.input;
  }
  EXPECT_FALSE(parsed("data:x").host().has_value());
  EXPECT_FALSE(parsed("sc:/p").host().has_value());
}

TEST(UrlHost, LongInternationalNamesAreConvertedWhole) {
  // Each label grows from 2 bytes to 7 in ASCII, more than the first IDNA buffer holds.
  std::string input = "https://", expected;
  for (int i = 0; i < 60; ++i) {
    input += "\xC3\xA9.";
    expected += "xn--9ca.";
  }
  input += "example/";
  expected += "example";
  EXPECT_EQ(parsed(input).host()->serialized, expected);
}

TEST(UrlPath, SegmentsAndOpaqueText) {
  const Url list = parsed("https://a.example/x/./y/../z/");
  EXPECT_FALSE(list.has_opaque_path());
  EXPECT_EQ(list.path_segments(), (std::vector<std::string>{"x", "z", ""}));
  EXPECT_EQ(list.path(), "/x/z/");
  EXPECT_EQ(parsed("https://a.example").path_segments(), std::vector<std::string>{""});

  const Url opaque = parsed("mailto:Someone@Example.com?subject=hi");
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_EQ(opaque.path(), "Someone@Example.com");
  EXPECT_EQ(opaque.path_segments(), std::vector<std::string>{"Someone@Example.com"});

  // Without "/." the path "//x" of a host-less URL would read back as a host.
  const Url dotted = parsed("sc:/..//x");
  EXPECT_EQ(dotted.path(), "//x");
  EXPECT_EQ(dotted.href(), "sc:/.//x");
  EXPECT_EQ(parsed(dotted.href()), dotted);
}

TEST(UrlErrors, EachFailureHasItsKind) {
  struct Case {
    std::string input;
    ParseError error;
  };
  const Case cases[] = {
      {"", ParseError::MissingScheme},
      {"//a.example/", ParseError::MissingScheme},
      {"file:///etc/passwd", ParseError::UnsupportedScheme},
      {"FILE://host/share", ParseError::UnsupportedScheme},
      {"https://", ParseError::MissingHost},
      {"https://user@/", ParseError::MissingHost},
      {"https://:443/", ParseError::MissingHost},
      {"sc://user@/", ParseError::MissingHost},
      {"https://a b/", ParseError::InvalidHost},
      {"https://a%2Fb/", ParseError::InvalidHost},
      {"https://%C2%AD/", ParseError::InvalidHost},
      {"https://xn--a/", ParseError::InvalidHost},
      {"https://%ff/", ParseError::InvalidHost},
      {"sc://a<b/", ParseError::InvalidHost},
      {"https://1.2.3.4.5/", ParseError::InvalidIpv4},
      {"https://256.0.0.1/", ParseError::InvalidIpv4},
      {"https://a.example.09/", ParseError::InvalidIpv4},
      {"https://[::1/", ParseError::InvalidIpv6},
      {"https://[1::2::3]/", ParseError::InvalidIpv6},
      {"sc://[x]/", ParseError::InvalidIpv6},
      {"https://a.example:65536/", ParseError::InvalidPort},
      {"https://a.example:99999999999999999999999/", ParseError::InvalidPort},
      {"https://a.example:8o/", ParseError::InvalidPort},
      {"https://a.example:-1/", ParseError::InvalidPort},
  };
  for (const auto& c : cases) {
    const auto url = utils::url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input << ": " << utils::url::describe(url.error());
  }
}

TEST(UrlErrors, InputThatIsNotUtf8IsRefused) {
  const char* cases[] = {
      "https://a.example/\xFF",              // never a UTF-8 byte
      "https://a.example/\xC0\xAF",          // overlong "/"
      "https://a.example/\xED\xA0\x80",      // a surrogate
      "https://a.example/\xF4\x90\x80\x80",  // above U+10FFFF
      "https://a.example/\xE2\x82",          // cut short
      "https://\xC3.example/",
  };
  for (const char* input : cases) {
    EXPECT_EQ(utils::url::parse(input).error(), ParseError::InvalidUtf8) << input;
  }
  // The same bytes written as escapes are data, not text.
  EXPECT_EQ(parsed("https://a.example/%FF%C0%AF").path(), "/%FF%C0%AF");
}

TEST(UrlEdits, DeriveTheRefererFormOfAUrl) {
  Url url = parsed("https://u:p@a.example:8443/x/y?q#f");
  url.clear_credentials();
  url.clear_fragment();
  EXPECT_EQ(url.href(), "https://a.example:8443/x/y?q");
  url.set_root_path();
  url.clear_query();
  EXPECT_EQ(url.href(), "https://a.example:8443/");
  EXPECT_EQ(url, parsed("https://a.example:8443"));

  Url opaque = parsed("data:a/b?q");
  opaque.set_root_path();
  EXPECT_EQ(opaque.href(), "data:a/b?q");
}

}  // namespace
