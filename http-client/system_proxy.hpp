#pragma once
// System proxy discovery: what the user's Windows Internet proxy settings say for one target
// URL (a PAC script, automatic detection, or the static proxy with its bypass list). Blocking:
// run only on a blocking-task thread. Nothing here caches or reads the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace http_client {

enum class SystemProxyErrorKind : std::uint8_t {
  AutoProxyFailed = 0,
  Timeout = 1,
  LoginFailure = 2,
  SecureFailure = 3,
  InvalidUrl = 4,
  InvalidProxyList = 5,
  Other = 6,
};

// The kind of a failed WinHTTP call's error code.
SystemProxyErrorKind system_proxy_error_kind(std::uint32_t code);

namespace proxy_decision {
struct Direct {
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct ViaProxy {
  std::string proxy_url;  // scheme, "://", host and port
  friend bool operator==(const ViaProxy&, const ViaProxy&) = default;
};
struct Failed {
  SystemProxyErrorKind kind = SystemProxyErrorKind::Other;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace proxy_decision

using ProxyDecision =
    std::variant<proxy_decision::Direct, proxy_decision::ViaProxy, proxy_decision::Failed>;

// The target as discovery sees it: lower-case scheme and host (IPv6 without brackets) and the
// explicit or default port.
struct ProxyTarget {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

// The proxy for `url_text` (already normalised: ws and wss read as http and https).
ProxyDecision system_proxy_for_url(std::string_view url_text, const ProxyTarget& target);

// A WinHTTP or PAC proxy list ("PROXY a:1; DIRECT", "http=p1:80;https=p2:443", "p:8080").
namespace proxy_list {
struct Direct {
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct Proxy {
  std::string url;
  friend bool operator==(const Proxy&, const Proxy&) = default;
};
struct InvalidList {  // nothing usable, and at least one entry was invalid
  friend bool operator==(const InvalidList&, const InvalidList&) = default;
};
struct NothingUsable {
  friend bool operator==(const NothingUsable&, const NothingUsable&) = default;
};
}  // namespace proxy_list
using ProxyListResult = std::variant<proxy_list::Direct, proxy_list::Proxy, proxy_list::InvalidList,
                                     proxy_list::NothingUsable>;

ProxyListResult parse_proxy_list(std::string_view list, std::string_view target_scheme);

// Whether an entry of a comma-separated bypass list matches the target.
bool no_proxy_matches(std::string_view list, const ProxyTarget& target);

}  // namespace http_client
