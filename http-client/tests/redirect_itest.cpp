// Redirects that the route-aware pool follows itself, against two local origins behind the
// local CONNECT proxy: the issuer host on one, the product's API host on the other.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http-client/client_builder.hpp"
#include "http-client/route_aware_client_pool.hpp"
#include "http-client/tests/loop.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/files.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::ConnectProxy;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::ScopedVariable;
using testing::Loop;

// The build supplies both names. The local proxy maps port 443 of each to an origin on this
// machine, and one certificate covers the two.
const std::string issuer = KIV_ISSUER_HOST;
const std::string audience = std::string("api-code") + KIV_AUDIENCE_SUFFIX;

// When error is set, status and body keep their defaults.
struct Fetched {
  int status = 0;
  std::string body;
  std::optional<HttpClientError> error;
};

// The location goes out exactly as given, so a test can send one that is not a valid URL. The body
// "moved" tells the redirect's own reply from an echo.
OriginReply redirect(int status, const std::string& location) {
  OriginReply reply = OriginReply::text(status, "moved");
  reply.headers.emplace_back("location", location);
  return reply;
}

// The method, target, content headers and body as the origin saw them.
OriginReply echo(const OriginRequest& request) {
  std::string text = request.method + " " + request.target;
  // A header is listed only if it was sent, so a plain "GET /to" also proves that the content
  // headers were dropped.
  for (const char* name : {"content-length", "content-type"}) {
    if (auto value = request.header(name)) text += std::string(" ") + name + "=" + *value;
  }
  if (!request.body.empty()) text += " body=" + request.body;
  return OriginReply::text(200, text);
}

class RedirectTest : public ::testing::Test {
 protected:
  // The initialisers follow the order of the members: the certificate needs the CA, both origins
  // need the certificate, and the proxy needs the first origin's port.
  RedirectTest()
      : certificate_(ca_.issue({issuer, audience})),
        first_(certificate_, echo),
        second_(certificate_, echo),
        proxy_(first_.port()) {
    proxy_.map(issuer + ":443", first_.port());
    proxy_.map(audience + ":443", second_.port());
    // With these unset, a proxy can come only from the settings written below or from a variable
    // that a test sets itself.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      clean_.push_back(std::make_unique<ScopedVariable>(name, nullptr));
    }
    // Every route through the proxy, from the user's proxy settings.
    const fs::path dir = profile_.path() / ".registry" / "HKEY_CURRENT_USER" / "Software" /
                         "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings";
    fs::create_directories(dir);
    test_support::write_file(dir / "AutoDetect", "REG_DWORD\n0\n");
    test_support::write_file(dir / "ProxyEnable", "REG_DWORD\n1\n");
    // No "https=" in front of the address, so the proxy holds for every scheme.
    test_support::write_file(dir / "ProxyServer", "REG_SZ\n" + proxy_.url());
  }

  // Without the test CA as root the origins' certificates would be refused. Each result shares
  // observed_, so a redirect followed by any pool built from it sets the same flag.
  HttpClientSettings settings(bool follow = true) const {
    HttpClientSettings settings;
    // The certificate is given both parsed and as PEM text; the two must come from the same CA.
    settings.root_certificate =
        RootCertificate{*TransportCertificate::from_der(ca_.certificate_der()),
                        std::make_shared<const std::string>(ca_.certificate_pem())};
    settings.suppress_request_events = true;
    settings.follow_redirects = follow;
    settings.redirect_observed = observed_;
    return settings;
  }
  // System routing makes the pool look up a proxy for each hop, and that alone is a reason for it
  // to follow redirects itself.
  static ClientContext routed(bool strip = true) {
    ClientContext context;
    context.system_proxy_routing = true;
    context.strip_sensitive_on_redirect = strip;
    return context;
  }
  // Each call builds a separate pool. A test that wants several requests to go through one keeps
  // the result.
  std::shared_ptr<RouteAwareClientPool> pool(ClientContext context = routed()) const {
    return RouteAwareClientPool::create(std::move(context), settings(), RouteClass::Other);
  }

  // The URL must parse and the method must be accepted, because both results are dereferenced.
  static RequestRecord request(const std::string& method, const std::string& url,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::optional<std::string> body = std::nullopt) {
    auto parsed = utils::url::parse(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    RequestRecord record{*TransportRequest::make(method, std::move(*parsed)), std::move(headers)};
    record.request.body = std::move(body);
    return record;
  }

  // Runs one request to its end on the loop and collects the whole body. A failure to execute is
  // returned in error, so tests can inspect its kind.
  Fetched fetch(const std::shared_ptr<RouteAwareClientPool>& pool, RequestRecord record) {
    // Pool and record are parameters, not captures: parameters are kept in the coroutine's frame,
    // while captures would live in a temporary closure that the coroutine only refers to.
    return loop_.run([](std::shared_ptr<RouteAwareClientPool> pool,
                        RequestRecord record) -> asio::awaitable<Fetched> {
      auto executing = RouteAwareClientPool::execute(std::move(pool), std::move(record));
      auto outcome = co_await std::move(executing);
      Fetched fetched;
      if (!outcome) {
        fetched.error = outcome.error();
        co_return fetched;
      }
      fetched.status = outcome->status();
      for (;;) {
        auto piece = co_await outcome->chunk();
        // The outer check catches a failed read and the inner one the end of the body, so the
        // append below runs only with data.
        if (!piece || !*piece) break;
        fetched.body += **piece;
      }
      co_return fetched;
    }(pool, std::move(record)));
  }

  // The origin redirects `from` (a path) as given and echoes everything else.
  void redirect_on(HttpsOrigin& origin, std::string from, int status, std::string location) {
    // Copies its values, as the handler outlives this call. The match is on the whole target, so a
    // query has to be part of `from`.
    origin.set_handler([=](const OriginRequest& request) {
      return request.target == from ? redirect(status, location) : echo(request);
    });
  }

  Loop loop_;
  test_support::TestCa ca_;
  test_support::IssuedCertificate certificate_;
  HttpsOrigin first_;   // the issuer host
  HttpsOrigin second_;  // the API host
  ConnectProxy proxy_;
  // Holds the proxy settings as files. Rewriting one during a test changes the answer for URLs
  // that are looked up afterwards.
  test_support::TempDir profile_;
  // Uses the path of profile_, which therefore has to be declared first.
  ScopedVariable user_profile_{"USERPROFILE", profile_.path().string()};
  std::vector<std::unique_ptr<ScopedVariable>> clean_;
  // Becomes true when the pool follows a redirect, and nothing here sets it back.
  std::shared_ptr<std::atomic<bool>> observed_ = std::make_shared<std::atomic<bool>>(false);
};

// 301 and 302 turn POST into GET but leave PUT and DELETE as they are; 307 and 308 keep method and
// body. 303 turns POST into GET and keeps HEAD, yet drops the body and the content headers in both
// cases.
TEST_F(RedirectTest, EachStatusWithItsMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    std::string seen;  // what the target saw
  };
  const Case cases[] = {
      {301, "POST", "GET /to"},
      {302, "POST", "GET /to"},
      {303, "POST", "GET /to"},
      {303, "HEAD", "HEAD /to"},
      {301, "PUT", "PUT /to content-length=4 content-type=text/plain body=data"},
      {302, "DELETE", "DELETE /to content-length=4 content-type=text/plain body=data"},
      {307, "POST", "POST /to content-length=4 content-type=text/plain body=data"},
      {308, "PUT", "PUT /to content-length=4 content-type=text/plain body=data"},
  };
  auto shared = pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    std::vector<std::string> seen;
    // The status is copied, while seen is shared with the test and read only after fetch() has
    // returned.
    first_.set_handler([&, status = c.status](const OriginRequest& request) {
      if (request.target == "/from") return redirect(status, "/to");
      // Recorded at the origin because a reply to HEAD has no body, so got.body could not show
      // that case.
      seen.push_back(echo(request).body);
      return echo(request);
    });
    const Fetched got = fetch(shared, request(c.method, "https://" + issuer + "/from",
                                              {{"content-type", "text/plain"}}, "data"));
    ASSERT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(got.status, 200);
    // Comparing the whole vector also demands that the target was asked exactly once.
    EXPECT_EQ(seen, std::vector<std::string>{c.seen});
  }
  EXPECT_TRUE(observed_->load());
}

// Locations are resolved against the URL that was redirected. From /a/x/y, "../b/c?q=1" leaves
// /a/x/ for /a/ and gives /a/b/c?q=1. A location that starts with "//" names a new host and keeps
// https.
TEST_F(RedirectTest, RelativeAndAbsoluteLocations) {
  struct Case {
    std::string location;
    HttpsOrigin* target;
    std::string seen;
  };
  const Case cases[] = {
      {"../b/c?q=1", &first_, "GET /a/b/c?q=1"},
      {"https://" + issuer + "/abs", &first_, "GET /abs"},
      {"https://" + audience + "/other", &second_, "GET /other"},
      {"//" + audience + "/net", &second_, "GET /net"},
  };
  auto shared = pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    redirect_on(first_, "/a/x/y", 302, c.location);
    const std::size_t before = c.target->requests().size();
    const Fetched got = fetch(shared, request("GET", "https://" + issuer + "/a/x/y"));
    ASSERT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(got.body, c.seen);
    // On the issuer's origin both the redirected request and its follow-up arrive, so the count
    // grows by 2; the other origin sees the follow-up alone, so by 1.
    EXPECT_EQ(c.target->requests().size(), before + (c.target == &first_ ? 2u : 1u));
  }
}

// A location with bytes outside ASCII or with a control character is neither followed nor an
// error. The caller gets the redirect response with its status and body.
TEST_F(RedirectTest, UnusableLocationReturnsTheRedirectItself) {
  const std::string locations[] = {"/caf\xC3\xA9", "/tab\x7F"};
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    redirect_on(first_, "/from", 302, location);
    const std::size_t before = first_.requests().size();
    const Fetched got = fetch(pool(), request("GET", "https://" + issuer + "/from"));
    ASSERT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(got.status, 302);
    EXPECT_EQ(got.body, "moved");
    // One request per fetch: no cleaned-up form of the location was tried.
    EXPECT_EQ(first_.requests().size(), before + 1);
  }
  // Without a location header too.
  first_.set_handler([](const OriginRequest&) { return OriginReply::text(301, "gone"); });
  const Fetched got = fetch(pool(), request("GET", "https://" + issuer + "/from"));
  ASSERT_FALSE(got.error) << got.error->display();
  EXPECT_EQ(got.status, 301);
}

TEST_F(RedirectTest, CrossOriginHopDropsCredentialsAndSensitiveHeaders) {
  struct Case {
    std::string location;
    bool strip_flag;
    HttpsOrigin* target;
    // In the order of `all`, because the check below collects the names in that order.
    std::vector<std::string> kept;  // of the caller's and default headers
    std::string referer;
  };
  // A proxy credential goes along while the route stays the same.
  const std::vector<std::string> all = {"authorization", "cookie", "proxy-authorization",
                                        "x-api-key", "x-plain"};
  const Case cases[] = {
      {"https://" + audience + "/next", true, &second_, {"x-plain"}, "https://" + issuer + "/"},
      {"https://" + audience + "/next",
       false,
       &second_,
       {"x-api-key", "x-plain"},
       "https://" + issuer + "/"},
      {"/next", true, &first_, all, "https://" + issuer + "/from?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location + (c.strip_flag ? " stripping" : ""));
    redirect_on(first_, "/from?q=1", 302, c.location);
    HttpClientSettings with_key = settings();
    HeaderMap defaults;
    // Comes from the pool's defaults rather than from the caller, so the test also shows that a
    // stripped default is not added again on the next hop.
    defaults.append("x-api-key", "secret", true);
    with_key.default_headers = defaults;
    auto shared =
        RouteAwareClientPool::create(routed(c.strip_flag), std::move(with_key), RouteClass::Other);
    const Fetched got = fetch(shared, request("GET", "https://" + issuer + "/from?q=1#frag",
                                              {{"authorization", "Bearer t"},
                                               {"cookie", "a=b"},
                                               {"proxy-authorization", "Basic eDp5"},
                                               {"x-plain", "1"}}));
    ASSERT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(got.status, 200);
    // In the row that stays on the issuer this origin has seen both hops, and the last request is
    // the redirected one.
    const OriginRequest last = c.target->requests().back();
    EXPECT_EQ(last.target, "/next");
    std::vector<std::string> kept;
    for (const std::string& name : all) {
      if (last.header(name)) kept.push_back(name);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(last.header("referer"), std::optional(c.referer));
  }
}

// Within one origin a hop changes its route only when the user's proxy settings change in
// between: the origin changes them as it answers the first hop. A proxy credential belongs to
// the route it was set for, so it stays while the route does and goes when it changes, though
// the redirect never leaves the origin.
TEST_F(RedirectTest, ProxyCredentialGoesWhenTheNextHopTakesAnotherRoute) {
  // A second way to the same origin, so that the two rows differ in the route and in nothing else.
  ConnectProxy other(first_.port());
  other.map(issuer + ":443", first_.port());
  const fs::path server = profile_.path() / ".registry" / "HKEY_CURRENT_USER" / "Software" /
                          "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings" /
                          "ProxyServer";
  struct Case {
    const char* name;
    const ConnectProxy* next_proxy;
    bool credential_kept;
  };
  const Case cases[] = {
      {"same route", &proxy_, true},
      {"another proxy", &other, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the first proxy back, whatever the row before left in the file.
    test_support::write_file(server, "REG_SZ\n" + proxy_.url());
    // Paths of their own: each URL is looked up anew, never answered from the cache.
    const std::string from = "/route-change-" + std::to_string(index) + "-from";
    // The increment waits for this second path, so the two paths of a row share a number, such as
    // /route-change-0-from and /route-change-0-next.
    const std::string next = "/route-change-" + std::to_string(index++) + "-next";
    first_.set_handler([&, from, next](const OriginRequest& request) {
      if (request.target != from) return echo(request);
      // Written before the redirect is returned, so the new setting is in place when the pool
      // looks up the next URL.
      test_support::write_file(server, "REG_SZ\n" + c.next_proxy->url());
      return redirect(302, next);
    });
    // The proxies count over the whole test, so each row works with differences.
    const std::size_t first_connects = proxy_.connects();
    const std::size_t other_connects = other.connects();
    const Fetched got =
        fetch(pool(), request("GET", "https://" + issuer + from,
                              {{"proxy-authorization", "Basic eDp5"}, {"x-plain", "1"}}));
    ASSERT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(got.status, 200);
    const OriginRequest last = first_.requests().back();
    EXPECT_EQ(last.target, next);
    EXPECT_EQ(last.header("proxy-authorization").has_value(), c.credential_kept);
    EXPECT_EQ(last.header("x-plain"), std::optional<std::string>("1"));
    // The second hop went where the settings said.
    EXPECT_EQ(other.connects() - other_connects, c.credential_kept ? 0u : 1u);
    // Only a lower bound: the first hop must have used this proxy, but whether a second hop on the
    // same route opens another connection is left open.
    EXPECT_GE(proxy_.connects() - first_connects, 1u);
  }
}

// Each hop's destination is checked before anything is sent to it. A refusal ends the request with
// a policy error; the caller does not get the 307 response.
TEST_F(RedirectTest, RedirectToARefusedHostSendsNothingThere) {
  struct Case {
    std::string name;
    std::string location;
    ClientContext context;
  };
  ClientContext narrowed = routed();
  // Allows the issuer alone, so the first hop passes and the API host is refused although the
  // product's rule would accept it.
  narrowed.policy.policy_state =
      std::make_shared<NetworkPolicyState>(PolicyMode::AllowList, std::set<std::string>{issuer}, 1);
  const Case cases[] = {
      {"a host the policy state leaves out", "https://" + audience + "/next", narrowed},
      {"a host outside the product's rule", "https://elsewhere.example/next", routed()},
      {"a port other than 443", "https://" + audience + ":8443/next", routed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redirect_on(first_, "/from", 307, c.location);
    const std::size_t connects = proxy_.connects();
    const Fetched got = fetch(pool(c.context), request("GET", "https://" + issuer + "/from"));
    ASSERT_TRUE(got.error.has_value());
    const auto* policy = got.error->get<HttpClientError::Policy>();
    ASSERT_NE(policy, nullptr) << got.error->debug();
    EXPECT_EQ(policy->error, NetworkPolicyError::Destination);
    EXPECT_EQ(proxy_.connects(), connects + 1);  // the redirecting origin only
  }
  // Holds over all rows: the API host's origin never got a connection.
  EXPECT_EQ(second_.connections(), 0u);
  // The proxy was not even asked to connect to a refused host or port.
  for (const std::string& target : proxy_.connect_targets()) EXPECT_EQ(target, issuer + ":443");
}

// The limit counts redirects, not requests. With chain(10), hops 1 to 9 lead to the next one and
// hop 10 leads to /done: ten redirects and eleven requests, which succeeds. With chain(11) one
// redirect more is needed, and that one is refused.
TEST_F(RedirectTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  // /hop/N redirects to /hop/N+1 until `last`.
  const auto chain = [this](int last, std::string final_location) {
    first_.set_handler([=](const OriginRequest& request) {
      const std::string prefix = "/hop/";
      // Targets outside the chain are echoed, which is how /done gives the final answer.
      if (request.target.rfind(prefix, 0) != 0) return echo(request);
      const int n = std::stoi(request.target.substr(prefix.size()));
      if (n < last) return redirect(302, prefix + std::to_string(n + 1));
      return redirect(302, final_location);
    });
  };
  const std::string start = "https://" + issuer + "/hop/1";

  chain(10, "/done");  // ten redirects, then the answer
  Fetched got = fetch(pool(), request("GET", start));
  ASSERT_FALSE(got.error) << got.error->display();
  EXPECT_EQ(got.body, "GET /done");

  chain(11, "/done");
  const std::size_t before = first_.requests().size();
  got = fetch(pool(), request("GET", start));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_NE(got.error->get<HttpClientError::TooManyRedirects>(), nullptr) << got.error->debug();
  EXPECT_EQ(got.error->display(), "too many redirects");
  // The requests are /hop/1 to /hop/11. The reply to the last is the redirect too many, so /done
  // is not asked for.
  EXPECT_EQ(first_.requests().size() - before, 11u);

  // The scheme is tested before the count: an eleventh redirect to another scheme fails on
  // its scheme.
  for (const std::string scheme : {"data", "ftp"}) {
    SCOPED_TRACE(scheme);
    // One location has no host at all and the other names an allowed host, yet both must fail on
    // the scheme.
    chain(11, scheme == "data" ? "data:text/plain,x" : "ftp://" + issuer + "/f");
    got = fetch(pool(), request("GET", start));
    ASSERT_TRUE(got.error.has_value());
    const auto* unsupported = got.error->get<HttpClientError::UnsupportedRedirectScheme>();
    ASSERT_NE(unsupported, nullptr) << got.error->debug();
    EXPECT_EQ(unsupported->scheme, scheme);
  }
}

// The pool follows a redirect itself only if follow_redirects is on and the context has something
// to settle per hop, such as a policy state or stripping. Otherwise the 302 goes back to the
// caller.
TEST_F(RedirectTest, PoolFollowsOnlyWhenAskedAndSomethingIsDecidedPerHop) {
  redirect_on(first_, "/from", 302, "/to");
  struct Case {
    std::string name;
    bool follow;
    ClientContext context;
    bool followed;
  };
  ClientContext nothing_per_hop;  // no routing, no policy state, no stripping
  ClientContext stripping;
  stripping.strip_sensitive_on_redirect = true;
  ClientContext with_policy;
  // The issuer is on the list, so both hops are allowed and the mere presence of a policy state is
  // what makes the pool follow.
  with_policy.policy.policy_state =
      std::make_shared<NetworkPolicyState>(PolicyMode::AllowList, std::set<std::string>{issuer}, 1);
  const Case cases[] = {
      {"follow_redirects off", false, routed(), false},
      {"no reason to decide per hop", true, nothing_per_hop, false},
      {"sensitive headers to strip", true, stripping, true},
      {"a policy state", true, with_policy, true},
  };
  // Three of the rows have no system routing and ignore the stored settings, so they need this
  // variable to reach the proxy.
  ScopedVariable https("HTTPS_PROXY", proxy_.url());  // the transport's own proxy handling
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings with = settings(c.follow);
    // A new flag for each row, since one that was set earlier would stay true and hide a redirect
    // that was not followed.
    const auto observed = std::make_shared<std::atomic<bool>>(false);
    with.redirect_observed = observed;
    auto shared = RouteAwareClientPool::create(c.context, std::move(with), RouteClass::Other);
    const std::size_t before = first_.requests().size();
    const Fetched got = fetch(shared, request("GET", "https://" + issuer + "/from"));
    ASSERT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(got.status, c.followed ? 200 : 302);
    // The origin's count confirms the status: two requests when the pool followed, one when it
    // handed the redirect back.
    EXPECT_EQ(first_.requests().size(), before + (c.followed ? 2 : 1));
    EXPECT_EQ(observed->load(), c.followed);
  }
}

}  // namespace
}  // namespace http_client
