// The route-aware pool against the local origin and CONNECT proxy: routes from the system
// proxy settings (the registry stand-in) and the environment, one client per route, the
// policy before any connection, the grant and the deadline.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http-client/client_builder.hpp"
#include "http-client/outbound_proxy.hpp"
#include "http-client/request_builder.hpp"
#include "http-client/route_aware_client_pool.hpp"
#include "http-client/tests/loop.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/files.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "utils/events.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test_support::ConnectProxy;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::ScopedVariable;
using testing::Loop;

// The order of these two constants matters: the second is built from the first during static
// initialisation, which follows the order of definition within a file.
const std::string download_host = KIV_DOWNLOAD_HOST;
const std::string manifest_url = "https://" + download_host + "/kiv-code/latest.json";

using Outcome = std::expected<HttpResponse, HttpClientError>;

// Status and body of a response, or the error's class and text.
struct Fetched {
  // Stays 0 when the request failed before a response came. If the body breaks off, status, error
  // and the part already read are all set.
  int status = 0;
  std::string body;
  std::optional<HttpClientError> error;
};

// The outcome is taken by value, so the coroutine owns the response while it is suspended between
// chunks.
asio::awaitable<Fetched> read_all(Outcome outcome) {
  Fetched fetched;
  if (!outcome) {
    fetched.error = outcome.error();
    co_return fetched;
  }
  fetched.status = outcome->status();
  for (;;) {
    // A chunk has three results: an error, an empty optional for the end of the body, or a piece
    // of it. Hence the two checks and the double dereference.
    auto piece = co_await outcome->chunk();
    if (!piece) {
      fetched.error = piece.error();
      break;
    }
    if (!*piece) break;
    fetched.body += **piece;
  }
  co_return fetched;
}

// Both the parsed URL and the made request are dereferenced here, so pass only URLs that parse and
// that TransportRequest accepts. Without a timeout the request carries no limit of its own.
RequestRecord get(const std::string& url,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto parsed = utils::url::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  RequestRecord record{*TransportRequest::make("GET", std::move(*parsed)), std::move(headers)};
  record.request.timeout = timeout;
  return record;
}

// Sets up the whole path a request takes: a pool, a CONNECT proxy and behind it an HTTPS origin.
// Tests choose the route through the stored system settings or the proxy variables, then count
// connections at the proxy and the origin to see which way the request went.
class RoutePoolTest : public ::testing::Test {
 protected:
  RoutePoolTest()
      : origin_(ca_,
                [](const OriginRequest& request) {
                  // The reply repeats method and target, so a body such as "GET
                  // /kiv-code/latest.json" proves that the request came through unchanged.
                  return OriginReply::text(200, request.method + " " + request.target);
                }),
        proxy_(origin_.port()) {
    // Proxy variables of the machine that runs the tests would change the routes. Both spellings
    // are cleared, and the guards stay in clean_ for the life of the fixture; a test then sets
    // only what it needs.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      clean_.push_back(std::make_unique<ScopedVariable>(name, nullptr));
    }
  }

  // A value of the user's proxy settings in the registry stand-in.
  void store(const std::string& name, const std::string& content) {
    // Each key is a directory and each value a file in it, with the type on the first line and the
    // data after it.
    const fs::path dir = profile_.path() / ".registry" / "HKEY_CURRENT_USER" / "Software" /
                         "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings";
    fs::create_directories(dir);
    test_support::write_file(dir / name, content);
  }
  // Automatic detection is turned off so that the static proxy is the answer. The server may be
  // given as host:port or as a full URL; the tests use both.
  void system_proxy(const std::string& server) {
    store("AutoDetect", "REG_DWORD\n0\n");
    store("ProxyEnable", "REG_DWORD\n1\n");
    store("ProxyServer", "REG_SZ\n" + server);
  }
  // This is a lookup that succeeds and says "direct". A fresh profile is another case: there the
  // lookup fails and the environment gets its turn.
  void system_direct() { store("AutoDetect", "REG_DWORD\n0\n"); }

  // Trusts only the test CA, as the settings' own root.
  HttpClientSettings settings() const {
    HttpClientSettings settings;
    settings.root_certificate =
        RootCertificate{*TransportCertificate::from_der(ca_.certificate_der()),
                        std::make_shared<const std::string>(ca_.certificate_pem())};
    // Request events are off by default, and the test about events turns them on for itself.
    settings.suppress_request_events = true;
    return settings;
  }

  std::shared_ptr<RouteAwareClientPool> pool(ClientContext context = routed()) const {
    return RouteAwareClientPool::create(std::move(context), settings(), RouteClass::Other);
  }
  // Routing through the system proxy has to be on here, or the stored settings would have no part
  // in the choice of route.
  static ClientContext routed() {
    ClientContext context;
    context.system_proxy_routing = true;
    context.strip_sensitive_on_redirect = true;
    return context;
  }

  Fetched fetch(const std::shared_ptr<RouteAwareClientPool>& pool, RequestRecord record) {
    // Pool and record are parameters and not captures. Parameters are copied into the coroutine
    // frame and live as long as it does, while captures belong to the lambda object.
    return loop_.run([](std::shared_ptr<RouteAwareClientPool> pool,
                        RequestRecord record) -> asio::awaitable<Fetched> {
      auto executing = RouteAwareClientPool::execute(std::move(pool), std::move(record));
      auto outcome = co_await std::move(executing);
      auto reading = read_all(std::move(outcome));
      auto fetched = co_await std::move(reading);
      co_return fetched;
    }(pool, std::move(record)));
  }

  // Members are constructed in this order, and later ones use earlier ones: the origin needs the
  // CA, the proxy needs the origin's port, and the variable needs the path of the profile
  // directory. Keep the order when adding members.
  Loop loop_;
  test_support::TestCa ca_;
  HttpsOrigin origin_;
  ConnectProxy proxy_;
  test_support::TempDir profile_;
  // Points the profile at the temporary directory, where store() writes its .registry tree, so the
  // settings of the real user are left out of the test.
  ScopedVariable user_profile_{"USERPROFILE", profile_.path().string()};
  std::vector<std::unique_ptr<ScopedVariable>> clean_;
};

TEST_F(RoutePoolTest, SystemProxyWinsOverTheEnvironment) {
  // A second proxy in front of the same origin. Either route would fetch the document, so only the
  // connection counts tell which one was taken.
  ConnectProxy other(origin_.port());
  system_proxy("127.0.0.1:" + std::to_string(proxy_.port()));
  ScopedVariable https("HTTPS_PROXY", other.url());
  const Fetched got = fetch(pool(), get(manifest_url));
  ASSERT_FALSE(got.error) << got.error->display();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /kiv-code/latest.json");
  // The CONNECT line names the port although the URL does not: 443 is filled in from the https
  // scheme.
  EXPECT_EQ(proxy_.connect_targets(), std::vector<std::string>{download_host + ":443"});
  EXPECT_EQ(other.connects(), 0u);
}

TEST_F(RoutePoolTest, SystemAnswerDirectIgnoresTheEnvironment) {
  system_direct();
  ScopedVariable https("HTTPS_PROXY", proxy_.url());
  const Fetched got = fetch(pool(), get(manifest_url));
  // Direct to a host that only the proxy knows.
  ASSERT_TRUE(got.error.has_value());
  // The request failed in the transport, after the policy and the choice of route had let it pass.
  EXPECT_NE(got.error->get<HttpClientError::Request>(), nullptr) << got.error->debug();
  EXPECT_EQ(proxy_.connects(), 0u);
}

TEST_F(RoutePoolTest, FailedSystemLookupFallsBackToTheProxyVariables) {
  // A fresh profile: automatic detection fails and nothing static is set.
  struct Case {
    const char* name;
    const char* value;
    bool through_proxy;
  };
  // The table keeps bare pointers into these two strings, so both must outlive it. The second has
  // no scheme, which shows that a plain host:port is accepted as well.
  const std::string url = proxy_.url();
  const std::string bare = "127.0.0.1:" + std::to_string(proxy_.port());
  const Case cases[] = {
      {"HTTPS_PROXY", url.c_str(), true}, {"https_proxy", url.c_str(), true},
      {"ALL_PROXY", bare.c_str(), true},  {"all_proxy", url.c_str(), true},
      {"HTTP_PROXY", url.c_str(), false},  // not for an https target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable variable(c.name, c.value);
    // The proxy counts over all rows, so each row looks at the difference. Every row also makes a
    // new pool; a shared one could reuse an open tunnel, and the difference would then be 0.
    const std::size_t before = proxy_.connects();
    const Fetched got = fetch(pool(), get(manifest_url));
    EXPECT_EQ(proxy_.connects() - before, c.through_proxy ? 1u : 0u);
    EXPECT_EQ(got.error.has_value(), !c.through_proxy);
    if (c.through_proxy && !got.error) {
      EXPECT_EQ(got.status, 200);
    }
  }
}

TEST_F(RoutePoolTest, NoProxyBypassesTheEnvironmentProxy) {
  ScopedVariable https("HTTPS_PROXY", proxy_.url());
  // The matching host is the second entry, so the list must be split at the comma. The request
  // then goes direct, to a host known only behind the proxy, and that is why an error is the
  // expected result.
  ScopedVariable bypass("NO_PROXY", "other.example," + download_host);
  const Fetched got = fetch(pool(), get(manifest_url));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(proxy_.connects(), 0u);
}

TEST_F(RoutePoolTest, UnusableProxyIsAProxyConfigFailureBeforeAnyConnection) {
  // A proxy address with a port but no host. It is found unusable when the client for the route is
  // built, so the cache stays empty and the proxy sees nothing.
  ScopedVariable https("HTTPS_PROXY", ":3128");
  auto shared = pool();
  const Fetched got = fetch(shared, get(manifest_url));
  ASSERT_TRUE(got.error.has_value());
  const auto* route = got.error->get<HttpClientError::Route>();
  ASSERT_NE(route, nullptr) << got.error->debug();
  // Two layers are checked: the route error holds the exact cause, while the failure class is the
  // coarse answer for callers.
  EXPECT_TRUE(std::holds_alternative<RouteClientSetupError::Build>(route->error.value()));
  EXPECT_EQ(classify_http_failure(*got.error), HttpFailureClass::ProxyConfig);
  EXPECT_EQ(shared->cache()->size(), 0u);
  EXPECT_EQ(proxy_.connects(), 0u);
}

TEST_F(RoutePoolTest, RequestsOfOnePoolShareOneClientAndItsConnection) {
  system_proxy(proxy_.url());
  auto shared = pool();
  // The requests run one after another, and each body is read to its end before the next starts,
  // so a free connection is there to reuse. Three requests thus leave one client, one tunnel and
  // one origin connection.
  for (int i = 0; i < 3; ++i) {
    const Fetched got = fetch(shared, get(manifest_url));
    ASSERT_FALSE(got.error) << got.error->display();
  }
  EXPECT_EQ(shared->cache()->size(), 1u);
  EXPECT_EQ(proxy_.connects(), 1u);
  EXPECT_EQ(origin_.connections(), 1u);
}

// Both requests find an empty cache, yet only one client may remain. The number of connections is
// not checked, since two requests under way at once may need one each.
TEST_F(RoutePoolTest, TwoFirstRequestsThatRaceBothArriveOnOneRoute) {
  system_proxy(proxy_.url());
  auto shared = pool();
  const auto both = loop_.run([](std::shared_ptr<RouteAwareClientPool> pool)
                                  -> asio::awaitable<std::pair<Fetched, Fetched>> {
    auto one = RouteAwareClientPool::execute(pool, get(manifest_url));
    auto two = RouteAwareClientPool::execute(pool, get(manifest_url));
    // The operator runs both requests together and resumes when both are done, giving their
    // outcomes in the order written.
    auto [first, second] = co_await (std::move(one) && std::move(two));
    auto reading_a = read_all(std::move(first));
    auto a = co_await std::move(reading_a);
    auto reading_b = read_all(std::move(second));
    auto b = co_await std::move(reading_b);
    co_return std::pair<Fetched, Fetched>(std::move(a), std::move(b));
  }(shared));
  ASSERT_FALSE(both.first.error) << both.first.error->display();
  ASSERT_FALSE(both.second.error) << both.second.error->display();
  EXPECT_EQ(both.first.body, "GET /kiv-code/latest.json");
  EXPECT_EQ(both.second.body, "GET /kiv-code/latest.json");
  EXPECT_EQ(shared->cache()->size(), 1u);
}

TEST_F(RoutePoolTest, DefaultHeadersFillOnlyNamesTheCallerLeftOut) {
  system_proxy(proxy_.url());
  HttpClientSettings with_defaults = settings();
  HeaderMap defaults;
  defaults.append("x-default", "a");
  defaults.append("x-default", "b");
  defaults.append("x-both", "default");
  with_defaults.default_headers = defaults;
  auto shared = RouteAwareClientPool::create(routed(), std::move(with_defaults), RouteClass::Api);
  // The pool takes the default headers out of the settings and holds them itself, where
  // default_headers() gives them back.
  EXPECT_FALSE(shared->settings().default_headers.has_value());

  const Fetched got = fetch(
      shared, get(manifest_url, {{"x-both", "caller"}, {"proxy-authorization", "Basic eDp5"}}));
  ASSERT_FALSE(got.error) << got.error->display();
  const auto requests = origin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A default name with two values is sent with both, in order. For x-both the caller's value
  // stands alone: defaults are filled in by whole name and not merged with values already there.
  EXPECT_EQ(requests[0].header_values("x-default"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(requests[0].header_values("x-both"), std::vector<std::string>{"caller"});
}

TEST_F(RoutePoolTest, PolicyRefusalsOpenNoConnection) {
  system_proxy(proxy_.url());
  struct Case {
    std::string url;
    NetworkPolicyError code;
  };
  // Each row changes the allowed manifest URL in a single part: query, fragment, port, scheme,
  // user, path or host. The policy thus compares the whole URL, and a known host alone does not
  // pass.
  const Case cases[] = {
      {manifest_url + "?x=1", NetworkPolicyError::Destination},
      {manifest_url + "#top", NetworkPolicyError::Destination},
      {"https://" + download_host + ":8443/kiv-code/latest.json", NetworkPolicyError::Destination},
      {"http://" + download_host + "/kiv-code/latest.json", NetworkPolicyError::Destination},
      {"https://user@" + download_host + "/kiv-code/latest.json", NetworkPolicyError::Destination},
      {"https://" + download_host + "/kiv-code/other.json", NetworkPolicyError::Destination},
      {"https://unknown.example/kiv-code/latest.json", NetworkPolicyError::Destination},
  };
  // One pool serves all rows, so the zero counts after the loop hold for every refusal together.
  auto shared = pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Fetched got = fetch(shared, get(c.url));
    ASSERT_TRUE(got.error.has_value());
    const auto* policy = got.error->get<HttpClientError::Policy>();
    ASSERT_NE(policy, nullptr) << got.error->debug();
    EXPECT_EQ(policy->error, c.code);
  }
  EXPECT_EQ(shared->cache()->size(), 0u);
  EXPECT_EQ(proxy_.connects(), 0u);
  EXPECT_EQ(origin_.connections(), 0u);
}

TEST_F(RoutePoolTest, RevokedGrantEndsAPendingRequest) {
  system_proxy(proxy_.url());
  origin_.set_handler([](const OriginRequest&) {
    OriginReply reply = OriginReply::text(200, "late");
    // The origin holds its reply back for an hour, so the request can end early only through the
    // revocation.
    reply.stall_head = 1h;
    return reply;
  });
  ClientContext context = routed();
  // The allow list names the download host, so the request is admitted at first and can lose its
  // grant later. The test keeps its own pointer to this state in order to revoke through it.
  auto state = std::make_shared<NetworkPolicyState>(PolicyMode::AllowList,
                                                    std::set<std::string>{download_host}, 1);
  context.policy.policy_state = state;
  auto shared = pool(std::move(context));

  const auto started = std::chrono::steady_clock::now();
  const Fetched got =
      loop_.run([](std::shared_ptr<RouteAwareClientPool> pool,
                   std::shared_ptr<NetworkPolicyState> state) -> asio::awaitable<Fetched> {
        auto revoke = [](std::shared_ptr<NetworkPolicyState> state) -> asio::awaitable<void> {
          // The pause lets the request get as far as the proxy before the grant goes. The single
          // connection counted at the end confirms that it was under way and not refused at the
          // start.
          co_await testing::sleep_for(300ms);
          state->revoke_grants();
        };
        auto executing = RouteAwareClientPool::execute(std::move(pool), get(manifest_url));
        auto revoking = revoke(state);
        // Waits for both branches. The revoking one returns nothing, so the result is just the
        // outcome of the request.
        auto outcome = co_await (std::move(executing) && std::move(revoking));
        auto reading = read_all(std::move(outcome));
        auto fetched = co_await std::move(reading);
        co_return fetched;
      }(shared, state));
  ASSERT_TRUE(got.error.has_value());
  const auto* policy = got.error->get<HttpClientError::Policy>();
  ASSERT_NE(policy, nullptr) << got.error->debug();
  EXPECT_EQ(policy->error, NetworkPolicyError::Revoked);
  // Wide enough for a slow machine, and still far below the hour the origin would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(proxy_.connects(), 1u);
}

TEST_F(RoutePoolTest, RequestTimeLimitIsATimeout) {
  system_proxy(proxy_.url());
  origin_.set_handler([](const OriginRequest&) {
    OriginReply reply = OriginReply::text(200, "late");
    // With the reply held back for an hour, the request's own limit of 400 ms is what ends it.
    reply.stall_head = 1h;
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  const Fetched got = fetch(pool(), get(manifest_url, {}, 400ms));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(classify_http_failure(*got.error), HttpFailureClass::Timeout) << got.error->debug();
  // The lower bound rules out a failure that came early for another reason, and the upper one
  // rules out waiting for the reply.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 10s);
}

// The time limit of a request covers the route lookup too, and not only the sending.
TEST_F(RoutePoolTest, DeadlineThatPassesWhileTheRouteIsLookedUpSendsNothing) {
  system_proxy(proxy_.url());
  const Fetched got =
      loop_.run([](std::shared_ptr<RouteAwareClientPool> pool) -> asio::awaitable<Fetched> {
        // Another lookup holds the lock, so this request's route is not known in time.
        auto holding = system_proxy_lookup_lock()->acquire();
        // The permit is kept until the outcome is known, well past the limit of 300 ms. Released
        // sooner, it would let the lookup finish in time and the request go out.
        auto permit = co_await std::move(holding);
        auto executing =
            RouteAwareClientPool::execute(std::move(pool), get(manifest_url, {}, 300ms));
        auto outcome = co_await std::move(executing);
        permit.reset();
        auto reading = read_all(std::move(outcome));
        auto fetched = co_await std::move(reading);
        co_return fetched;
      }(pool()));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_NE(got.error->get<HttpClientError::Timeout>(), nullptr) << got.error->debug();
  EXPECT_EQ(proxy_.connects(), 0u);
  EXPECT_EQ(origin_.connections(), 0u);
}

TEST_F(RoutePoolTest, RefusedTunnelKeepsTheFirstFailure) {
  system_proxy(proxy_.url());
  // The proxy answers but opens no tunnel. The error is an ordinary request error, and its class
  // still tells the caller that the proxy wants credentials.
  proxy_.set_answer(ConnectProxy::Answer::ProxyAuthRequired);
  const Fetched got = fetch(pool(), get(manifest_url));
  ASSERT_TRUE(got.error.has_value());
  ASSERT_NE(got.error->get<HttpClientError::Request>(), nullptr) << got.error->debug();
  EXPECT_EQ(classify_http_failure(*got.error), HttpFailureClass::ProxyAuthRequired);
  // The send's CONNECT, then the authenticated tunnel's, refused as well.
  EXPECT_EQ(proxy_.connects(), 2u);
}

// --- The route-aware client handle

class RouteAwareClientTest : public RoutePoolTest {
 protected:
  // For settings that build, since the result is dereferenced. The routed context is what makes
  // the client route-aware, with a pool inside in place of a single transport.
  HttpClient client(HttpClientSettings settings) {
    auto built = build_http_client(settings, routed(), RouteClass::Other);
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  // Sending uses the builder up, so it is taken by value and moved along; a caller that holds one
  // has to move it in.
  Fetched send(HttpRequestBuilder builder) {
    return loop_.run([](HttpRequestBuilder builder) -> asio::awaitable<Fetched> {
      auto sending = std::move(builder).send();
      auto outcome = co_await std::move(sending);
      auto reading = read_all(std::move(outcome));
      auto fetched = co_await std::move(reading);
      co_return fetched;
    }(std::move(builder)));
  }
  // Null for a plain client, which has no pool.
  static std::shared_ptr<RouteAwareClientPool> pool_of(const HttpClient& client) {
    return client.as_route_aware() ? client.as_route_aware()->pool : nullptr;
  }
};

TEST_F(RouteAwareClientTest, ClonesShareOnePoolThatSendsEveryRequest) {
  system_proxy(proxy_.url());
  HttpClientSettings with_defaults = settings();
  HeaderMap defaults;
  defaults.append("x-default", "d");
  with_defaults.default_headers = defaults;
  const HttpClient first = client(with_defaults);
  ASSERT_EQ(first.as_plain(), nullptr);
  const auto pool = pool_of(first);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->cache()->size(), 0u) << "building does no transport work";
  EXPECT_EQ(pool->route_class(), RouteClass::Other);
  EXPECT_EQ(pool->default_headers().values("x-default"), std::vector<std::string_view>{"d"});

  // Copying the handle copies a pointer to the pool and not the pool itself, so both handles share
  // cache and connections.
  const HttpClient second = first;
  EXPECT_EQ(pool_of(second), pool);
  // The same name is added twice and the second value is empty. Both must arrive, in order: a
  // repeated header does not replace the first, and an empty value is not dropped.
  const Fetched a =
      send(first.request("GET", manifest_url).header("x-twice", "1").header("x-twice", ""));
  ASSERT_FALSE(a.error) << a.error->display();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /kiv-code/latest.json");
  const Fetched b = send(second.request("GET", manifest_url));
  ASSERT_FALSE(b.error) << b.error->display();

  const auto requests = origin_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_values("x-twice"), (std::vector<std::string>{"1", ""}));
  EXPECT_EQ(requests[0].header_values("x-default"), std::vector<std::string>{"d"});
  // A header added to one request must not stay behind in the shared pool and turn up in the next.
  EXPECT_EQ(requests[1].header_values("x-twice"), std::vector<std::string>{});
  // One route, one client, one tunnel for both clones.
  EXPECT_EQ(pool->cache()->size(), 1u);
  EXPECT_EQ(proxy_.connects(), 1u);
}

// Building a request does not report errors on the spot. The builder carries them along, and they
// come out as the outcome of send().
TEST_F(RouteAwareClientTest, BuilderErrorsAndRefusalsNeverReachTheNetwork) {
  system_proxy(proxy_.url());
  const HttpClient shared = client(settings());
  struct Case {
    const char* what;
    HttpRequestBuilder builder;
    std::string display;
  };
  // An empty display text means that only the kind of error is checked. In the row with two
  // headers the valid one comes second and must not wipe out the earlier error.
  Case cases[] = {
      {"no host", shared.request("GET", "data:text/plain,x"), ""},
      {"not a URL", shared.request("GET", "https://[::1"), ""},
      {"bad header name", shared.request("GET", manifest_url).header("a b", "1"),
       "failed to build route-aware request: invalid HTTP header name"},
      {"bad header value, then a good header",
       shared.request("GET", manifest_url).header("x-a", "1\n2").header("x-b", "2"),
       "failed to build route-aware request: failed to parse header value"},
      {"destination outside the policy",
       shared.request("GET", "https://" + download_host + "/other"),
       "destination denied by application network policy"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The builder is moved out of its row, which is why this table is not const.
    const Fetched got = send(std::move(c.builder));
    ASSERT_TRUE(got.error.has_value());
    if (c.display.empty()) {
      EXPECT_NE(got.error->get<HttpClientError::Request>(), nullptr) << got.error->debug();
    } else {
      EXPECT_EQ(got.error->display(), c.display);
    }
  }
  EXPECT_EQ(pool_of(shared)->cache()->size(), 0u);
  EXPECT_EQ(proxy_.connects(), 0u);
}

TEST_F(RouteAwareClientTest, RequestEventsComeFromTheHopUnlessSuppressed) {
  system_proxy(proxy_.url());
  HttpClientSettings loud = settings();
  loud.suppress_request_events = false;
  {
    // Each block has its own capture, so the events of one do not count in the next.
    utils::events::EventCapture capture;
    const Fetched got = send(client(loud).request("GET", manifest_url));
    ASSERT_FALSE(got.error) << got.error->display();
    const auto events = capture.events();
    // One request gives one event, even though the call passes through the route-aware client and
    // then the client of its route.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "ulvan_http_client::client");
    EXPECT_EQ(events[0].level, utils::events::Level::Debug);
    EXPECT_EQ(events[0].message, "Request completed");
    ASSERT_NE(events[0].field("url"), nullptr);
    EXPECT_EQ(*events[0].field("url"), manifest_url);
    EXPECT_EQ(*events[0].field("method"), "GET");
    EXPECT_EQ(*events[0].field("status"), "200");
  }
  {
    // client() makes a new client with a new pool, so there is no open tunnel to reuse. The
    // request has to send its own CONNECT and meets this answer.
    proxy_.set_answer(ConnectProxy::Answer::Forbidden);
    utils::events::EventCapture capture;
    const Fetched got = send(client(loud).request("GET", manifest_url));
    ASSERT_TRUE(got.error.has_value());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Request failed");
    ASSERT_NE(events[0].field("error"), nullptr);
    EXPECT_EQ(*events[0].field("error"), got.error->display());
    // The proxy is shared by all blocks, and the last one needs a working tunnel again.
    proxy_.set_answer(ConnectProxy::Answer::Tunnel);
  }
  {
    utils::events::EventCapture capture;
    const Fetched got = send(client(settings()).request("GET", manifest_url));
    ASSERT_FALSE(got.error) << got.error->display();
    // Other parts of the program may still report events; just the events of this target have to
    // be gone.
    for (const auto& event : capture.events()) {
      EXPECT_NE(event.target, "ulvan_http_client::client") << event.message;
    }
  }
}

// --- The cache and the build lock, without requests

class RouteCacheTest : public RoutePoolTest {
 protected:
  // Gives a different route for each number. These tests only build clients for the routes and
  // send nothing, so the proxies need not exist.
  static route::ViaProxy via(int n) {
    return route::ViaProxy{"http://proxy-" + std::to_string(n) + ".example:3128", std::nullopt};
  }
  // Goes through the cache: a known route gives the stored client, and a new one is built and
  // stored.
  std::expected<HttpClient, RouteClientSetupError> client(
      const std::shared_ptr<RouteAwareClientPool>& pool, RouteKey route) {
    return loop_.run(client_for_route(pool, std::move(route)));
  }
  // The address of the transport tells whether two handles are the same client. Compare addresses
  // only while both clients are still held by a handle or the cache, since a freed address can be
  // given out again. A failed build gives null.
  static const TransportClient* transport(
      const std::expected<HttpClient, RouteClientSetupError>& c) {
    return c ? c->as_plain()->transport.get() : nullptr;
  }
};

TEST_F(RouteCacheTest, OneClientPerRouteAlsoWhenTwoFirstLookupsRace) {
  auto shared = pool();
  using Got = std::expected<HttpClient, RouteClientSetupError>;
  const auto [first, second] = loop_.run(
      [](std::shared_ptr<RouteAwareClientPool> pool) -> asio::awaitable<std::pair<Got, Got>> {
        // Both lookups start on an empty cache. The second has to end up with the client of the
        // first and not with one of its own, which the equal transports below confirm.
        auto one = client_for_route(pool, route::Direct{});
        auto two = client_for_route(pool, route::Direct{});
        auto [a, b] = co_await (std::move(one) && std::move(two));
        co_return std::pair<Got, Got>(std::move(a), std::move(b));
      }(shared));
  ASSERT_NE(transport(first), nullptr);
  EXPECT_EQ(transport(first), transport(second));
  EXPECT_EQ(transport(client(shared, route::Direct{})), transport(first));

  // A bypass list, even an empty one, makes another route.
  const auto bare = client(shared, route::ViaProxy{"http://p.example:1", std::nullopt});
  const auto empty = client(shared, route::ViaProxy{"http://p.example:1", ""});
  ASSERT_NE(transport(bare), nullptr);
  ASSERT_NE(transport(empty), nullptr);
  EXPECT_NE(transport(bare), transport(empty));
  EXPECT_NE(transport(bare), transport(first));
  // Three routes: direct, the proxy without a bypass list and the same proxy with an empty one.
  EXPECT_EQ(shared->cache()->size(), 3u);
}

// The cache holds 16 clients. Routes 0 to 15 fill it, and route 16 pushes one out. The test leaves
// open which one, as long as it is not the newcomer.
TEST_F(RouteCacheTest, SeventeenthRouteEvictsExactlyOne) {
  auto shared = pool();
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(client(shared, via(n)).has_value());
  EXPECT_EQ(shared->cache()->size(), 16u);
  ASSERT_TRUE(client(shared, via(16)).has_value());
  EXPECT_EQ(shared->cache()->size(), 16u);
  std::vector<int> evicted;
  for (int n = 0; n <= 16; ++n) {
    // This asks the cache directly. Going through client() would rebuild the missing route and so
    // hide the eviction.
    if (!shared->cache()->lookup(via(n))) evicted.push_back(n);
  }
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_NE(evicted[0], 16);
  // An evicted route is simply built again. The size stays at 16, so another entry has made room
  // for it.
  ASSERT_TRUE(client(shared, via(evicted[0])).has_value());
  EXPECT_TRUE(shared->cache()->lookup(via(evicted[0])).has_value());
  EXPECT_EQ(shared->cache()->size(), 16u);
}

TEST_F(RouteCacheTest, FailedBuildIsNotCachedAndIsTriedAgain) {
  auto shared = RouteAwareClientPool::create(routed(), settings(), RouteClass::Auth);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The space makes this proxy address invalid. The second round must fail in the same way with
    // the cache still empty and the build lock free, so a failure neither leaves an entry nor
    // blocks later builds.
    const auto got = client(shared, route::ViaProxy{"a b:1", std::nullopt});
    ASSERT_FALSE(got.has_value());
    const auto* build = std::get_if<RouteClientSetupError::Build>(&got.error().value());
    ASSERT_NE(build, nullptr) << got.error().debug();
    const auto* invalid = std::get_if<ClientBuildError::InvalidProxyConfig>(&build->error.value());
    ASSERT_NE(invalid, nullptr);
    // The pool was made for Auth, unlike the usual Other of these tests, so this shows that the
    // error carries the class of its pool.
    EXPECT_EQ(invalid->route_class, RouteClass::Auth);
    EXPECT_EQ(shared->cache()->size(), 0u);
    EXPECT_FALSE(shared->build_lock()->held());
  }
}

// A caller that gives up does not stop the build. It runs on, fills the cache and gives back the
// lock, so the next caller finds the client ready.
TEST_F(RouteCacheTest, AbandonedBuildStillFillsTheCache) {
  auto shared = pool();
  loop_.run([](std::shared_ptr<RouteAwareClientPool> pool) -> asio::awaitable<bool> {
    // The other branch wins at once, and the lookup is dropped while its build runs.
    auto building = client_for_route(pool, route::Direct{});
    auto at_once = []() -> asio::awaitable<void> { co_return; }();
    // The operator ends with the first branch to finish and cancels the other. Index 1 stands for
    // the second branch, the one that returns at once.
    auto raced = co_await (std::move(building) || std::move(at_once));
    co_return raced.index() == 1;
  }(shared));
  // Waits until the build gives back its lock, for at most 500 rounds of 10 ms, about 5 s. Each
  // round runs the loop, so work that the build has left for it can go on.
  for (int i = 0; i < 500 && shared->build_lock()->held(); ++i) {
    loop_.run([]() -> asio::awaitable<bool> {
      co_await testing::sleep_for(10ms);
      co_return true;
    }());
  }
  EXPECT_FALSE(shared->build_lock()->held());
  const auto cached = shared->cache()->lookup(route::Direct{});
  ASSERT_TRUE(cached.has_value());
  // A later lookup must return the client that the abandoned build stored, and not build a second
  // one.
  EXPECT_EQ(transport(client(shared, route::Direct{})), cached->as_plain()->transport.get());
}

TEST_F(RouteCacheTest, PipeClientIsNeverCached) {
  auto shared = pool();
  const std::string path = R"(\\.\pipe\ulvan-proxy-auth-1-0)";
  // Builds straight from the pool's settings, past the cache. Stored under the direct route, this
  // client would send ordinary direct requests into the pipe.
  const auto pipe = build_client_for_route(*shared, route::Direct{}, true, path);
  ASSERT_TRUE(pipe.has_value()) << pipe.error().display();
  EXPECT_EQ(pipe->as_plain()->transport->config().named_pipe, path);
  EXPECT_EQ(pipe->as_plain()->transport->config().tls_backend, TlsBackend::TlsLibrary);
  EXPECT_EQ(shared->cache()->size(), 0u);
  const auto cached = client(shared, route::Direct{});
  ASSERT_TRUE(cached.has_value());
  // The normal lookup for the same route gets a client of its own, so the two kinds never mix.
  EXPECT_NE(transport(cached), pipe->as_plain()->transport.get());
}

TEST(RemainingRequestTimeout, DeadlineBecomesTheRequestsOwnLimit) {
  auto request = *TransportRequest::make("GET", *utils::url::parse(manifest_url));
  request.timeout = 10s;
  // Without a deadline the request keeps its own limit of 10 s.
  ASSERT_TRUE(remaining_request_timeout(request, std::nullopt).has_value());
  EXPECT_EQ(request.timeout, 10s);

  const auto now = std::chrono::steady_clock::now();
  // The shorter limit wins: of 10 s and the time left until the deadline, the latter is taken. The
  // clock was read before the call, so at most 6 s are left, and the lower bound allows a second
  // for the call itself.
  ASSERT_TRUE(remaining_request_timeout(request, now + 6s).has_value());
  ASSERT_TRUE(request.timeout.has_value());
  EXPECT_LE(*request.timeout, 6s);
  EXPECT_GT(*request.timeout, 5s);

  // This deadline has already been reached, so the result is a timeout error and not a limit of
  // zero.
  const auto late = remaining_request_timeout(request, now);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().get<HttpClientError::Timeout>(), nullptr);
}

}  // namespace
}  // namespace http_client
