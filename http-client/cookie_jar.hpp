#pragma once
// Cookies kept in memory the way RFC 6265 (section 5) parses, stores and matches them: host-only
// and domain cookies, paths, expiry from Max-Age or Expires, the Secure flag, replacement of a
// cookie of the same name, domain and path, and eviction of the least recently used ones
// beyond the limits. Safe to share between threads.
//
// No public-suffix list is consulted: the jar serves only the cookie policy, which already
// limits the hosts that may set and receive cookies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/url/url.hpp"

namespace http_client {

// A cookie-date of RFC 6265 (5.1.1): the lenient format of Expires, as UTC.
std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text);

class CookieJar {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t max_cookies_per_domain = 50;
  static constexpr std::size_t max_cookies = 3000;

  explicit CookieJar(Clock now = &std::chrono::system_clock::now);

  // Stores the cookie of one Set-Cookie value received from `url`; a value that does not parse
  // or that the storage rules refuse (a Domain the host is not in) is ignored.
  void set_cookie(std::string_view set_cookie, const utils::url::Url& url);

  // The Cookie header for a request to `url`: its cookies' name=value pairs joined with "; ",
  // longest path first, or nothing when no cookie applies.
  std::optional<std::string> cookie_header(const utils::url::Url& url);

  std::size_t size() const;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::chrono::sys_seconds expiry;
    std::uint64_t creation = 0;     // order of creation; a replacement keeps the old one
    std::uint64_t last_access = 0;  // order of last use, for eviction
    bool host_only = true;
    bool secure_only = false;
  };

  std::chrono::sys_seconds now() const;
  void remove_expired(std::chrono::sys_seconds now);
  void evict(const std::string& written_domain);

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t tick_ = 0;
};

}  // namespace http_client
