#pragma once
// The shared state behind a route-aware client: its settings and context, and one plain
// transport client per outbound route, built once on a blocking-task thread and then reused
// with its connections by every request on that route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http-client/async_permit.hpp"
#include "http-client/client.hpp"
#include "http-client/client_builder.hpp"
#include "http-client/client_context.hpp"
#include "http-client/error.hpp"
#include "http-client/header_map.hpp"
#include "http-client/response.hpp"
#include "http-client/route_key.hpp"

namespace http_client {

// How a pool chooses routes and builds their clients.
enum class ProxyMode : std::uint8_t {
  Disabled = 0,   // every hop goes direct, and its client uses no proxy at all
  Routed = 1,     // per hop from the system proxy facility; clients built for their route
  Automatic = 2,  // as Routed, but without system routing the transport's own proxy handling
};

// Clients that fell back to the TLS library, per origin and route. No pool of this program
// carries one.
struct TlsFallbackState;

// One plain client per route, at most 16. The mutex is held only for one lookup or one
// eviction-and-insert, never across a wait.
class RouteClientCache {
 public:
  static constexpr std::size_t capacity = 16;

  RouteClientCache();  // a fresh random hash seed

  std::optional<HttpClient> lookup(const RouteKey& route) const;
  // Makes room first when full: the entry the map's iteration yields first leaves, and is
  // returned so that the caller drops it where its transport lives.
  std::optional<HttpClient> insert(RouteKey route, HttpClient client);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<RouteKey, HttpClient, RouteKeyHash> entries_;
};

class RouteAwareClientPool {
 public:
  // The settings' default headers move into the pool; the kept settings have none.
  static std::shared_ptr<RouteAwareClientPool> create(ClientContext context,
                                                      HttpClientSettings settings,
                                                      RouteClass route_class);

  // Tests only: a pool that falls back to the TLS library and remembers the origins that
  // needed it. No setting makes one.
  static std::shared_ptr<RouteAwareClientPool> create_with_tls_fallback(
      ClientContext context, HttpClientSettings settings, RouteClass route_class,
      std::shared_ptr<TlsFallbackState> tls_fallback);

  // Runs one request: the policy check, then its hop under the grant and the request's own
  // time limit, counted from now.
  static boost::asio::awaitable<std::expected<HttpResponse, HttpClientError>> execute(
      std::shared_ptr<RouteAwareClientPool> pool, RequestRecord request);

  const ClientContext& context() const { return context_; }
  const HttpClientSettings& settings() const { return settings_; }
  const HeaderMap& default_headers() const { return default_headers_; }
  const std::shared_ptr<RouteClientCache>& cache() const { return cache_; }
  const std::shared_ptr<AsyncPermit>& build_lock() const { return build_lock_; }
  const std::shared_ptr<TlsFallbackState>& tls_fallback() const { return tls_fallback_; }
  bool proxy_disabled() const { return proxy_disabled_; }
  ProxyMode proxy_mode() const { return proxy_mode_; }
  RouteClass route_class() const { return route_class_; }

 private:
  RouteAwareClientPool() = default;

  ClientContext context_;
  HttpClientSettings settings_;
  HeaderMap default_headers_;
  std::shared_ptr<RouteClientCache> cache_;
  std::shared_ptr<AsyncPermit> build_lock_;
  std::shared_ptr<TlsFallbackState> tls_fallback_;
  bool proxy_disabled_ = false;
  ProxyMode proxy_mode_ = ProxyMode::Routed;
  RouteClass route_class_ = RouteClass::Other;
};

// The route's client from the cache, or built once under the pool's build lock on a
// blocking-task thread. A caller that stops waiting leaves the build to finish and fill the
// cache.
boost::asio::awaitable<std::expected<HttpClient, RouteClientSetupError>> client_for_route(
    std::shared_ptr<RouteAwareClientPool> pool, RouteKey route);

// Blocking: builds the route's client by the pool's proxy mode, caches it and gives the build
// permit back. A cache victim is dropped on `disposal`, the loop its transport runs on.
std::expected<HttpClient, ClientBuildError> build_route_client(
    ClientContext context, HttpClientSettings settings, RouteKey route, AsyncPermit::Guard permit,
    std::shared_ptr<RouteClientCache> cache, ProxyMode proxy_mode, RouteClass route_class,
    boost::asio::any_io_executor disposal);

// Blocking: an uncached client for the route that sends every request through the named
// pipe, on the TLS library when `force_tls_library`.
std::expected<HttpClient, ClientBuildError> build_client_for_route(const RouteAwareClientPool& pool,
                                                                   const RouteKey& route,
                                                                   bool force_tls_library,
                                                                   std::string pipe_path);

// What one hop needs from its request's execution.
struct HopState {
  std::shared_ptr<RouteAwareClientPool> pool;
  TransportRequest request;
  // The caller's headers in call order: taken out by the first hop.
  std::optional<std::vector<std::pair<std::string, std::string>>> header_list;
  std::string initial_method;
  std::string initial_url;
  bool follows_redirects = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<RouteKey> previous_route;
};

// A redirect the pool follows: the next request, the URL that was redirected, and the
// redirect response (dropped unread once the next hop is set up).
struct RedirectOutcome {
  TransportRequest next;
  utils::url::Url hop_url;
  TransportResponse response;
};

// A final response, or a redirect (only when the pool follows redirects).
using HopOutcome = std::variant<TransportResponse, RedirectOutcome>;

// One hop: route, client, the request prepared for this route and the time left, the send,
// and the recoveries a failed send allows.
boost::asio::awaitable<std::expected<HopOutcome, HttpClientError>> execute_on_route(
    std::shared_ptr<HopState> hop);

// The time left before the deadline becomes the request's own limit; none left: Timeout.
std::expected<void, HttpClientError> remaining_request_timeout(
    TransportRequest& request, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace http_client
