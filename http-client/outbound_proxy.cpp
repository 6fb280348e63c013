/*
 * Works out the proxy route of a URL and puts a route on a transport builder. The URL is classed
 * by its original scheme, then rewritten by normalise_proxy_url; target and cache key come from
 * the rewritten text. On a miss, resolve runs the discovery under the cache mutex, while cached
 * gives up rather than wait. The cache stores raw decisions, and env_proxy_fallback turns one into
 * a route on every call, so a changed proxy variable takes effect without waiting for an entry to
 * expire.
 */
#include "http-client/outbound_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <string>
#include <variant>

#include "platform/environment.hpp"
#include "utils/ascii.hpp"
#include "utils/digest.hpp"
#include "utils/utf.hpp"

namespace http_client {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The scheme of an absolute URI (RFC 3986), lower case; nothing without one.
std::optional<std::string> uri_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  const bool valid = std::ranges::all_of(scheme, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!valid) return std::nullopt;
  return utils::ascii_lower(scheme);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

// Must be given the original text: once normalised, wss reads as https and would lose its extra
// HTTP_PROXY step in env_proxy_fallback.
ProxySchemeClass proxy_scheme_class(std::string_view url_text) {
  const auto scheme = uri_scheme(url_text);
  if (!scheme) return ProxySchemeClass::Other;
  if (*scheme == "http" || *scheme == "ws") return ProxySchemeClass::Http;
  if (*scheme == "https") return ProxySchemeClass::Https;
  if (*scheme == "wss") return ProxySchemeClass::Wss;
  return ProxySchemeClass::Other;
}

std::string normalise_proxy_url(std::string_view url_text) {
  if (url_text.starts_with("wss://")) return "https://" + std::string(url_text.substr(6));
  if (url_text.starts_with("ws://")) return "http://" + std::string(url_text.substr(5));
  return std::string(url_text);
}

std::optional<ProxyTarget> parse_proxy_target(std::string_view normalised) {
  auto scheme = uri_scheme(normalised);
  if (!scheme) return std::nullopt;
  // Lowering the case keeps the length, so the scheme's size plus one skips exactly the scheme and
  // its colon.
  std::string_view rest = normalised.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Allows bytes 0x21 to 0x7E, so spaces, control characters and non-ASCII host names give no
  // target.
  const bool printable = std::ranges::all_of(authority, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
  if (!printable) return std::nullopt;
  // Cuts at the last "@", so "user:p@ss@host" leaves "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:8080" gives host "::1" and port text "8080". After the
    // bracket only a colon or the end may follow.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    // Takes the first colon, so an IPv6 address without brackets leaves colons in the port text
    // and fails the digit test.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;

  ProxyTarget target{*scheme, utils::ascii_lower(host), 0};
  if (!port_text.empty()) {
    if (!std::ranges::all_of(port_text, is_digit)) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Catches both a number too large for unsigned and one that fits but exceeds 65535, such as
    // 70000; without the range test the cast would wrap it to 4464.
    if (error != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<std::uint16_t>(value);
  } else if (const auto port = default_port(target.scheme)) {
    target.port = *port;
  } else {
    return std::nullopt;
  }
  return target;
}

std::string system_proxy_cache_key(std::string_view normalised) {
  std::string input = "system-proxy-cache-v1";
  // Appended on its own, because a zero byte inside the literal would end the text there.
  input.push_back('\0');
  input.append(normalised);
  return utils::sha256_hex(input);
}

std::optional<std::string> read_proxy_env(std::string_view upper_name) {
  if (auto value = platform::get_environment_variable(upper_name);
      value && utils::is_utf8(*value)) {
    // A variable that is set but empty ends the search: with HTTPS_PROXY empty, a filled
    // https_proxy is not read.
    if (value->empty()) return std::nullopt;
    return value;
  }
  auto lower = platform::get_environment_variable(utils::ascii_lower(upper_name));
  if (!lower || !utils::is_utf8(*lower) || lower->empty()) return std::nullopt;
  return lower;
}

RouteKey env_proxy_fallback(ProxySchemeClass scheme_class, const ProxyDecision& decision) {
  if (std::holds_alternative<proxy_decision::Direct>(decision)) return route::Direct{};
  if (const auto* proxy = std::get_if<proxy_decision::ViaProxy>(&decision)) {
    // A proxy from the system decision carries no bypass list; NO_PROXY is read only for proxies
    // taken from the environment.
    return route::ViaProxy{proxy->proxy_url, std::nullopt};
  }
  // Order is priority, and the first non-empty value wins. With only HTTP_PROXY set, a wss URL
  // uses it while an https URL goes direct.
  static constexpr std::string_view https[] = {"HTTPS_PROXY", "ALL_PROXY"};
  static constexpr std::string_view wss[] = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"};
  static constexpr std::string_view http[] = {"HTTP_PROXY", "ALL_PROXY"};
  static constexpr std::string_view other[] = {"ALL_PROXY"};
  std::span<const std::string_view> names = other;
  switch (scheme_class) {
    case ProxySchemeClass::Https:
      names = https;
      break;
    case ProxySchemeClass::Wss:
      names = wss;
      break;
    case ProxySchemeClass::Http:
      names = http;
      break;
    case ProxySchemeClass::Other:
      break;
  }
  for (std::string_view name : names) {
    if (auto value = read_proxy_env(name)) {
      // The text is passed on unparsed, so a malformed value does not fall through to the next
      // name; apply_outbound_proxy judges it.
      return route::ViaProxy{std::move(*value), read_proxy_env("NO_PROXY")};
    }
  }
  return route::Direct{};
}

SystemProxyCache::SystemProxyCache(Clock clock, Discovery discovery)
    : clock_(std::move(clock)), discovery_(std::move(discovery)) {}

// The caller must hold the mutex, as this may erase the entry it finds.
std::optional<ProxyDecision> SystemProxyCache::lookup(const std::string& key,
                                                      std::chrono::steady_clock::time_point now) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // An entry is dead from the very instant of its expiry, matching the sweep in resolve.
  if (found->second.expiry > now) return found->second.decision;
  entries_.erase(found);
  return std::nullopt;
}

std::optional<RouteKey> SystemProxyCache::cached(std::string_view url_text) {
  const ProxySchemeClass scheme_class = proxy_scheme_class(url_text);
  const std::string normalised = normalise_proxy_url(url_text);
  // Text without a usable target goes direct, with neither the cache nor the environment
  // consulted.
  if (!parse_proxy_target(normalised)) return route::Direct{};
  std::optional<ProxyDecision> decision;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    // The mutex may be held for a whole discovery, so a busy cache is reported like a miss and the
    // caller has to use resolve for an answer.
    if (!lock.owns_lock()) return std::nullopt;
    decision = lookup(system_proxy_cache_key(normalised), clock_());
  }
  if (!decision) return std::nullopt;
  return env_proxy_fallback(scheme_class, *decision);
}

RouteKey SystemProxyCache::resolve(std::string_view url_text) {
  const ProxySchemeClass scheme_class = proxy_scheme_class(url_text);
  const std::string normalised = normalise_proxy_url(url_text);
  const auto target = parse_proxy_target(normalised);
  if (!target) return route::Direct{};
  std::optional<ProxyDecision> decision;
  {
    // Kept through the discovery, so a second caller for the same URL waits and then finds the
    // fresh entry instead of asking the system again.
    std::lock_guard lock(mutex_);
    const std::string key = system_proxy_cache_key(normalised);
    decision = lookup(key, clock_());
    if (!decision) {
      decision = discovery_(normalised, *target);
      // Read again because the discovery may be slow: one that starts at 0 s and fails at 8 s
      // expires at 13 s, not at 5 s.
      const auto now = clock_();
      const auto expiry = now + (std::holds_alternative<proxy_decision::Failed>(*decision)
                                     ? std::chrono::steady_clock::duration(failed_lifetime)
                                     : std::chrono::steady_clock::duration(lifetime));
      // Dead entries go first, so a live one is evicted only when 256 live ones remain.
      std::erase_if(entries_, [now](const auto& entry) { return entry.second.expiry <= now; });
      if (entries_.size() >= capacity && !entries_.contains(key)) {
        // The entry closest to expiry goes, not the oldest: a failure stored at 10 s (until 15 s)
        // leaves before a success stored at 0 s (until 60 s).
        const auto earliest = std::ranges::min_element(
            entries_, {}, [](const auto& entry) { return entry.second.expiry; });
        entries_.erase(earliest);
      }
      entries_.insert_or_assign(key, Entry{*decision, expiry});
    }
  }
  return env_proxy_fallback(scheme_class, *decision);
}

std::size_t SystemProxyCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

SystemProxyCache& system_proxy_cache() {
  // Lives to the end of the process: a blocking lookup may still run while it exits.
  static SystemProxyCache* const cache =
      new SystemProxyCache([] { return std::chrono::steady_clock::now(); }, system_proxy_for_url);
  return *cache;
}

const std::shared_ptr<AsyncPermit>& system_proxy_lookup_lock() {
  static const std::shared_ptr<AsyncPermit> lock = AsyncPermit::create();
  return lock;
}

// Takes no context and so cannot see system_proxy_routing; the caller must check that setting
// itself.
std::optional<RouteKey> cached_system_proxy(std::string_view url_text) {
  return system_proxy_cache().cached(url_text);
}

RouteKey resolve_system_proxy(const ClientContext& context, std::string_view url_text) {
  if (!context.system_proxy_routing) return route::ClientDefault{};
  return system_proxy_cache().resolve(url_text);
}

std::expected<void, ClientBuildError> apply_outbound_proxy(TransportBuilder& builder,
                                                           RouteClass route_class,
                                                           const RouteKey& route) {
  if (std::holds_alternative<route::ClientDefault>(route)) return {};
  if (std::holds_alternative<route::Direct>(route)) {
    builder.no_proxy();
    return {};
  }
  // ClientDefault and Direct have returned above; std::get would throw for any alternative other
  // than ViaProxy.
  const auto& via = std::get<route::ViaProxy>(route);
  // "proxy.corp:3128" reads as scheme "proxy.corp", "10.0.0.1:3128" as no URL at all: both
  // are read again as http. A scheme the transport takes stays, so "http://:3128" is invalid
  // rather than a proxy named "http".
  auto proxy = TransportProxy::parse(via.proxy_url);
  const auto scheme = uri_scheme(via.proxy_url);
  if (!proxy && !(scheme && TransportProxy::accepts_scheme(*scheme))) {
    proxy = TransportProxy::parse("http://" + via.proxy_url);
  }
  // The builder is first touched after the proxy has parsed, so a failure leaves it as it was.
  if (!proxy)
    return std::unexpected(ClientBuildError(ClientBuildError::InvalidProxyConfig{route_class}));
  if (via.no_proxy) {
    builder.proxy(std::move(*proxy).with_no_proxy(*via.no_proxy));
  } else {
    builder.proxy(std::move(*proxy));
  }
  return {};
}

}  // namespace http_client
