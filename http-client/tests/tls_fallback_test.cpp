#include "http-client/tls_fallback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace http_client {
namespace {

utils::url::Url url(const std::string& text) {
  auto parsed = utils::url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(utils::url::Url());
}

// A message caused by another error.
class CausedError final : public ErrorObject {
 public:
  CausedError(std::string text, ErrorPtr cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string display() const override { return text_; }
  const ErrorObject* source() const override { return cause_.get(); }

 private:
  std::string text_;
  ErrorPtr cause_;
};

// A connect failure whose I/O error carries `inner`.
TransportError connect_failure(ErrorPtr inner, TransportError::Kind kind) {
  return TransportError(kind, share_error(IoError::with_inner(IoErrorKind::Other, inner)),
                        "https://host.example/");
}

TEST(TlsProtocolNegotiationFailure, ProtocolTextsCountAndCertificateTroubleNeverDoes) {
  using Kind = TransportError::Kind;
  struct Case {
    std::string name;
    TransportError error;
    bool protocol;
  };
  const auto message = [](std::string text) { return share_error(MessageError(std::move(text))); };
  const Case cases[] = {
      {"bad protocol version", connect_failure(message("SSL: bad protocol version"), Kind::Connect),
       true},
      {"tlsv1 alert, any case",
       connect_failure(message("TLSv1 Alert Protocol Version"), Kind::Connect), true},
      {"the system TLS's code in the text",
       connect_failure(message("schannel: 0x80090302"), Kind::Connect), true},
      {"the system TLS's error",
       TransportError(Kind::Connect, share_error(IoError::from_os(static_cast<int>(0x80090302u)))),
       true},
      {"a protocol-version alert of the TLS library",
       connect_failure(share_error(TlsError(TlsError::Kind::Handshake, 0, 70, false)),
                       Kind::Connect),
       true},
      {"another alert",
       connect_failure(share_error(TlsError(TlsError::Kind::Handshake, 0, 40)), Kind::Connect),
       false},
      {"certificate text in another link than the protocol text",
       connect_failure(share_error(CausedError("tlsv1 alert protocol version",
                                               message("Certificate verify failed"))),
                       Kind::Connect),
       false},
      {"a URL that reads like certificate trouble",
       TransportError(Kind::Connect, message("bad protocol version"),
                      "https://expired-certificate.example/"),
       true},
      {"an untrusted chain",
       connect_failure(share_error(TlsError(TlsError::Kind::CertificateUntrusted, 20)),
                       Kind::Connect),
       false},
      {"not while connecting", connect_failure(message("bad protocol version"), Kind::Request),
       false},
      {"nothing about the protocol", connect_failure(message("connection reset"), Kind::Connect),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_tls_protocol_negotiation_failure(c.error), c.protocol) << c.error.debug();
  }
}

TEST(TlsProtocolNegotiationFailure, TimeoutWhileConnectingIsNone) {
  TransportError timed_out(
      TransportError::Kind::Timeout,
      share_error(IoError::with_inner(IoErrorKind::TimedOut,
                                      share_error(MessageError("(os error -2146893054)")))));
  timed_out.set_connect_stage(true);
  ASSERT_TRUE(timed_out.is_connect());
  EXPECT_FALSE(is_tls_protocol_negotiation_failure(timed_out));
}

TEST(TlsFallbackKeyOf, HttpsWithAHostOnly) {
  const RouteKey direct = route::Direct{};
  struct Case {
    const char* url;
    std::optional<std::string> host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"https://Host.Example/x", "host.example", 443},
      {"https://host.example:8443/", "host.example", 8443},
      {"https://host.example:443/", "host.example", 443},
      {"http://host.example/", std::nullopt, 0},
      {"wss://host.example/", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto key = tls_fallback_key(url(c.url), direct);
    ASSERT_EQ(key.has_value(), c.host.has_value());
    if (!key) continue;
    EXPECT_EQ(key->host, *c.host);
    EXPECT_EQ(key->port, c.port);
    EXPECT_EQ(key->route, direct);
  }
  // The route is part of the key.
  EXPECT_NE(tls_fallback_key(url("https://a.example/"), direct),
            tls_fallback_key(url("https://a.example/"), RouteKey(route::ClientDefault{})));
}

class TlsFallbackStateTest : public ::testing::Test {
 protected:
  static HttpClient client() {
    auto transport = TransportBuilder().build();
    EXPECT_TRUE(transport.has_value());
    return HttpClient::plain(std::move(*transport), HeaderMap(), true);
  }
  static RouteKey via(int n) {
    return route::ViaProxy{"http://proxy-" + std::to_string(n) + ".example:3128", std::nullopt};
  }
  static utils::url::Url origin(int n) {
    return url("https://host-" + std::to_string(n) + ".example/");
  }
  static const TransportClient* transport(const std::optional<HttpClient>& c) {
    return c ? c->as_plain()->transport.get() : nullptr;
  }
};

TEST_F(TlsFallbackStateTest, MarkedOriginOnItsRouteOnly) {
  TlsFallbackState state;
  const HttpClient stored = client();
  record_tls_fallback(state, url("https://a.example/x"), via(1), stored);
  EXPECT_TRUE(is_tls_fallback_origin(state, url("https://A.example/other?q"), via(1)));
  EXPECT_FALSE(is_tls_fallback_origin(state, url("https://a.example/"), via(2)));
  EXPECT_FALSE(is_tls_fallback_origin(state, url("https://a.example:8443/"), via(1)));
  EXPECT_EQ(transport(fallback_client_for_route(state, via(1))),
            stored.as_plain()->transport.get());
  EXPECT_FALSE(fallback_client_for_route(state, via(2)));

  // The first client recorded for an origin stays; http gives no key and records nothing.
  record_tls_fallback(state, url("https://a.example/"), via(1), client());
  record_tls_fallback(state, url("http://b.example/"), via(1), client());
  EXPECT_EQ(state.marked().size(), 1u);
  EXPECT_EQ(transport(fallback_client_for_route(state, via(1))),
            stored.as_plain()->transport.get());

  // Another origin on the route: its client replaces the stored one for the whole route.
  const HttpClient later = client();
  record_tls_fallback(state, url("https://c.example/"), via(1), later);
  EXPECT_EQ(state.marked().size(), 2u);
  EXPECT_EQ(transport(fallback_client_for_route(state, via(1))), later.as_plain()->transport.get());
}

TEST_F(TlsFallbackStateTest, SeventeenthOriginPushesOutTheFirstInSetOrder) {
  // Sixteen origins, each on its own route.
  TlsFallbackState state;
  for (int n = 0; n < 16; ++n) record_tls_fallback(state, origin(n), via(n), client());
  const std::vector<TlsFallbackKey> before = state.marked();
  ASSERT_EQ(before.size(), 16u);
  const TlsFallbackKey& first = before.front();

  record_tls_fallback(state, origin(100), via(100), client());
  const auto marked = state.marked();
  EXPECT_EQ(marked.size(), 16u);
  EXPECT_EQ(std::find(marked.begin(), marked.end(), first), marked.end());
  for (std::size_t i = 1; i < before.size(); ++i) {
    EXPECT_NE(std::find(marked.begin(), marked.end(), before[i]), marked.end()) << before[i].host;
    EXPECT_TRUE(fallback_client_for_route(state, before[i].route)) << before[i].host;
  }
  EXPECT_TRUE(is_tls_fallback_origin(state, origin(100), via(100)));
  EXPECT_FALSE(fallback_client_for_route(state, first.route));  // no other origin used it
  EXPECT_TRUE(fallback_client_for_route(state, via(100)));
  EXPECT_EQ(state.stored_clients(), 16u);
}

TEST_F(TlsFallbackStateTest, PushedOutOriginKeepsItsRoutesClientWhileAnotherOriginUsesIt) {
  // Sixteen origins on one shared route.
  TlsFallbackState state;
  for (int n = 0; n < 16; ++n) record_tls_fallback(state, origin(n), via(0), client());
  const TlsFallbackKey first = state.marked().front();
  record_tls_fallback(state, origin(100), via(1), client());
  const auto marked = state.marked();
  EXPECT_EQ(std::find(marked.begin(), marked.end(), first), marked.end());
  EXPECT_TRUE(fallback_client_for_route(state, via(0)));
  EXPECT_EQ(state.stored_clients(), 2u);
}

}  // namespace
}  // namespace http_client
