// The in-memory cookie jar: parsing, storage and matching of cookies, their expiry and the
// cookie-date format.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http-client/cookie_jar.hpp"

namespace http_client {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
// that returns one.
utils::url::Url url(const std::string& text) {
  auto parsed = utils::url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Gives the jar a clock that the test moves by assigning `now_`, so expiry is checked without
// waiting. The order of the members matters: `now_` starts from `start_`, and the jar's clock
// reads `now_`, so both must be initialised before the jar.
class CookieJarTest : public ::testing::Test {
 protected:
  // Noon UTC on 1 June 2026. The Expires text in the expiry test is written relative to this
  // moment.
  const sys_seconds start_ = sys_days(std::chrono::year(2026) / 6 / 1) + 12h;
  std::chrono::system_clock::time_point now_ = start_;
  CookieJar jar_{[this] { return now_; }};
};

TEST_F(CookieJarTest, StorageAndMatching) {
  struct Set {
    std::string url;
    std::string value;
  };
  // No value means that no cookie matches and no header is to be sent.
  struct Probe {
    std::string url;
    std::optional<std::string> header;
  };
  // Several cases sit on a boundary that a plain text comparison would get wrong: "ba.example"
  // ends in "a.example" but is no subdomain, "0.0.1" is the tail of an address but no parent
  // domain of it, and "/docsx" begins with "/docs" but lies outside that directory. Where two
  // cookies are expected, their order counts as well: longer paths first, then the older place in
  // the jar.
  const struct {
    const char* name;
    std::vector<Set> sets;
    std::vector<Probe> probes;
  } cases[] = {
      {"a host-only cookie stays on its host",
       {{"https://a.example/", "k=v"}},
       {{"https://a.example/", "k=v"},
        {"https://b.a.example/", std::nullopt},
        {"https://example/", std::nullopt}}},
      {"a domain cookie covers the domain and its subdomains",
       {{"https://x.a.example/", "k=v; Domain=.A.example"}},
       {{"https://a.example/", "k=v"},
        {"https://y.a.example/", "k=v"},
        {"https://ba.example/", std::nullopt},
        {"https://example/", std::nullopt}}},
      {"a domain the host is not in is refused",
       {{"https://a.example/", "k=v; Domain=b.example"},
        {"https://a.example/", "j=v; Domain=x.a.example"}},
       {{"https://b.example/", std::nullopt},
        {"https://x.a.example/", std::nullopt},
        {"https://a.example/", std::nullopt}}},
      {"an address takes its own domain only",
       {{"https://10.0.0.1/", "k=v; Domain=0.0.1"}, {"https://10.0.0.1/", "j=w; Domain=10.0.0.1"}},
       {{"https://10.0.0.1/", "j=w"}, {"https://20.0.0.1/", std::nullopt}}},
      {"an empty Domain gives a host-only cookie",
       {{"https://a.example/", "k=v; Domain="}},
       {{"https://a.example/", "k=v"}, {"https://b.a.example/", std::nullopt}}},
      {"the default path is the request's directory",
       {{"https://a.example/docs/page", "k=v"}},
       {{"https://a.example/docs", "k=v"},
        {"https://a.example/docs/x/y", "k=v"},
        {"https://a.example/docsx", std::nullopt},
        {"https://a.example/doc", std::nullopt},
        {"https://a.example/", std::nullopt}}},
      {"a path matches itself and below a slash",
       {{"https://a.example/", "k=v; Path=/a/"}, {"https://a.example/", "j=w; Path=/b"}},
       {{"https://a.example/a/", "k=v"},
        {"https://a.example/a/z", "k=v"},
        {"https://a.example/a", std::nullopt},
        {"https://a.example/b/z", "j=w"},
        {"https://a.example/bz", std::nullopt}}},
      {"a Path not starting with a slash gives the default path",
       {{"https://a.example/x/y", "k=v; Path=z"}},
       {{"https://a.example/x", "k=v"}, {"https://a.example/", std::nullopt}}},
      {"a secure cookie goes over https only, others over both",
       {{"https://a.example/", "k=v; secure"}, {"https://a.example/", "j=w"}},
       {{"http://a.example/", "j=w"}, {"https://a.example/", "k=v; j=w"}}},
      {"values without a name or without = are ignored",
       {{"https://a.example/", "novalue"},
        {"https://a.example/", "=v"},
        {"https://a.example/", " \t=v"},
        {"https://a.example/", ""},
        {"https://a.example/", "k="}},
       {{"https://a.example/", "k="}}},
      {"white space around names, values and attributes is trimmed",
       {{"https://a.example/", " k \t= v ;  Path = /p ; Domain = a.example "}},
       {{"https://x.a.example/p", "k=v"}}},
      {"a replacement keeps its place",
       {{"https://a.example/", "a=1"},
        {"https://a.example/", "b=2"},
        {"https://a.example/", "a=3"}},
       {{"https://a.example/", "a=3; b=2"}}},
      {"a longer path goes first; the same name on another path is another cookie",
       {{"https://a.example/", "a=1; Path=/"},
        {"https://a.example/", "a=2; Path=/x"},
        {"https://a.example/", "b=3; Path=/x/y"}},
       {{"https://a.example/x/y", "b=3; a=2; a=1"}, {"https://a.example/", "a=1"}}},
      {"a Domain cookie replaces the host-only one of its name, domain and path",
       {{"https://a.example/", "a=1"}, {"https://a.example/", "a=2; Domain=a.example"}},
       {{"https://a.example/", "a=2"}, {"https://b.a.example/", "a=2"}}},
      {"Max-Age=0 and a past Expires delete",
       {{"https://a.example/", "a=1"},
        {"https://a.example/", "b=2"},
        {"https://a.example/", "c=3"},
        {"https://a.example/", "a=x; Max-Age=0"},
        {"https://a.example/", "b=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {"https://a.example/", "c=x; Max-Age=-5"}},
       {{"https://a.example/", std::nullopt}}},
      {"Max-Age wins over Expires in either order",
       {{"https://a.example/", "a=1; Max-Age=100; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {"https://a.example/", "b=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=100"}},
       {{"https://a.example/", "a=1; b=2"}}},
      {"an unreadable Max-Age or Expires is ignored",
       {{"https://a.example/", "a=1; Max-Age=1x"},
        {"https://a.example/", "b=2; Max-Age=+5"},
        {"https://a.example/", "c=3; Expires=yesterday"}},
       {{"https://a.example/", "a=1; b=2; c=3"}}},
  };
  for (const auto& c : cases) {
    // A new jar for each case, so that cookies of one case cannot leak into the next. The clock
    // stays at `start_` throughout.
    CookieJar jar([this] { return now_; });
    // Stored in the listed order and all before the first probe, since the replacement and
    // deletion cases depend on what came earlier.
    for (const Set& set : c.sets) jar.set_cookie(set.value, url(set.url));
    for (const Probe& probe : c.probes) {
      EXPECT_EQ(jar.cookie_header(url(probe.url)), probe.header) << c.name << ": " << probe.url;
    }
  }
}

TEST_F(CookieJarTest, CookiesExpireWithTheClock) {
  const auto target = url("https://a.example/");
  jar_.set_cookie("a=1; Max-Age=60", target);
  // Two minutes after `start_`, so this one ends at 120 s.
  jar_.set_cookie("b=2; Expires=Mon, 01 Jun 2026 12:02:00 GMT", target);
  // Too large for 64 bits. It must neither wrap into the past nor delete the cookie.
  jar_.set_cookie("c=3; Max-Age=99999999999999999999999", target);
  jar_.set_cookie("d=4", target);

  now_ = start_ + 59s;
  EXPECT_EQ(jar_.cookie_header(target), "a=1; b=2; c=3; d=4");
  // A cookie is already gone at the very second it expires: Max-Age=60 is still sent at 59 s but
  // not at 60 s.
  now_ = start_ + 60s;
  EXPECT_EQ(jar_.cookie_header(target), "b=2; c=3; d=4");
  now_ = start_ + 120s;
  EXPECT_EQ(jar_.cookie_header(target), "c=3; d=4");
  now_ = start_ + 24h * 365 * 100;
  EXPECT_EQ(jar_.cookie_header(target), "c=3; d=4");
  // The expired cookies are really removed and not just left out of the header.
  EXPECT_EQ(jar_.size(), 2u);
}

TEST_F(CookieJarTest, ADomainKeepsItsMostRecentlyUsedCookies) {
  const auto target = url("https://a.example/");
  // The oldest cookie of all is on another domain, which is within its own limit.
  jar_.set_cookie("other=v", url("https://b.example/"));
  // Fills the domain exactly to its limit. Each cookie has a path of its own, so a request for one
  // path uses that cookie alone: /p1 does not match the cookie of /p10, because a path only
  // matches up to a slash.
  for (std::size_t i = 0; i < CookieJar::max_cookies_per_domain; ++i) {
    jar_.set_cookie("c" + std::to_string(i) + "=v; Path=/p" + std::to_string(i), target);
  }
  // Using c0 makes c1 the least recently used.
  EXPECT_EQ(jar_.cookie_header(url("https://a.example/p0")), "c0=v");
  // One more than the domain may hold, so one cookie has to go. Its path is "/", which is why it
  // shows up in both a.example probes below.
  jar_.set_cookie("last=v", target);

  // The full domain plus the one cookie on b.example, which was older than all the others and
  // still stayed.
  EXPECT_EQ(jar_.size(), CookieJar::max_cookies_per_domain + 1);
  // c1 was evicted, so only the cookie on "/" is left to match.
  EXPECT_EQ(jar_.cookie_header(url("https://a.example/p1")), "last=v");
  EXPECT_EQ(jar_.cookie_header(url("https://a.example/p0")), "c0=v; last=v");
  EXPECT_EQ(jar_.cookie_header(url("https://b.example/")), "other=v");
}

TEST_F(CookieJarTest, TheJarKeepsItsMostRecentlyUsedCookiesWithinTheTotalLimit) {
  // The fill below reaches the total only if it is a multiple of the per-domain limit, which the
  // ASSERT after the loops confirms.
  const std::size_t domains = CookieJar::max_cookies / CookieJar::max_cookies_per_domain;
  const auto on = [](std::size_t domain, std::size_t n) {
    return url("https://d" + std::to_string(domain) + ".example/p" + std::to_string(n));
  };
  for (std::size_t d = 0; d < domains; ++d) {
    for (std::size_t n = 0; n < CookieJar::max_cookies_per_domain; ++n) {
      // The same name on another path is a separate cookie, so nothing is replaced. No domain goes
      // over its own limit either, which leaves the total limit as the only one at work later.
      jar_.set_cookie("c=v; Path=/p" + std::to_string(n), on(d, n));
    }
  }
  ASSERT_EQ(jar_.size(), CookieJar::max_cookies);
  // Using the very first cookie makes the second one the least recently used of all.
  EXPECT_EQ(jar_.cookie_header(on(0, 0)), "c=v");
  // A domain not used before, so only the total limit can force a cookie out.
  jar_.set_cookie("new=v", url("https://new.example/"));

  EXPECT_EQ(jar_.size(), CookieJar::max_cookies);
  EXPECT_EQ(jar_.cookie_header(url("https://new.example/")), "new=v");
  EXPECT_EQ(jar_.cookie_header(on(0, 0)), "c=v");
  // The second cookie stored was evicted, while the one before it was saved by its use and the one
  // after it is still there: exactly one made room.
  EXPECT_EQ(jar_.cookie_header(on(0, 1)), std::nullopt);
  EXPECT_EQ(jar_.cookie_header(on(0, 2)), "c=v");
}

TEST(CookieDate, Formats) {
  // Builds the expected moment in UTC from plain numbers, independently of the parser under test.
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
    return sys_seconds(sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h) +
                       std::chrono::minutes(min) + std::chrono::seconds(s));
  };
  // Years of two digits are completed: 94 reads as 1994 and 70 as 1970. The weekday may be
  // missing, month names may be long or in lower case, and text after the time, such as "Z", does
  // no harm. Refused are a missing part, a value out of range, a day the month does not have (30
  // Feb), a year before 1601 and a year of five digits.
  const struct {
    const char* text;
    std::optional<sys_seconds> date;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", at(2015, 10, 21, 7, 28, 0)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"6 november 2069 8:9:7", at(2069, 11, 6, 8, 9, 7)},
      {"06 Nov 70 08:49:37", at(1970, 11, 6, 8, 49, 37)},
      {"31 Dec 9999 23:59:59 GMT", at(9999, 12, 31, 23, 59, 59)},
      {"01 Jan 1601 00:00:00", at(1601, 1, 1, 0, 0, 0)},
      {"Wed, 21 Oct 2015 07:28:00Z", at(2015, 10, 21, 7, 28, 0)},
      {"Wed, 21 Oct 2015", std::nullopt},
      {"21 2015 07:28:00", std::nullopt},
      {"30 Feb 2015 07:28:00", std::nullopt},
      {"32 Oct 2015 07:28:00", std::nullopt},
      {"21 Oct 1600 07:28:00", std::nullopt},
      {"21 Oct 2015 24:00:00", std::nullopt},
      {"21 Oct 2015 07:60:00", std::nullopt},
      {"21 Oct 2015 07:28:60", std::nullopt},
      {"21 Oct 20155 07:28:00", std::nullopt},
      {"", std::nullopt},
  };
  // The text is added to the message because the expected and actual dates alone would not tell
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.date) << c.text;
}

}  // namespace
}  // namespace http_client
