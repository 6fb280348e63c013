// The cookie policy: first-party hosts, the allow list of names, the values refused, and what
// each store sends.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http-client/cookie_policy.hpp"

namespace http_client {
namespace {

// Calls the cookie policy directly, without a network. The tables first fix the rules for hosts,
// names, Set-Cookie values and Cookie headers, one function at a time. The later tests put them
// together: a jar applies them when cookies are stored and when they are read, and a store adds
// its extra cookies to what its jar returns. Stores may share a jar, and the last test checks that
// the process has a single shared one.
const std::string main_host = KIV_FIRST_PARTY_MAIN_HOST;
const std::string staging_host = KIV_FIRST_PARTY_STAGING_HOST;
const std::string older_host = KIV_FIRST_PARTY_OLDER_HOST;
const std::string balancer = KIV_LOAD_BALANCER_COOKIE;

utils::url::Url url(const std::string& text) {
  auto parsed = utils::url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

TEST(CookiePolicy, FirstPartyHosts) {
  // The main and staging hosts bring their subdomains at any depth with them, the older host only
  // its exact name. The refused rows probe the edges of the match: no dot before the name, the
  // name at the front of a longer host, and the name short of its first letter.
  const struct {
    std::string host;
    bool first_party;
  } cases[] = {
      {main_host, true},
      {"www." + main_host, true},
      {"a.b." + main_host, true},
      {staging_host, true},
      {"preview." + staging_host, true},
      {older_host, true},
      {"www." + older_host, false},
      {"x" + main_host, false},
      {"x" + staging_host, false},
      {main_host + ".evil.example", false},
      {main_host.substr(1), false},
      {std::string(KIV_DOWNLOAD_HOST), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_first_party_host(c.host), c.first_party) << c.host;
  }
}

TEST(CookiePolicy, AllowedNames) {
  // The name is taken as it stands, so "__cf_bm " with a trailing space is refused here. Removing
  // blanks is the job of the check on the complete Set-Cookie value. The prefix "cf_chl_" is
  // enough by itself but must stand at the start, so "xcf_chl_a" fails.
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"__cflb", true},          {"__cf_bm", true},   {"__cfseq", true},    {"_cfuvid", true},
      {"__cfruid", true},        {"cf_use_ob", true}, {"cf_ob_info", true}, {"cf_clearance", true},
      {"__cfwaitingroom", true}, {balancer, true},    {"cf_chl_", true},    {"cf_chl_rc_m", true},
      {"cf_chl_2", true},        {"__CF_BM", false},  {"__cf_BM", false},   {"CF_CHL_x", false},
      {"cf_chl", false},         {"cf_ch", false},    {"xcf_chl_a", false}, {"__cf_bm ", false},
      {"__cf_bmx", false},       {"__cf", false},     {"session", false},   {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_cookie_name(c.name), c.allowed) << c.name;
  }
}

TEST(CookiePolicy, ValidSetCookieValues) {
  // The name ends at the first "=", so "cf_chl_rc=1=2" is valid with the value "1=2". An empty
  // value passes, an empty name does not. Tab is the one control character accepted, and the byte
  // rules reach into the attributes too. The row with a NUL gives its length, 11, because a plain
  // literal would end at the NUL and become the valid "__cf_bm=a".
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"__cf_bm=abc", true},
      {"__cf_bm=", true},
      {" \t__cf_bm \t=abc; Path=/; Secure; HttpOnly", true},
      {"cf_chl_rc=1=2", true},
      {"__cf_bm=a\tb", true},
      {"__cf_bm=a~b!", true},
      {"__cf_bm", false},
      {"=abc", false},
      {"  =abc", false},
      {"session=abc", false},
      {"__CF_BM=abc", false},
      {"__cf_bm=a\x01z", false},
      {"__cf_bm=a\x7fz", false},
      {"__cf_bm=a\nz", false},
      {"__cf_bm=abc; Path=/\xc3\xa9", false},
      {"__cf_bm=abc; Domain=x\r", false},
      {std::string("__cf_bm=a\0b", 11), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_cookie_value(c.value), c.valid) << c.value;
  }
}

TEST(CookiePolicy, JarValuesKeepOnlyAllowedPairs) {
  // Blanks are cut around a pair but not inside it, so " __cf_bm = 1 " becomes "__cf_bm = 1". A
  // piece without "=" is dropped alone, while a forbidden byte discards the header with its good
  // pairs as well. When no pair is left the result is nullopt, not an empty string.
  const struct {
    std::string header;
    std::optional<std::string> kept;
  } cases[] = {
      {"__cf_bm=1", "__cf_bm=1"},
      {"session=1; __cf_bm=2;other=3;  cf_chl_x=4 ;" + balancer + "=5",
       "__cf_bm=2; cf_chl_x=4; " + balancer + "=5"},
      {" __cf_bm = 1 ;\t_cfuvid=2\t", "__cf_bm = 1; _cfuvid=2"},
      {"__cf_bm; _cfuvid=2; ;", "_cfuvid=2"},
      {"session=1; other=2", std::nullopt},
      {"", std::nullopt},
      {"__cf_bm=1; _cfuvid=\x01", std::nullopt},
      {"__cf_bm=\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_cookie_pairs(c.header), c.kept) << c.header;
  }
}

TEST(CookiePolicy, JarTakesAndGivesOnlyFirstPartyHttps) {
  PolicyCookieJar jar;
  const std::string home = "https://" + main_host + "/";
  // One call carries a valid cookie, a name that is not allowed and a value with a control byte.
  // Each is judged separately, so the first is kept.
  jar.set_cookies({"__cf_bm=1", "session=2", "_cfuvid=3\x01"}, url(home));
  jar.set_cookies({"__cflb=4"}, url("http://" + main_host + "/"));
  jar.set_cookies({"__cfseq=5; Domain=" + older_host}, url("https://www." + older_host + "/"));
  jar.set_cookies({"cf_chl_a=6"}, url("https://elsewhere.example/"));

  // Checks two refusals at once: the bad cookies of the first call, and "__cflb=4", which the same
  // host tried to set over http.
  EXPECT_EQ(jar.cookies(url(home)), (CookieHeaderValue{"__cf_bm=1", false}));
  EXPECT_EQ(jar.cookies(url("http://" + main_host + "/")), std::nullopt);
  // The older host may itself receive cookies, so an empty answer here means that the one its www
  // subdomain tried to set never got into the jar.
  EXPECT_EQ(jar.cookies(url("https://" + older_host + "/")), std::nullopt);
  EXPECT_EQ(jar.cookies(url("https://elsewhere.example/")), std::nullopt);
}

TEST(CookiePolicy, StoreAppendsExtrasWithTheirSensitivity) {
  using Extras = std::vector<CookieHeaderValue>;
  const std::string home = "https://" + main_host + "/";
  // The combined value is sensitive as soon as one extra is, wherever that extra stands. An empty
  // extra still adds its separator after a jar cookie, giving "__cf_bm=j; ", but a result that is
  // empty as a whole counts as no cookie. Extras skip the name list and may hold bytes above 0x7F,
  // yet one control byte other than tab refuses everything, the jar's part included.
  const struct {
    const char* name;
    std::vector<std::string> jar;
    Extras extras;
    std::string url;
    std::optional<CookieHeaderValue> sent;
  } cases[] = {
      {"extras alone", {}, {{"a=1", false}, {"b=2", false}}, home, {{"a=1; b=2", false}}},
      {"one sensitive extra marks the value",
       {},
       {{"a=1", false}, {"t=s", true}},
       home,
       {{"a=1; t=s", true}}},
      {"a plain extra after a sensitive one keeps the mark",
       {},
       {{"t=s", true}, {"a=1", false}},
       home,
       {{"t=s; a=1", true}}},
      {"jar first, then the extras",
       {"__cf_bm=j"},
       {{"t=s", true}},
       home,
       {{"__cf_bm=j; t=s", true}}},
      {"jar alone is not sensitive", {"__cf_bm=j"}, {}, home, {{"__cf_bm=j", false}}},
      {"extras are not filtered by name", {}, {{"session=x", false}}, home, {{"session=x", false}}},
      {"bytes above 0x7F pass", {}, {{"a=\xc3\xa9", false}}, home, {{"a=\xc3\xa9", false}}},
      {"a tab passes", {}, {{"a=1\t2", false}}, home, {{"a=1\t2", false}}},
      {"an empty extra is still appended",
       {"__cf_bm=j"},
       {{"", false}},
       home,
       {{"__cf_bm=j; ", false}}},
      {"nothing at all", {}, {}, home, std::nullopt},
      {"only empty extras", {}, {{"", true}}, home, std::nullopt},
      {"a control byte refuses the whole value",
       {"__cf_bm=j"},
       {{"a=\x01", false}},
       home,
       std::nullopt},
      {"DEL refuses the whole value", {}, {{"a=\x7f", false}}, home, std::nullopt},
      {"not over http", {"__cf_bm=j"}, {{"a=1", false}}, "http://" + main_host + "/", std::nullopt},
      {"not to another host", {}, {{"a=1", true}}, "https://elsewhere.example/", std::nullopt},
      {"not to a subdomain of the older host",
       {},
       {{"a=1", true}},
       "https://www." + older_host + "/",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto jar = std::make_shared<PolicyCookieJar>();
    std::vector<std::string_view> values(c.jar.begin(), c.jar.end());
    PolicyCookieStore store(c.extras, jar);
    // The jar is always filled from the main host over https, even in rows that ask for another
    // URL. A nullopt in those rows therefore comes from the read and not from a refused write.
    store.set_cookies(values, url(home));
    EXPECT_EQ(store.cookies(url(c.url)), c.sent) << c.name;
  }
}

// Cookies written through one store can be read through the other, but extras stay with their own
// store: the second returns neither "a=1" nor its sensitive mark.
TEST(CookiePolicy, StoreWritesIntoItsSharedJar) {
  auto jar = std::make_shared<PolicyCookieJar>();
  PolicyCookieStore first({{"a=1", true}}, jar);
  PolicyCookieStore second({}, jar);
  const auto target = url("https://" + staging_host + "/");
  first.set_cookies({"__cf_bm=j", "session=x"}, target);
  EXPECT_EQ(second.cookies(target), (CookieHeaderValue{"__cf_bm=j", false}));
  EXPECT_EQ(jar->cookies(target), (CookieHeaderValue{"__cf_bm=j", false}));
}

TEST(CookiePolicy, OneProcessWideJarAlsoWhenThreadsAskAtOnce) {
  // The vector has its full size before a thread starts, so the references to its slots stay valid
  // and each thread writes only its own. The slots are read after all threads are joined.
  std::vector<std::shared_ptr<PolicyCookieJar>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = shared_cookie_jar(); });
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen.front(), nullptr);
  for (const auto& jar : seen) EXPECT_EQ(jar, seen.front());
  EXPECT_EQ(shared_cookie_jar(), seen.front());
}

}  // namespace
}  // namespace http_client
