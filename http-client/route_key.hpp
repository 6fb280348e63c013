#pragma once
// The outbound route of one hop, and the key of a pool's route client cache.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace http_client {

namespace route {
// The system proxy facility was not consulted: the transport keeps its own proxy handling.
struct ClientDefault {
  friend bool operator==(const ClientDefault&, const ClientDefault&) = default;
};
struct Direct {
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct ViaProxy {
  std::string proxy_url;                // as the route lookup produced it, not normalised
  std::optional<std::string> no_proxy;  // the bypass list that goes with it
  friend bool operator==(const ViaProxy&, const ViaProxy&) = default;
};
}  // namespace route

// Equal keys are the same variant, and for ViaProxy the same texts byte for byte (an absent
// bypass list differs from an empty one).
using RouteKey = std::variant<route::ClientDefault, route::Direct, route::ViaProxy>;

// Covers the variant number, then for ViaProxy the proxy URL, whether a bypass list is
// present and its bytes; seeded so that each cache hashes differently.
struct RouteKeyHash {
  std::size_t seed = 0;
  std::size_t operator()(const RouteKey& key) const;
};

}  // namespace http_client
