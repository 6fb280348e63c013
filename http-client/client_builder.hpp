#pragma once
// The settings every transport client is built from, and the ways of building one.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http-client/client.hpp"
#include "http-client/client_context.hpp"
#include "http-client/cookie_policy.hpp"
#include "http-client/error.hpp"
#include "http-client/header_map.hpp"
#include "http-client/route_key.hpp"
#include "http-client/transport.hpp"

namespace http_client {

// One root that replaces the built-in roots.
struct RootCertificate {
  TransportCertificate certificate;
  std::shared_ptr<const std::string> pem;  // the same root(s) as PEM text
};

enum class PrivateKeyKind { Pkcs1, Sec1, Pkcs8 };

// A client certificate chain and its key, offered in TLS handshakes.
struct ClientIdentity {
  struct PrivateKey {
    std::string der;
    PrivateKeyKind kind = PrivateKeyKind::Pkcs8;
  };
  PrivateKey private_key;
  std::vector<std::string> certificate_chain;  // DER, in order
  std::shared_ptr<const std::string> pem;      // chain and key as PEM text
};

struct HttpClientSettings {
  std::optional<RootCertificate> root_certificate;
  std::optional<ClientIdentity> client_identity;
  std::optional<HeaderMap> default_headers;
  std::optional<std::string> named_pipe;
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> http2_keep_alive;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::shared_ptr<std::atomic<bool>> redirect_observed;
  std::shared_ptr<PolicyCookieStore> cookie_jar;  // used when cookies are enabled
  bool http2_prior_knowledge = false;
  bool no_pool_idle_timeout = false;
  bool follow_redirects = false;
  bool cookies_enabled = false;
  bool suppress_request_events = false;
  bool force_tls_library = false;
};

// The transport builder the settings describe. Headers, redirect flags and the event switch
// stay with the caller.
TransportBuilder apply_client_settings(HttpClientSettings settings);

// The client of one route of a route-aware pool: the settings with the context's cookie
// store, the route's proxy, then the CA policy (or only the settings' root when they name
// one).
std::expected<HttpClient, ClientBuildError> build_transport_client(HttpClientSettings settings,
                                                                   const ClientContext& context,
                                                                   RouteClass route_class,
                                                                   const RouteKey& route);

HttpClientSettings with_named_pipe(HttpClientSettings settings, std::string path);

// A client that is always built: the environment's CA bundle first, then the built-in roots
// alone, then the transport's defaults. With `disable_proxies` the transport uses no proxy.
HttpClient build_client_with_ca_fallback(HttpClientSettings settings, bool disable_proxies);

// A route-aware client: one pool for the settings, the context and the route class. Nothing is
// built or looked up here; each route's transport client comes with its first request.
std::expected<HttpClient, ClientBuildError> build_http_client(const HttpClientSettings& settings,
                                                              const ClientContext& context,
                                                              RouteClass route_class);

}  // namespace http_client
