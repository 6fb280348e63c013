#include "http-client/route_key.hpp"

#include <functional>
#include <string_view>

namespace http_client {

namespace {

std::size_t mix(std::size_t hash, std::size_t value) {
  return hash ^ (value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2));
}

}  // namespace

std::size_t RouteKeyHash::operator()(const RouteKey& key) const {
  const std::hash<std::string_view> bytes;
  std::size_t hash = mix(seed, key.index());
  if (const auto* proxy = std::get_if<route::ViaProxy>(&key)) {
    hash = mix(hash, bytes(proxy->proxy_url));
    hash = mix(hash, proxy->no_proxy.has_value() ? 1 : 0);
    if (proxy->no_proxy) hash = mix(hash, bytes(*proxy->no_proxy));
  }
  return hash;
}

}  // namespace http_client
