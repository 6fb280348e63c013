// The proxy settings the program reads as text: a proxy URL (as the environment or the
// system gives it), a WinHTTP or PAC proxy list, and a bypass list. The first line is the
// list or URL, the rest the target URL for the bypass check.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "http-client/outbound_proxy.hpp"
#include "http-client/system_proxy.hpp"
#include "http-client/transport.hpp"
#include "http-client/windows_proxy_auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const auto [first, rest] = fuzz::split_first_line(text);
  (void)http_client::proxy_scheme_class(first);
  const std::string normalised = http_client::normalise_proxy_url(first);
  (void)http_client::parse_proxy_target(normalised);
  if (const auto proxy = http_client::TransportProxy::parse(first)) {
    // What the transport is given reads again as the same proxy.
    const auto again = http_client::TransportProxy::parse(proxy->url());
    FUZZ_CHECK(again && again->url() == proxy->url());
  }
  if (const auto route = http_client::parse_winauth_proxy_route(first)) {
    FUZZ_CHECK(route->scheme() == "http" || route->scheme() == "https");
  }
  for (const std::string_view scheme : {"http", "https"}) {
    (void)http_client::parse_proxy_list(first, scheme);
  }
  const auto target = http_client::parse_proxy_target(http_client::normalise_proxy_url(rest));
  const http_client::ProxyTarget fallback{"https", "download.varnu.example", 443};
  (void)http_client::no_proxy_matches(first, target ? *target : fallback);
  return 0;
}
