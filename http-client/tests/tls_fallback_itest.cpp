// The TLS backend fallback of a pool made with a fallback state, against the local origin
// behind the local CONNECT proxy. The origin speaks only TLS 1.3 where a test says so, and the
// operating system's TLS is capped at TLS 1.2 for the test, so its handshakes end in a
// protocol-version alert while the TLS library's succeed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http-client/client_builder.hpp"
#include "http-client/outbound_proxy.hpp"
#include "http-client/route_aware_client_pool.hpp"
#include "http-client/tests/loop.hpp"
#include "http-client/tls_fallback.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/files.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/squid.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "utils/events.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using test_support::ConnectProxy;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::ScopedVariable;
using test_support::Squid;
using testing::Loop;

// Both hosts must also be in the fixture's names(), because the certificate and the proxy's
// mapping are made from that list.
const std::string issuer = KIV_ISSUER_HOST;
const std::string audience = std::string("api-code") + KIV_AUDIENCE_SUFFIX;

// The status stays 0 when the request failed, and error is then set. A failure while reading the
// body is not recorded here.
struct Fetched {
  int status = 0;
  std::optional<HttpClientError> error;
};

// The cap lasts as long as the object.
struct CappedSystemTls {
  // The destructor switches the cap off without looking at what stood before, so two of these must
  // not overlap: the inner one would lift the outer one's cap.
  CappedSystemTls() { cap_system_tls_for_tests(true); }
  ~CappedSystemTls() { cap_system_tls_for_tests(false); }
};

// Gives host-0.example up to host-(count - 1).example. The fixture and the eviction test both call
// it with 17, so that every host the test uses has a certificate name and a proxy mapping.
std::vector<std::string> numbered_hosts(int count) {
  std::vector<std::string> hosts;
  for (int n = 0; n < count; ++n) hosts.push_back("host-" + std::to_string(n) + ".example");
  return hosts;
}

// Counts the fallback events captured so far and checks target and level of each on the way. Other
// events are passed over. The capture has to exist before the request whose events are wanted.
std::size_t fallback_events(const utils::events::EventCapture& capture) {
  std::size_t count = 0;
  for (const auto& event : capture.events()) {
    const std::string* name = event.field("event.name");
    if (name && *name == "ulvan.http_client.tls_backend_fallback") {
      EXPECT_EQ(event.target, "ulvan_http_client::route_aware_client_pool::execution");
      EXPECT_EQ(event.level, utils::events::Level::Info);
      ++count;
    }
  }
  return count;
}

// The reference points into got, so got must outlive it. EXPECT does not leave the function, hence
// the static stand-by: the caller has something valid to read even when the request succeeded or
// failed in another way.
const HttpClientError::Request& request_failure(const Fetched& got) {
  static const HttpClientError::Request none{
      TransportError(TransportError::Kind::Builder, nullptr)};
  EXPECT_TRUE(got.error.has_value());
  if (!got.error) return none;
  const auto* request = got.error->get<HttpClientError::Request>();
  EXPECT_NE(request, nullptr) << got.error->debug();
  return request ? *request : none;
}

// The members build on each other in declaration order: the authority issues the certificate, the
// origin serves it, and the proxy needs the origin's port. Reordering them would hand an unbuilt
// member to the next one. The loop comes first and so is destroyed last.
class TlsFallbackTest : public ::testing::Test {
 protected:
  TlsFallbackTest()
      : certificate_(ca_.issue(names())),
        origin_(
            certificate_,
            [](const OriginRequest& request) { return OriginReply::text(200, request.target); }),
        proxy_(origin_.port()) {
    // Requests name hosts that exist only in this mapping; the proxy leads their port 443 to the
    // local origin.
    for (const std::string& name : names()) proxy_.map(name + ":443", origin_.port());
    // Clears what the machine running the tests may have set, NO_PROXY included, which could send
    // a host past the proxy and spoil the connect counts. This has to come before HTTPS_PROXY is
    // set below, or the loop would clear it again.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      clean_.push_back(std::make_unique<ScopedVariable>(name, nullptr));
    }
    // Without system routing the route is the transport's own, which takes this proxy.
    clean_.push_back(std::make_unique<ScopedVariable>("HTTPS_PROXY", proxy_.url().c_str()));
  }

  // Static because the constructor calls it while the members are still being initialized. It must
  // return the same list on both calls there, one for the certificate and one for the mapping.
  static std::vector<std::string> names() {
    std::vector<std::string> all = numbered_hosts(17);
    all.push_back(issuer);
    all.push_back(audience);
    return all;
  }

  // Trusts the fixture's own authority and gives its certificate in both forms, parsed from DER
  // and as PEM text. An origin with a certificate from another authority therefore fails
  // verification.
  HttpClientSettings settings() const {
    HttpClientSettings settings;
    settings.root_certificate =
        RootCertificate{*TransportCertificate::from_der(ca_.certificate_der()),
                        std::make_shared<const std::string>(ca_.certificate_pem())};
    settings.suppress_request_events = true;
    return settings;
  }
  // The caller keeps its own pointer to the state, so a test can look at marks and stored clients
  // after the request, or fill them in before it.
  std::shared_ptr<RouteAwareClientPool> pool(std::shared_ptr<TlsFallbackState> state,
                                             bool follow_redirects = false) const {
    HttpClientSettings with = settings();
    with.follow_redirects = follow_redirects;
    return RouteAwareClientPool::create_with_tls_fallback(ClientContext(), std::move(with),
                                                          RouteClass::Other, std::move(state));
  }

  // Runs one GET through the pool's public entry and blocks until it is done, so the counters a
  // test reads afterwards cover the whole request, retry included.
  Fetched fetch(const std::shared_ptr<RouteAwareClientPool>& pool, const std::string& url) {
    auto parsed = utils::url::parse(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    RequestRecord record{*TransportRequest::make("GET", std::move(*parsed)), {}};
    // Pool and record are passed as arguments, not captured: arguments are moved into the
    // coroutine's frame, while captures would live in the lambda object, which a suspended
    // coroutine does not keep alive.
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
      // Reads the body to its end, marked by an empty piece, so that the connection can carry a
      // later request. The first test's connect counts rely on such reuse. A read error also ends
      // the loop.
      for (;;) {
        auto piece = co_await outcome->chunk();
        if (!piece || !*piece) break;
      }
      co_return fetched;
    }(pool, std::move(record)));
  }

  Loop loop_;
  test_support::TestCa ca_;
  test_support::IssuedCertificate certificate_;
  HttpsOrigin origin_;
  ConnectProxy proxy_;
  std::vector<std::unique_ptr<ScopedVariable>> clean_;
};

TEST_F(TlsFallbackTest, ProtocolVersionFailureRetriesOnceThenGoesStraightToTheStoredClient) {
  // The requirement and the cap work together. With either one missing the system TLS would
  // complete the handshake and nothing would fall back.
  origin_.require_tls13();
  const CappedSystemTls capped;
  utils::events::EventCapture capture;
  auto state = std::make_shared<TlsFallbackState>();
  auto shared = pool(state);

  Fetched got = fetch(shared, "https://" + issuer + "/first");
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(proxy_.connects(), 2u);  // the refused handshake, then the retry
  // The refused handshake ended before any HTTP was sent, so the origin has seen the request once
  // although the proxy opened two tunnels.
  EXPECT_EQ(origin_.requests().size(), 1u);
  EXPECT_EQ(fallback_events(capture), 1u);
  const auto marked = state->marked();
  // ASSERT and not EXPECT, because the lines below index the first element.
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].host, issuer);
  EXPECT_EQ(marked[0].port, 443);
  // System routing is off in this pool's context, so the route in the mark is the client's default
  // one and not the proxy's URL.
  EXPECT_EQ(marked[0].route, RouteKey(route::ClientDefault{}));
  const auto stored = fallback_client_for_route(*state, route::ClientDefault{});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->as_plain()->transport->config().tls_backend, TlsBackend::TlsLibrary);

  // The marked origin's next hops start on the stored client: no refused handshake first.
  for (const char* path : {"/second", "/third"}) {
    got = fetch(shared, "https://" + issuer + path);
    ASSERT_FALSE(got.error) << got.error->debug();
    EXPECT_EQ(got.status, 200);
  }
  // One request from the first fetch and two from the loop. The event and mark counts below must
  // not have moved.
  EXPECT_EQ(origin_.requests().size(), 3u);
  EXPECT_EQ(fallback_events(capture), 1u);
  EXPECT_EQ(state->marked().size(), 1u);
  // The stored client's connection carried them.
  EXPECT_EQ(proxy_.connects(), 2u);

  // Another host on the same route is not marked: it starts on the system TLS again, and its
  // retry takes the route's stored client.
  got = fetch(shared, "https://" + audience + "/other");
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.status, 200);
  // Two more tunnels: the refused one and the retry's. The stored client is reused, but its open
  // tunnel leads to another host, so it needs a new one.
  EXPECT_EQ(proxy_.connects(), 4u);
  EXPECT_EQ(fallback_events(capture), 2u);
  // Marks are kept per host, port and route, clients per route: two hosts on one route give two
  // marks and one client.
  EXPECT_EQ(state->marked().size(), 2u);
  EXPECT_EQ(state->stored_clients(), 1u);
  const auto still = fallback_client_for_route(*state, route::ClientDefault{});
  ASSERT_TRUE(still.has_value());
  // Comparing the transports shows that the second fallback took the stored client and did not
  // build and store a new one.
  EXPECT_EQ(still->as_plain()->transport, stored->as_plain()->transport);
}

TEST_F(TlsFallbackTest, RedirectAnsweredByTheRetryIsFollowedOnTheStoredClient) {
  origin_.set_handler([](const OriginRequest& request) {
    if (request.target == "/start") {
      OriginReply reply = OriginReply::text(302, "");
      // The location is relative, so the second hop stays on the same host and port and finds the
      // mark left by the first.
      reply.headers.emplace_back("location", "/end");
      return reply;
    }
    return OriginReply::text(200, request.target);
  });
  origin_.require_tls13();
  const CappedSystemTls capped;
  utils::events::EventCapture capture;
  auto state = std::make_shared<TlsFallbackState>();
  // The pool follows redirects itself here, so both hops happen inside one execute call.
  const Fetched got = fetch(pool(state, true), "https://" + issuer + "/start");
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.status, 200);
  const auto requests = origin_.requests();
  // The retried /start and then /end. The refused handshake in front of them leaves no request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/end");
  // The second hop went to the origin marked by the first, without a refused handshake.
  EXPECT_EQ(fallback_events(capture), 1u);
  EXPECT_EQ(state->marked().size(), 1u);
}

TEST_F(TlsFallbackTest, FailureOnTheStoredClientIsNotRetried) {
  // A fatal protocol-version alert in place of the server's handshake.
  HttpsOrigin refusing(certificate_,
                       [](const OriginRequest&) { return OriginReply::text(200, "never"); });
  // The length is given because the bytes contain a zero, at which a string built from the bare
  // literal would end.
  refusing.send_garbage(std::string("\x15\x03\x01\x00\x02\x02\x46", 7));
  // Takes the issuer's place in the proxy from the fixture's origin. It must come after the
  // fixture's constructor, which mapped all names there.
  proxy_.map(issuer + ":443", refusing.port());
  auto state = std::make_shared<TlsFallbackState>();
  auto shared = pool(state);
  auto stored = build_forced_tls_client_for_route(*shared, route::ClientDefault{});
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  // Puts the origin in the state as if it had fallen back before. The request below then starts on
  // the stored client, and no cap is needed because this origin refuses whichever client connects.
  record_tls_fallback(*state, *utils::url::parse("https://" + issuer + "/"), route::ClientDefault{},
                      *stored);

  const Fetched got = fetch(shared, "https://" + issuer + "/x");
  const auto& failure = request_failure(got);
  EXPECT_TRUE(is_tls_protocol_negotiation_failure(failure.error)) << failure.error.debug();
  // The stored client's own attempt only: no second try on any client.
  EXPECT_EQ(refusing.connections(), 1u);
  EXPECT_EQ(proxy_.connects(), 1u);
}

TEST_F(TlsFallbackTest, PoolWithoutTheStateReturnsTheFailure) {
  origin_.require_tls13();
  const CappedSystemTls capped;
  // The same conditions as in the first test, but the pool is created without a state. The refused
  // version is then the final answer, classified as a TLS failure, after a single tunnel.
  auto shared = RouteAwareClientPool::create(ClientContext(), settings(), RouteClass::Other);
  const Fetched got = fetch(shared, "https://" + issuer + "/x");
  const auto& failure = request_failure(got);
  EXPECT_TRUE(is_tls_protocol_negotiation_failure(failure.error)) << failure.error.debug();
  EXPECT_EQ(classify_http_failure(*got.error), HttpFailureClass::Tls);
  EXPECT_EQ(proxy_.connects(), 1u);
}

TEST_F(TlsFallbackTest, CertificateFailureNeverFallsBack) {
  test_support::TestCa stranger("Another Root");
  // The certificate names the right host, so the unknown root is what makes verification fail.
  HttpsOrigin untrusted(stranger.issue({issuer}),
                        [](const OriginRequest&) { return OriginReply::text(200, "never"); });
  proxy_.map(issuer + ":443", untrusted.port());
  auto state = std::make_shared<TlsFallbackState>();
  const Fetched got = fetch(pool(state), "https://" + issuer + "/x");
  const auto& failure = request_failure(got);
  EXPECT_FALSE(is_tls_protocol_negotiation_failure(failure.error)) << failure.error.debug();
  EXPECT_EQ(proxy_.connects(), 1u);
  // Trouble with the certificate must leave no trace: a mark here would move later requests to the
  // other backend.
  EXPECT_TRUE(state->marked().empty());
  EXPECT_EQ(state->stored_clients(), 0u);
  EXPECT_EQ(untrusted.requests().size(), 0u);
}

TEST_F(TlsFallbackTest, FailedRetryReplacesTheFirstFailureAndIsNotRetriedAgain) {
  // The refused version first, then on the TLS library a certificate nobody trusts.
  test_support::TestCa stranger("Another Root");
  HttpsOrigin untrusted(stranger.issue({issuer}),
                        [](const OriginRequest&) { return OriginReply::text(200, "never"); });
  // Together with the cap this makes the system TLS fail on the version before it can judge the
  // certificate. The retry gets past the version and then meets the untrusted certificate.
  untrusted.require_tls13();
  proxy_.map(issuer + ":443", untrusted.port());
  const CappedSystemTls capped;
  utils::events::EventCapture capture;
  auto state = std::make_shared<TlsFallbackState>();
  const Fetched got = fetch(pool(state), "https://" + issuer + "/x");
  const auto& failure = request_failure(got);
  EXPECT_FALSE(is_tls_protocol_negotiation_failure(failure.error)) << failure.error.debug();
  // The text comes from the certificate check, which the first attempt never reached, so the error
  // returned is the retry's own.
  EXPECT_NE(failure.error.debug().find("invalid peer certificate"), std::string::npos)
      << failure.error.debug();
  EXPECT_EQ(proxy_.connects(), 2u);
  EXPECT_EQ(untrusted.connections(), 2u);
  // The event, the mark and the stored client are all left out when the retry fails, though the
  // retry did go out, as the two connections show.
  EXPECT_EQ(fallback_events(capture), 0u);
  EXPECT_TRUE(state->marked().empty());
  EXPECT_EQ(state->stored_clients(), 0u);
}

// Seventeen origins, each falling back on a route of its own (one proxy, told apart by its
// bypass lists). The hop's own policy admits none of these hosts, so the fallback is entered
// directly with the protocol failure the hop would have passed on.
TEST_F(TlsFallbackTest, SeventeenthOriginPushesOutTheFirstWithItsRoutesClient) {
  auto state = std::make_shared<TlsFallbackState>();
  auto shared = pool(state);
  const std::vector<std::string> hosts = numbered_hosts(17);
  const auto route_of = [&](int n) -> RouteKey {
    return route::ViaProxy{proxy_.url(), "other-" + std::to_string(n) + ".invalid"};
  };
  // Plays one hop's failure: a handshake error wrapped in an I/O error inside a connect error.
  // Nothing was really refused, so each call opens one tunnel, the retry's. An ASSERT in here
  // leaves the lambda alone, and the test goes on.
  const auto fall_back = [&](int n) {
    const std::string url = "https://" + hosts[n] + "/";
    const TransportError refused(
        TransportError::Kind::Connect,
        share_error(IoError::with_inner(
            IoErrorKind::Other, share_error(TlsError(TlsError::Kind::Handshake, 0, 70, false)))),
        url);
    auto result = loop_.run(send_with_tls_fallback(
        refused, shared, route_of(n), *TransportRequest::make("GET", *utils::url::parse(url)),
        std::nullopt, std::nullopt, false, false));
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(result->status, 200);
  };
  // Fills the state to its limit of 16. The list read next is in order of entry, so its front is
  // host-0.example.
  for (int n = 0; n < 16; ++n) fall_back(n);
  const std::vector<TlsFallbackKey> before = state->marked();
  ASSERT_EQ(before.size(), 16u);
  ASSERT_EQ(state->stored_clients(), 16u);
  EXPECT_EQ(origin_.requests().size(), 16u);

  fall_back(16);
  const std::vector<TlsFallbackKey> after = state->marked();
  ASSERT_EQ(after.size(), 16u);
  // The seventeenth entry costs exactly the oldest one. The other fifteen must still be there
  // once, each with the client of its route.
  EXPECT_EQ(std::count(after.begin(), after.end(), before.front()), 0);
  for (std::size_t i = 1; i < before.size(); ++i) {
    EXPECT_EQ(std::count(after.begin(), after.end(), before[i]), 1) << before[i].host;
    EXPECT_TRUE(fallback_client_for_route(*state, before[i].route)) << before[i].host;
  }
  // As host 0 was the one user of its route, the client goes along with the mark. If it stayed,
  // the count of stored clients would be 17.
  EXPECT_FALSE(fallback_client_for_route(*state, before.front().route));
  const auto newest = fallback_client_for_route(*state, route_of(16));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->as_plain()->transport->config().tls_backend, TlsBackend::TlsLibrary);
  EXPECT_EQ(state->stored_clients(), 16u);
  // One tunnel for each of the 17 retries.
  EXPECT_EQ(proxy_.connects(), 17u);
}

// The conditions under which a failed send is returned as it was, without a retry: the retry
// would go to a closed port and fail otherwise.
TEST_F(TlsFallbackTest, FailureStaysUnchangedUnlessEveryConditionHolds) {
  const TransportError protocol(
      TransportError::Kind::Connect,
      share_error(IoError::with_inner(
          IoErrorKind::Other, share_error(TlsError(TlsError::Kind::Handshake, 0, 70, false)))),
      "https://127.0.0.1:1/");
  // Wrapped exactly like the protocol failure, so the kind of the inner TLS error is the
  // difference that decides.
  const TransportError certificate(
      TransportError::Kind::Connect,
      share_error(IoError::with_inner(
          IoErrorKind::Other, share_error(TlsError(TlsError::Kind::CertificateUntrusted, 20)))),
      "https://127.0.0.1:1/");
  const auto request = [](const std::string& url) {
    return std::optional<TransportRequest>(*TransportRequest::make("GET", *utils::url::parse(url)));
  };
  struct Case {
    const char* name;
    bool with_state;
    // A reference to one of the two errors above, which live to the end of the test.
    const TransportError& error;
    std::optional<TransportRequest> request;
    bool used_fallback_client;
  };
  // Each row breaks one condition and keeps the others, so a check that went missing would show up
  // in its own row.
  const Case cases[] = {
      {"no fallback state", false, protocol, request("https://127.0.0.1:1/"), false},
      {"no current request", true, protocol, std::nullopt, false},
      {"plain http", true, protocol, request("http://127.0.0.1:1/"), false},
      {"the stored client failed", true, protocol, request("https://127.0.0.1:1/"), true},
      {"certificate trouble", true, certificate, request("https://127.0.0.1:1/"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = c.with_state ? std::make_shared<TlsFallbackState>() : nullptr;
    auto shared =
        c.with_state ? pool(state)
                     : RouteAwareClientPool::create(ClientContext(), settings(), RouteClass::Other);
    auto result =
        loop_.run(send_with_tls_fallback(c.error, shared, route::Direct{}, c.request, std::nullopt,
                                         std::nullopt, c.used_fallback_client, false));
    ASSERT_FALSE(result.has_value());
    const auto* failure = result.error().get<HttpClientError::Request>();
    ASSERT_NE(failure, nullptr) << result.error().debug();
    // The closed port would give other text, so equal text means the first failure was handed back
    // and no retry's error replaced it.
    EXPECT_EQ(failure->error.debug(), c.error.debug());
    if (state) {
      EXPECT_EQ(state->stored_clients(), 0u);
    }
  }

  // Every condition holds: the retry's own failure (the closed port) replaces the first.
  auto state = std::make_shared<TlsFallbackState>();
  auto result = loop_.run(send_with_tls_fallback(protocol, pool(state), route::Direct{},
                                                 request("https://127.0.0.1:1/"), std::nullopt,
                                                 std::nullopt, false, false));
  ASSERT_FALSE(result.has_value());
  const auto* failure = result.error().get<HttpClientError::Request>();
  ASSERT_NE(failure, nullptr) << result.error().debug();
  EXPECT_NE(failure->error.debug(), protocol.debug());
  // A refused TCP connection is no TLS failure, so the class changes along with the error.
  EXPECT_EQ(classify_http_failure(result.error()), HttpFailureClass::Other)
      << result.error().debug();
  EXPECT_TRUE(state->marked().empty());

  // With no time left before the deadline the retry is not sent.
  result = loop_.run(send_with_tls_fallback(
      protocol, pool(state), route::Direct{}, request("https://127.0.0.1:1/"),
      std::chrono::steady_clock::now() - std::chrono::seconds(1), std::nullopt, false, false));
  ASSERT_FALSE(result.has_value());
  // The caller gets a timeout here and not the protocol failure, unlike in the table above, where
  // the first failure comes back as it was.
  EXPECT_NE(result.error().get<HttpClientError::Timeout>(), nullptr) << result.error().debug();
}

// The refused tunnel of squid demanding NTLM is opened through the pipe; its client negotiates
// on the capped system TLS and falls back to a TLS-library client on the same pipe. That client
// is never stored, and the one stored for the route is not taken: the next request goes the
// whole way again.
TEST(TlsFallbackPipeTest, RetryThroughTheAuthenticatedTunnelUsesThePipeAndStoresNothing) {
  test_support::TestCa ca;
  HttpsOrigin origin(ca, [](const OriginRequest& request) {
    return OriginReply::text(200, "routed " + request.target);
  });
  origin.require_tls13();
  // Squid passes its tunnels on to this proxy, so the connects counted here are those that got
  // through squid.
  ConnectProxy parent(origin.port());
  Squid::Options options;
  options.parent_port = parent.port();
  auto squid = Squid::start(options);
  if (!squid) GTEST_SKIP() << "squid cannot run here: " << squid.error();

  std::vector<std::unique_ptr<ScopedVariable>> clean;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    clean.push_back(std::make_unique<ScopedVariable>(name, nullptr));
  }
  test_support::TempDir profile;
  const ScopedVariable user_profile("USERPROFILE", profile.path().string());
  const std::filesystem::path dir = profile.path() / ".registry" / "HKEY_CURRENT_USER" /
                                    "Software" / "Microsoft" / "Windows" / "CurrentVersion" /
                                    "Internet Settings";
  std::filesystem::create_directories(dir);
  // With detection off and a static server set, the lookup leads straight to squid.
  test_support::write_file(dir / "AutoDetect", "REG_DWORD\n0\n");
  test_support::write_file(dir / "ProxyEnable", "REG_DWORD\n1\n");
  test_support::write_file(dir / "ProxyServer",
                           "REG_SZ\n127.0.0.1:" + std::to_string((*squid)->port()));
  test_support::TempDir runtime_dir;
  const ScopedVariable runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());

  HttpClientSettings settings;
  settings.root_certificate =
      RootCertificate{*TransportCertificate::from_der(ca.certificate_der()),
                      std::make_shared<const std::string>(ca.certificate_pem())};
  settings.suppress_request_events = true;
  ClientContext context;
  // Makes the pool take its route from the settings written above. The fixture's pools leave this
  // off and use the proxy variable.
  context.system_proxy_routing = true;
  auto state = std::make_shared<TlsFallbackState>();
  const auto pool = RouteAwareClientPool::create_with_tls_fallback(
      std::move(context), std::move(settings), RouteClass::Other, state);

  const CappedSystemTls capped;
  utils::events::EventCapture capture;
  Loop loop;
  // Addresses of this run alone: the process-wide proxy cache keeps the answers of a run before.
  static int run = 0;
  // Goes into every path below, so that repeating the test in one process gives addresses the
  // cache has not seen.
  ++run;
  // A TLS-library client stored for the route by another origin: it has no tunnel, so a retry
  // that took it would meet the proxy's demand again.
  const RouteKey route = resolve_system_proxy(
      pool->context(), "https://" KIV_DOWNLOAD_HOST "/legal/tls-fallback-pipe-route-" +
                           std::to_string(run) + "/en/kiv-code-license.txt");
  // Stops here if the settings did not lead to a proxy, since everything after this depends on
  // that route.
  ASSERT_NE(std::get_if<route::ViaProxy>(&route), nullptr);
  auto stored = build_forced_tls_client_for_route(*pool, route);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  // The mark belongs to another host. The download host is unmarked, so its requests still start
  // on the system TLS, although a client is stored for their route.
  record_tls_fallback(*state, *utils::url::parse("https://elsewhere.example/"), route, *stored);
  for (const char* name : {"tls-fallback-pipe-first", "tls-fallback-pipe-second"}) {
    SCOPED_TRACE(name);
    const std::string path =
        "/legal/" + std::string(name) + "-" + std::to_string(run) + "/en/kiv-code-license.txt";
    RequestRecord record{
        *TransportRequest::make("GET", *utils::url::parse("https://" KIV_DOWNLOAD_HOST + path)),
        {}};
    // Failures are returned as text too, so the one comparison below covers status, body and error
    // and prints what went wrong.
    const std::string got = loop.run([](std::shared_ptr<RouteAwareClientPool> pool,
                                        RequestRecord record) -> asio::awaitable<std::string> {
      auto executing = RouteAwareClientPool::execute(std::move(pool), std::move(record));
      auto outcome = co_await std::move(executing);
      if (!outcome) co_return "failed: " + outcome.error().debug();
      std::string body;
      for (;;) {
        auto reading = outcome->chunk();
        auto piece = co_await std::move(reading);
        if (!piece) co_return "body failed: " + piece.error().display();
        if (!*piece) break;
        body += **piece;
      }
      co_return std::to_string(outcome->status()) + " " + body;
    }(pool, std::move(record)));
    EXPECT_EQ(got, "200 routed " + path) << (*squid)->log_tail();
    // Still the mark made for the other host: the two retries succeed but add none.
    EXPECT_EQ(state->marked().size(), 1u);
    const auto kept = fallback_client_for_route(*state, route);
    ASSERT_TRUE(kept.has_value());
    // The retry did not replace the client stored for the route with the one it used on the pipe.
    EXPECT_EQ(kept->as_plain()->transport, stored->as_plain()->transport);
  }
  // Per request: the refused handshake and the retry, each on a tunnel of its own.
  EXPECT_EQ(parent.connects(), 4u);
  // One per path, since the refused handshakes carried no request.
  EXPECT_EQ(origin.requests().size(), 2u);
  // The event is sent for a successful retry even when neither a mark nor a client is stored.
  EXPECT_EQ(fallback_events(capture), 2u);
}

}  // namespace
}  // namespace http_client
