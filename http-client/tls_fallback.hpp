#pragma once
// The TLS backend fallback of a route-aware pool: an https send that failed while the TLS
// protocol was being negotiated on the operating system's TLS is retried once on a client of
// the same route with the TLS library forced, and the origin is remembered so that its later
// hops go to that client first. Only a pool made with a fallback state does this.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http-client/client.hpp"
#include "http-client/error.hpp"
#include "http-client/route_key.hpp"
#include "http-client/transport.hpp"
#include "utils/url/url.hpp"

namespace http_client {

class RouteAwareClientPool;

// One marked origin: the lower-case host, the route and the port (443 when not given).
struct TlsFallbackKey {
  std::string host;
  RouteKey route;
  std::uint16_t port = 443;
  friend bool operator==(const TlsFallbackKey&, const TlsFallbackKey&) = default;
};

struct TlsFallbackKeyHash {
  std::size_t operator()(const TlsFallbackKey& key) const;
};

// Shared by all hops of one pool. The mutex is held for set and map operations only, never
// across a build or a send.
struct TlsFallbackState {
  static constexpr std::size_t capacity = 16;

  TlsFallbackState();

  // The marked origins in the set's iteration order.
  std::vector<TlsFallbackKey> marked() const;
  std::size_t stored_clients() const;

  mutable std::mutex mutex;
  std::unordered_set<TlsFallbackKey, TlsFallbackKeyHash> origins;
  std::unordered_map<RouteKey, HttpClient, RouteKeyHash> clients;
};

// The TLS protocol could not be agreed while connecting: never a timeout, never certificate
// trouble anywhere in the chain.
bool is_tls_protocol_negotiation_failure(const TransportError& error);

// Only https URLs with a host give a key.
std::optional<TlsFallbackKey> tls_fallback_key(const utils::url::Url& url, const RouteKey& route);

bool is_tls_fallback_origin(const TlsFallbackState& state, const utils::url::Url& url,
                            const RouteKey& route);

// A copy of the stored client of the route (sharing its transport), or nothing.
std::optional<HttpClient> fallback_client_for_route(const TlsFallbackState& state,
                                                    const RouteKey& route);

// Marks the origin and stores the client for its route. With the set full, the first origin
// in set order goes, and its route's client with it when no other marked origin uses it.
void record_tls_fallback(TlsFallbackState& state, const utils::url::Url& url, const RouteKey& route,
                         HttpClient client);

// Blocking: a new, uncached client for the route on the TLS library.
std::expected<HttpClient, ClientBuildError> build_forced_tls_client_for_route(
    const RouteAwareClientPool& pool, const RouteKey& route);

// After a failed send: the failure unchanged as `Request`, or the result of one retry on the
// TLS library. `pipe_path` names the authenticated tunnel the failed send went through;
// `used_fallback_client` says the failed send already ran on a stored fallback client.
boost::asio::awaitable<std::expected<TransportResponse, HttpClientError>> send_with_tls_fallback(
    TransportError error, std::shared_ptr<RouteAwareClientPool> pool, RouteKey route,
    std::optional<TransportRequest> request,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    std::optional<std::string> pipe_path, bool used_fallback_client, bool follows_redirects);

}  // namespace http_client
