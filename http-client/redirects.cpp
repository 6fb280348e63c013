/*
 * Decides how a redirect response turns into the next request and which headers may travel with
 * it. `redirect_target` resolves the location, `redirect_request` builds the follow-up, and the
 * two header functions then edit a header map for the hop from one URL to the next. Both rely on
 * `same_origin`, and nothing here keeps state between calls.
 */
#include "http-client/redirects.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace http_client {

namespace {

bool is_location_byte(char c) {
  // Where plain `char` is signed, bytes from 0x80 up would be negative; the cast makes the range
  // test reject them, such as the 0xC3 that starts a UTF-8 "é".
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
}

// These describe a body, so they must not stay on a request that no longer has one.
constexpr std::array<std::string_view, 4> content_headers = {
    "content-type", "content-length", "content-encoding", "transfer-encoding"};

constexpr std::array<std::string_view, 5> credential_headers = {
    "authorization", "cookie", "proxy-authorization", "www-authenticate", "cookie2"};

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<utils::url::Url> redirect_target(const TransportResponse& response) {
  const std::string* location = response.headers.get("location");
  if (location == nullptr) return std::nullopt;
  if (!std::all_of(location->begin(), location->end(), is_location_byte)) return std::nullopt;
  auto resolved = utils::url::parse(*location, &response.url);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::optional<TransportRequest> redirect_request(
    int status, const std::string& method, const HeaderMap& headers,
    std::optional<std::chrono::milliseconds> timeout,
    const std::optional<TransportRequest>& request_copy, const utils::url::Url& target) {
  // A 302 to a POST becomes a GET, while a 302 to a PUT goes on to the copy below and stays a PUT.
  const bool becomes_get = status == 303 || ((status == 301 || status == 302) && method == "POST");
  if (becomes_get) {
    TransportRequest next;
    next.method = (status == 303 && method == "HEAD") ? "HEAD" : "GET";
    next.url = target;
    next.headers = headers;
    for (std::string_view name : content_headers) next.headers.remove(name);
    next.timeout = timeout;
    return next;
  }
  // Keeps other statuses, such as 304, from resending the copy.
  if (status != 301 && status != 302 && status != 307 && status != 308) return std::nullopt;
  if (!request_copy) return std::nullopt;
  // Only the URL changes. `headers` and `timeout` are used for the rebuilt request above; the copy
  // brings its own.
  TransportRequest next = *request_copy;
  next.url = target;
  return next;
}

bool same_origin(const utils::url::Url& a, const utils::url::Url& b) {
  if (a.scheme() != b.scheme()) return false;
  if (a.host().has_value() != b.host().has_value()) return false;
  if (a.host() && a.host()->serialized != b.host()->serialized) return false;
  // An explicit default port makes no difference: https with port 443 equals https without a port.
  return a.port_or_default() == b.port_or_default();
}

void strip_sensitive_headers(HeaderMap& headers, const utils::url::Url& from,
                             const utils::url::Url& to, bool strip_sensitive) {
  if (same_origin(from, to)) return;
  for (std::string_view name : credential_headers) headers.remove(name);
  if (!strip_sensitive) return;
  // Names are copied first and removed afterwards, since removing during the walk would shift the
  // indexes that `sensitive_at` is asked about.
  std::vector<std::string> marked;
  for (std::size_t i = 0; i < headers.entries().size(); ++i) {
    if (headers.sensitive_at(i)) marked.push_back(headers.entries()[i].first);
  }
  for (const std::string& name : marked) headers.remove(name);
}

void redirect_referer(HeaderMap& headers, const utils::url::Url& from, const utils::url::Url& to) {
  // Removed before any return, so an earlier hop's referer never stays behind.
  headers.remove("referer");
  if (from.scheme() == "https" && to.scheme() == "http") return;
  utils::url::Url referer = from;
  referer.clear_credentials();
  referer.clear_fragment();
  if (!same_origin(from, to)) {
    referer.set_root_path();
    referer.clear_query();
  }
  std::string text = referer.href();
  if (is_header_value(text)) headers.set("referer", std::move(text));
}

}  // namespace http_client
