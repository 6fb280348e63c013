#pragma once
// The transport's cookie hook: the store a client consults for every request and tells of
// every response. The transport keeps no cookies itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/url/url.hpp"

namespace http_client {

class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // The "set-cookie" values of a response from `url`.
  virtual void set_cookies(const std::vector<std::string_view>& values,
                           const utils::url::Url& url) = 0;
  // The "cookie" header value for a request to `url`, or nothing.
  virtual std::optional<std::string> cookies(const utils::url::Url& url) const = 0;
};

}  // namespace http_client
