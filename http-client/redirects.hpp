#pragma once
// Redirects that a route-aware pool follows itself: which responses redirect and where to,
// the next request, and what of the current request's headers may go along to the target.

#include <chrono>
#include <optional>
#include <string>

#include "http-client/header_map.hpp"
#include "http-client/transport.hpp"
#include "utils/url/url.hpp"

namespace http_client {

// At most this many redirects are followed in one execution.
inline constexpr std::uint64_t max_redirects = 10;

bool is_redirect_status(int status);

// The "location" of the response resolved against the response's URL; nothing without one,
// with a byte outside TAB and 0x20 to 0x7E, or when it does not resolve.
std::optional<utils::url::Url> redirect_target(const TransportResponse& response);

// The request that follows a redirect `status` to `target`. 303, and 301/302 to a POST,
// become a GET (303 keeps HEAD) without body and content headers; the others resend the copy
// of the current request, so without a copy there is no redirect.
std::optional<TransportRequest> redirect_request(
    int status, const std::string& method, const HeaderMap& headers,
    std::optional<std::chrono::milliseconds> timeout,
    const std::optional<TransportRequest>& request_copy, const utils::url::Url& target);

// Same scheme, host text and effective port.
bool same_origin(const utils::url::Url& a, const utils::url::Url& b);

// Across origins: the credential headers go, and with `strip_sensitive` every header that
// holds a value marked sensitive.
void strip_sensitive_headers(HeaderMap& headers, const utils::url::Url& from,
                             const utils::url::Url& to, bool strip_sensitive);

// The Referer of the next request: the redirecting URL without credentials and fragment,
// only its origin across origins, none from https to http.
void redirect_referer(HeaderMap& headers, const utils::url::Url& from, const utils::url::Url& to);

}  // namespace http_client
