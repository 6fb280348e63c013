#pragma once
// The transport's cookie hook: the store a client consults for every request and tells of
// every response. The transport keeps no cookies itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/url/url.hpp"

namespace http_client {

// A Cookie header value, or one cookie text such as "name=value", that may be marked as a
// secret.
struct CookieHeaderValue {
  std::string text;
  bool sensitive = false;
  friend bool operator==(const CookieHeaderValue&, const CookieHeaderValue&) = default;
};

class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // The "set-cookie" values of a response from `url`, in order.
  virtual void set_cookies(const std::vector<std::string_view>& values,
                           const utils::url::Url& url) = 0;
  // The "cookie" header value for a request to `url`, or nothing. Not const: a store may
  // note which of its cookies were used.
  virtual std::optional<CookieHeaderValue> cookies(const utils::url::Url& url) = 0;
};

}  // namespace http_client
