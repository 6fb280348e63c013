#pragma once
// The route of a hop: the system proxy decision for its URL (cached process-wide), with the
// proxy environment variables as the fallback when the system lookup failed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http-client/async_permit.hpp"
#include "http-client/client_context.hpp"
#include "http-client/error.hpp"
#include "http-client/route_key.hpp"
#include "http-client/system_proxy.hpp"
#include "http-client/transport.hpp"

namespace http_client {

// From the URL as the caller gave it: http and ws, https, wss, anything else.
enum class ProxySchemeClass : std::uint8_t { Http = 0, Https = 1, Wss = 2, Other = 3 };

ProxySchemeClass proxy_scheme_class(std::string_view url_text);

// "wss://" becomes "https://" and "ws://" becomes "http://"; anything else stays.
std::string normalise_proxy_url(std::string_view url_text);

// Scheme, host and port of a normalised absolute URL; nothing without a scheme, an
// authority or a known port.
std::optional<ProxyTarget> parse_proxy_target(std::string_view normalised);

// SHA-256 of "system-proxy-cache-v1", a zero byte and the normalised URL, in lower-case hex.
std::string system_proxy_cache_key(std::string_view normalised);

// The variable under its upper-case name; only when that is unset or not Unicode, under its
// lower-case name. Empty counts as unset.
std::optional<std::string> read_proxy_env(std::string_view upper_name);

// The route of a decision: the environment is consulted only when the lookup failed.
RouteKey env_proxy_fallback(ProxySchemeClass scheme_class, const ProxyDecision& decision);

// Decisions per URL: 60 seconds, 5 after a failed lookup; at most 256 entries. The mutex is
// held across a lookup, so lookups never run in parallel.
class SystemProxyCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Discovery = std::function<ProxyDecision(std::string_view url, const ProxyTarget&)>;

  static constexpr std::chrono::seconds lifetime{60};
  static constexpr std::chrono::seconds failed_lifetime{5};
  static constexpr std::size_t capacity = 256;

  SystemProxyCache(Clock clock, Discovery discovery);

  // Never waits: no answer when the cache is busy or holds no live entry.
  std::optional<RouteKey> cached(std::string_view url_text);
  // Blocking: looks the URL up when the cache has no live entry.
  RouteKey resolve(std::string_view url_text);

  std::size_t size() const;

 private:
  struct Entry {
    ProxyDecision decision;
    std::chrono::steady_clock::time_point expiry;
  };
  std::optional<ProxyDecision> lookup(const std::string& key,
                                      std::chrono::steady_clock::time_point now);

  Clock clock_;
  Discovery discovery_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide cache over the system's proxy discovery and the steady clock.
SystemProxyCache& system_proxy_cache();

// The process-wide lock that queues the tasks needing a blocking lookup.
const std::shared_ptr<AsyncPermit>& system_proxy_lookup_lock();

std::optional<RouteKey> cached_system_proxy(std::string_view url_text);
// Blocking. ClientDefault when the context does not route through the system proxy.
RouteKey resolve_system_proxy(const ClientContext& context, std::string_view url_text);

// Puts the route on a transport builder: ClientDefault leaves it alone, Direct removes every
// proxy, ViaProxy installs that proxy (a text without a usable scheme is read as "http://"
// followed by it) with the route's bypass list. A proxy that does not parse even so is
// `InvalidProxyConfig` with the pool's route class.
std::expected<void, ClientBuildError> apply_outbound_proxy(TransportBuilder& builder,
                                                           RouteClass route_class,
                                                           const RouteKey& route);

}  // namespace http_client
