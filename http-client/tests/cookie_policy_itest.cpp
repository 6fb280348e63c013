// Clients with cookies against the local origin and proxy: which hosts and schemes exchange
// cookies, which names and values are kept, the extra cookies of a store, and which store a
// client is built with.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http-client/client_builder.hpp"
#include "http-client/cookie_policy.hpp"
#include "http-client/tests/loop.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/test_pki.hpp"
#include "utils/ascii.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using test_support::ConnectProxy;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using testing::Loop;

// Sends GETs from real clients through a local proxy and compares the Cookie header that arrives
// at the far end. The proxy maps the listed hosts on port 443 to one HTTPS origin, and it answers
// http URLs itself with a prepared reply. The fixture's exchange prepares both replies, runs one
// request and returns the cookies it carried, so a test stores cookies with one call and sees what
// was kept with the next. What links two calls is the client's store, so the order of exchanges
// matters. The last tests compare store pointers and the jar that clients without a store share.
const std::string main_host = KIV_FIRST_PARTY_MAIN_HOST;
const std::string staging_host = KIV_FIRST_PARTY_STAGING_HOST;
const std::string older_host = KIV_FIRST_PARTY_OLDER_HOST;
const std::string download_host = KIV_DOWNLOAD_HOST;
const std::string balancer = KIV_LOAD_BALANCER_COOKIE;
const std::string elsewhere = "elsewhere.example";

// One list feeds both the names in the origin's certificate and the proxy's mappings, so a new
// https host has to be added here to get both. The "x" entry ends with the main host's text but
// has no dot before it, which shows whether a host is matched by label or by bare suffix.
const std::vector<std::string> hosts = {
    main_host,  "www." + main_host,  "x" + main_host, staging_host, "preview." + staging_host,
    older_host, "www." + older_host, download_host,   elsewhere};

// Returns the first Cookie header of a raw request head, or nullopt when there is none. The search
// starts at the first CRLF, so the request line is never read as a header. For "GET /
// HTTP/1.1\r\nCookie: a=1\r\n\r\n" the first break is at 14, the next at 27, and the text between
// them is "Cookie: a=1".
std::optional<std::string> cookie_in_head(const std::string& head) {
  std::size_t line = head.find("\r\n");
  // The blank line that closes the head gives an empty text, after which line + 2 equals the size
  // and the loop ends. A last line without CRLF is still read, because substr cuts the oversized
  // count, and npos then stops the loop.
  while (line != std::string::npos && line + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", line + 2);
    const std::string text = head.substr(line + 2, end - line - 2);
    const auto colon = text.find(':');
    const std::string name = utils::ascii_lower(text.substr(0, colon));
    // Without a colon the name is the entire line, so the npos test keeps a line that reads just
    // "cookie" from being taken for the header.
    if (colon != std::string::npos && name == "cookie") {
      return text.substr(text.find_first_not_of(' ', colon + 1));
    }
    line = end;
  }
  return std::nullopt;
}

class CookiePolicyTest : public ::testing::Test {
 protected:
  // The empty 200 reply only gives the origin a handler to start with; exchange puts its own in
  // place before each request.
  CookiePolicyTest()
      : origin_(ca_.issue(hosts), [](const OriginRequest&) { return OriginReply::text(200, ""); }),
        proxy_(origin_.port()) {
    for (const std::string& host : hosts) proxy_.map(host + ":443", origin_.port());
  }

  // Trusts the test CA that issued the origin's certificate, which the https requests depend on.
  // Each call builds a new value, so a test can change its copy without touching another client's.
  HttpClientSettings settings() const {
    HttpClientSettings settings;
    settings.root_certificate =
        RootCertificate{*TransportCertificate::from_der(ca_.certificate_der()),
                        std::make_shared<const std::string>(ca_.certificate_pem())};
    settings.cookies_enabled = true;
    settings.suppress_request_events = true;
    return settings;
  }

  // The store travels in the context and not in the settings, so a test can give the two different
  // jars and see which one wins. A null store is a valid argument and leads to the process-wide
  // jar.
  HttpClient client(std::shared_ptr<PolicyCookieStore> store,
                    HttpClientSettings settings_used) const {
    ClientContext context;
    context.cookie_jar = std::move(store);
    auto built = build_transport_client(std::move(settings_used), context, RouteClass::Other,
                                        route::ViaProxy{proxy_.url(), std::nullopt});
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  HttpClient client(std::shared_ptr<PolicyCookieStore> store) const {
    return client(std::move(store), settings());
  }

  // Makes a new jar on each call, so cookies stored for one client or table row cannot show up in
  // another, as they would with the process-wide jar.
  static std::shared_ptr<PolicyCookieStore> fresh_store(
      std::vector<CookieHeaderValue> extras = {}) {
    return std::make_shared<PolicyCookieStore>(std::move(extras),
                                               std::make_shared<PolicyCookieJar>());
  }

  // One GET of `url` answered with `set_cookies`; the Cookie header the request carried.
  std::optional<std::string> exchange(const HttpClient& through, const std::string& url,
                                      std::vector<std::string> set_cookies = {}) {
    // The handler captures the values by copy because the origin keeps it after this statement.
    // Each value becomes a header of its own, so one refused cookie can be told apart from its
    // neighbours.
    origin_.set_handler([set_cookies](const OriginRequest&) {
      OriginReply reply = OriginReply::text(200, "ok");
      for (const std::string& value : set_cookies) reply.headers.emplace_back("set-cookie", value);
      return reply;
    });
    std::string plain = "HTTP/1.1 200 OK\r\n";
    for (const std::string& value : set_cookies) plain += "set-cookie: " + value + "\r\n";
    // An http URL gets its answer from the proxy, so the same Set-Cookie lines are repeated here
    // in raw form. The content length of 2 matches the body "ok" and must change with it.
    proxy_.set_plain_reply(plain + "content-length: 2\r\nconnection: close\r\n\r\nok");

    const bool https = url.starts_with("https:");
    // The recorded requests pile up over a test, so the count is taken first and must grow by
    // exactly one. A request that never arrived, or was sent twice, is then reported instead of an
    // older header being compared.
    const std::size_t before = https ? origin_.requests().size() : proxy_.plain_requests().size();
    const int status = loop_.run(
        [](std::shared_ptr<TransportClient> transport, std::string url) -> asio::awaitable<int> {
          auto response =
              co_await transport->execute(*TransportRequest::make("GET", *utils::url::parse(url)));
          // A transport error turns into -1, which the status check after the run reports together
          // with the URL.
          if (!response) co_return -1;
          // Reads the body until it ends or a read fails. The status comes from the response head
          // in both cases.
          for (;;) {
            auto frame = co_await response->body.next_frame();
            if (!frame || !*frame) break;
          }
          co_return response->status;
        }(through.as_plain()->transport, url));
    EXPECT_EQ(status, 200) << url;
    if (https) {
      const auto requests = origin_.requests();
      if (requests.size() != before + 1) {
        ADD_FAILURE() << url << " did not reach the origin once";
        return std::nullopt;
      }
      return requests.back().header("cookie");
    }
    const auto heads = proxy_.plain_requests();
    if (heads.size() != before + 1) {
      ADD_FAILURE() << url << " did not reach the proxy once";
      return std::nullopt;
    }
    return cookie_in_head(heads.back());
  }

  // The order of these members is needed: origin_ is built with a certificate from ca_, and proxy_
  // with the port of origin_. Members are initialized in declaration order, whatever the
  // constructor's list says.
  Loop loop_;
  test_support::TestCa ca_;
  HttpsOrigin origin_;
  ConnectProxy proxy_;
};

TEST_F(CookiePolicyTest, OnlyFirstPartyHttpsHostsSetCookies) {
  // The first seven rows use names of first-party hosts, yet two of them keep nothing. A subdomain
  // of the older host may not set a cookie even for its parent, and a cookie set over http is not
  // there when the same host is asked over https.
  const struct {
    std::string set_url;
    std::string set_cookie;
    std::string probe_url;
    std::optional<std::string> sent;
  } cases[] = {
      {"https://" + main_host + "/", "__cf_bm=a", "https://" + main_host + "/x", "__cf_bm=a"},
      {"https://www." + main_host + "/", "__cf_bm=a", "https://www." + main_host + "/",
       "__cf_bm=a"},
      {"https://" + staging_host + "/", "__cf_bm=a", "https://" + staging_host + "/", "__cf_bm=a"},
      {"https://preview." + staging_host + "/", "__cf_bm=a",
       "https://preview." + staging_host + "/", "__cf_bm=a"},
      {"https://" + older_host + "/", "__cf_bm=a", "https://" + older_host + "/", "__cf_bm=a"},
      {"https://www." + older_host + "/", "__cf_bm=a; Domain=" + older_host,
       "https://" + older_host + "/", std::nullopt},
      {"http://" + main_host + "/", "__cf_bm=a", "https://" + main_host + "/", std::nullopt},
      {"https://x" + main_host + "/", "__cf_bm=a", "https://x" + main_host + "/", std::nullopt},
      {"https://" + elsewhere + "/", "__cf_bm=a", "https://" + elsewhere + "/", std::nullopt},
  };
  // Each row has its own client and store. The first request must carry no cookie, since the jar
  // is still empty when it leaves; the second shows what the first reply left behind.
  for (const auto& c : cases) {
    const HttpClient through = client(fresh_store());
    EXPECT_EQ(exchange(through, c.set_url, {c.set_cookie}), std::nullopt) << c.set_url;
    EXPECT_EQ(exchange(through, c.probe_url), c.sent) << c.set_url << " then " << c.probe_url;
  }
}

TEST_F(CookiePolicyTest, CookiesNeverGoToAnotherHostOrOverHttp) {
  const HttpClient through = client(fresh_store());
  // The Domain attribute makes the cookie valid for the main host and its subdomains. Without it
  // the cookie would belong to the www host alone, and the first row below would find nothing.
  exchange(through, "https://www." + main_host + "/", {"__cf_bm=a; Domain=" + main_host});
  const struct {
    std::string url;
    std::optional<std::string> sent;
  } cases[] = {
      {"https://" + main_host + "/", "__cf_bm=a"},
      {"https://www." + main_host + "/deep/path", "__cf_bm=a"},
      {"http://" + main_host + "/", std::nullopt},
      {"http://www." + main_host + "/", std::nullopt},
      {"https://x" + main_host + "/", std::nullopt},
      {"https://" + staging_host + "/", std::nullopt},
      {"https://" + older_host + "/", std::nullopt},
      {"https://" + download_host + "/", std::nullopt},
      {"https://" + elsewhere + "/", std::nullopt},
  };
  // These replies set no cookies, so the jar stays as it was filled above and the rows do not
  // affect each other.
  for (const auto& c : cases) EXPECT_EQ(exchange(through, c.url), c.sent) << c.url;
}

TEST_F(CookiePolicyTest, OnlyAllowedNamesAreKept) {
  // Names are compared with their case, and "cf_chl_" works as a prefix that includes its last
  // underscore: "cf_chl_rc_i" is kept, "cf_chl" is not. The other allowed names must match in
  // full, so "cf_clearance_x" is refused.
  const struct {
    std::string name;
    bool kept;
  } cases[] = {
      {"__cf_bm", true},       {"__CF_BM", false},        {"__cflb", true},
      {"session", false},      {"cf_chl_rc_i", true},     {"cf_chl", false},
      {"cf_chl_", true},       {balancer, true},          {"_cfuvid", true},
      {"__cfruid", true},      {"__cfseq", true},         {"cf_use_ob", true},
      {"cf_ob_info", true},    {"cf_clearance", true},    {"__cfwaitingroom", true},
      {"Cf_clearance", false}, {"cf_clearance_x", false},
  };
  std::vector<std::string> values;
  std::string expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index makes each value unique, so the expected text also proves the order: it begins
    // "__cf_bm=v0; __cflb=v2; cf_chl_rc_i=v4", with the refused rows 1 and 3 left out.
    const std::string pair = cases[i].name + "=v" + std::to_string(i);
    values.push_back(pair);
    if (!cases[i].kept) continue;
    if (!expected.empty()) expected += "; ";
    expected += pair;
  }
  const HttpClient through = client(fresh_store());
  exchange(through, "https://" + main_host + "/", values);
  EXPECT_EQ(exchange(through, "https://" + main_host + "/"), expected);
}

TEST_F(CookiePolicyTest, InvalidValuesAreDropped) {
  // Each row uses a different cookie name, so a later row cannot overwrite an earlier one and hide
  // a wrong result. A bad byte in an attribute such as Path refuses the cookie just as one in the
  // value does.
  const struct {
    std::string set_cookie;
    std::optional<std::string> kept;
  } cases[] = {
      {"__cf_bm=ok", "__cf_bm=ok"},
      {"_cfuvid=a\x01z", std::nullopt},
      {"__cflb=x; Path=/\xc3\xa9", std::nullopt},
      {"__cfseq=a\x7f", std::nullopt},
      {"cf_clearance", std::nullopt},
      {"=cf_clearance", std::nullopt},
      {" \tcf_use_ob  = y ", "cf_use_ob=y"},
      {"cf_ob_info=z; Secure; HttpOnly; SameSite=Lax", "cf_ob_info=z"},
  };
  std::vector<std::string> values;
  std::string expected;
  for (const auto& c : cases) {
    values.push_back(c.set_cookie);
    if (!c.kept) continue;
    if (!expected.empty()) expected += "; ";
    expected += *c.kept;
  }
  // All rows go out in a single reply, so this also shows that a refused value does not take the
  // valid ones with it. The expected header is "__cf_bm=ok; cf_use_ob=y; cf_ob_info=z".
  const HttpClient through = client(fresh_store());
  exchange(through, "https://" + main_host + "/", values);
  EXPECT_EQ(exchange(through, "https://" + main_host + "/"), expected);
}

TEST_F(CookiePolicyTest, ExtraCookiesGoWithTheJarsToFirstPartyHttpsOnly) {
  const HttpClient through = client(fresh_store({{"ext=1", false}, {"token=s", true}}));
  // The rows share one client and their order counts. The first request leaves before its reply
  // stores "__cf_bm=j", so it carries the extras alone; the second has the jar's cookie in front.
  // The staging host gets the extras but not the main host's cookie.
  const struct {
    std::string url;
    std::vector<std::string> set_cookies;
    std::optional<std::string> sent;
  } cases[] = {
      {"https://" + main_host + "/", {"__cf_bm=j"}, "ext=1; token=s"},
      {"https://" + main_host + "/", {}, "__cf_bm=j; ext=1; token=s"},
      {"https://" + staging_host + "/", {}, "ext=1; token=s"},
      {"https://www." + older_host + "/", {}, std::nullopt},
      {"https://" + elsewhere + "/", {}, std::nullopt},
      {"http://" + main_host + "/", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(through, c.url, c.set_cookies), c.sent) << c.url;
}

// The store holds an extra that would normally go to this host, so the test would notice if it
// were merged into the caller's header or sent beside it.
TEST_F(CookiePolicyTest, ACookieHeaderOfTheCallerIsLeftAlone) {
  const HttpClient through = client(fresh_store({{"ext=1", false}}));
  origin_.set_handler([](const OriginRequest&) { return OriginReply::text(200, "ok"); });
  TransportRequest request =
      *TransportRequest::make("GET", *utils::url::parse("https://" + main_host + "/"));
  request.headers.append("cookie", "mine=1");
  const int status = loop_.run([](std::shared_ptr<TransportClient> transport,
                                  TransportRequest request) -> asio::awaitable<int> {
    auto response = co_await transport->execute(std::move(request));
    co_return response ? response->status : -1;
  }(through.as_plain()->transport, std::move(request)));
  EXPECT_EQ(status, 200);
  ASSERT_EQ(origin_.requests().size(), 1u);
  // Compares the list of all Cookie headers and not just one, because a second header would
  // otherwise go unseen.
  EXPECT_EQ(origin_.requests()[0].header_values("cookie"), std::vector<std::string>{"mine=1"});
}

TEST_F(CookiePolicyTest, TheStoreAClientIsBuiltWith) {
  const auto own = fresh_store();
  const auto from_context = fresh_store();
  auto with_own = [&] {
    HttpClientSettings s = settings();
    s.cookie_jar = own;
    return s;
  };
  // Returns the pointer held in the transport's configuration, so the checks below compare
  // identity: two different empty jars do not count as equal.
  auto store_of = [](const HttpClient& built) {
    return built.as_plain()->transport->config().cookie_store;
  };

  // A route client takes the context's store, and the process-wide one when the context has
  // none, whatever the settings carried.
  EXPECT_EQ(store_of(client(from_context, with_own())), from_context);
  EXPECT_EQ(store_of(client(nullptr, with_own())), shared_cookie_jar());
  // Turning cookies off wins over both the context's store and the one in the settings, and the
  // transport is left with no store at all.
  HttpClientSettings off = with_own();
  off.cookies_enabled = false;
  EXPECT_EQ(store_of(client(from_context, std::move(off))), nullptr);

  // This builder is given no context, so here the store in the settings does count. The
  // process-wide jar is the fallback, and null the result with cookies off.
  EXPECT_EQ(store_of(build_client_with_ca_fallback(with_own(), true)), own);
  HttpClientSettings without = settings();
  EXPECT_EQ(store_of(build_client_with_ca_fallback(without, true)), shared_cookie_jar());
  without.cookies_enabled = false;
  EXPECT_EQ(store_of(build_client_with_ca_fallback(without, true)), nullptr);
}

// The jar lives as long as the process, so what is stored here outlasts the test. The first check
// needs the jar to hold nothing yet for this host, so another test that writes to the shared jar
// should use a different one.
TEST_F(CookiePolicyTest, ClientsWithoutAStoreShareTheProcessWideJar) {
  const std::string host = "https://preview." + staging_host + "/";
  const HttpClient first = client(nullptr);
  const HttpClient second = client(nullptr);
  // With two separate transports, a cookie that passes from first to second can only have gone
  // through the jar.
  ASSERT_NE(first.as_plain()->transport, second.as_plain()->transport);
  EXPECT_EQ(exchange(second, host), std::nullopt);
  exchange(first, host, {"__cfruid=shared"});
  EXPECT_EQ(exchange(second, host), "__cfruid=shared");

  HttpClientSettings off = settings();
  off.cookies_enabled = false;
  const HttpClient without = client(nullptr, std::move(off));
  EXPECT_EQ(exchange(without, host), std::nullopt);
  // A client with cookies off must not write either. Had it stored this value, the second client
  // would send "other" in place of "shared".
  exchange(without, host, {"__cfruid=other"});
  EXPECT_EQ(exchange(second, host), "__cfruid=shared");
}

}  // namespace
}  // namespace http_client
