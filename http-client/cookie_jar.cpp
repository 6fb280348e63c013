/*
 * Parses Set-Cookie values into an in-memory cookie store and writes the Cookie header for a URL.
 * set_cookie does its parsing and checks on locals, then takes the mutex to insert or replace,
 * drop expired cookies and enforce the size limits. cookie_header takes the same mutex, drops
 * expired cookies, and selects by host, path and scheme. Both advance tick_, a logical clock that
 * gives cookies their creation order and their recency for eviction. Wall-clock time decides
 * expiry alone.
 */
#include "http-client/cookie_jar.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "utils/ascii.hpp"

namespace http_client {

namespace {

using std::chrono::sys_seconds;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The colon (0x3A) lies in the gap between two ranges, so "10:18:14" stays one token, while
// "09-Jun-94" splits into three. Bytes from 0x80 up are not delimiters; callers cast to unsigned
// char so that they don't turn negative.
bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// The value of the leading `min` to `max` digits of `token` when no digit follows them.
std::optional<int> leading_number(std::string_view token, std::size_t min, std::size_t max,
                                  std::size_t* used = nullptr) {
  std::size_t count = 0;
  while (count < token.size() && is_digit(token[count])) ++count;
  // A longer run of digits is refused, not cut short: "2021" with a maximum of 2 gives nothing,
  // which keeps a year from being read as a day. The small maximum also keeps the sum below within
  // int.
  if (count < min || count > max) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (token[i] - '0');
  if (used != nullptr) *used = count;
  return value;
}

// hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then optionally a non-digit and anything.
std::optional<std::array<int, 3>> parse_time(std::string_view token) {
  std::array<int, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t used = 0;
    const auto part = leading_number(token, 1, 2, &used);
    if (!part) return std::nullopt;
    parts[i] = *part;
    token.remove_prefix(used);
    // Only the first two numbers need a colon after them. What follows the third is ignored unless
    // it is a digit: "10:18:14x" passes, "10:18:145" does not.
    if (i < 2) {
      if (token.empty() || token.front() != ':') return std::nullopt;
      token.remove_prefix(1);
    }
  }
  return parts;
}

std::optional<unsigned> parse_month(std::string_view token) {
  static constexpr std::array<std::string_view, 12> months = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, in either case, so "June" gives 6. The length check keeps
  // shorter tokens from matching.
  if (token.size() < 3) return std::nullopt;
  for (unsigned i = 0; i < months.size(); ++i) {
    if (utils::ascii_iequals(token.substr(0, 3), months[i])) return i + 1;
  }
  return std::nullopt;
}

// The path a cookie gets without a Path attribute: the request path up to its last "/".
std::string default_path(const utils::url::Url& url) {
  // "/a/b" gives "/a", and both "/a" and "/" give "/". The result has no trailing slash except for
  // the root itself.
  const std::string path = url.path();
  if (path.empty() || path.front() != '/') return "/";
  const auto last = path.rfind('/');
  if (last == 0) return "/";
  return path.substr(0, last);
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The prefix must end at a path segment: "/docs" covers "/docs/a" but not "/docsearch". The
  // index is in range because equal paths returned above, so the request path is longer here.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

bool domain_matches(const utils::url::Host& host, std::string_view domain) {
  if (host.serialized == domain) return true;
  // An IP address matches only as a whole; suffix matching is for domain names. For those the
  // suffix must start after a dot: "example.com" covers "a.example.com" but not "badexample.com".
  if (host.kind != utils::url::HostKind::Domain) return false;
  const std::string_view name = host.serialized;
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

sys_seconds add_seconds(sys_seconds from, long long delta) {
  // Compares against the room left before adding, because the sum itself could overflow; a delta
  // that doesn't fit becomes the latest time.
  const long long room = std::numeric_limits<long long>::max() - from.time_since_epoch().count();
  if (delta >= room) return sys_seconds::max();
  return from + std::chrono::seconds(delta);
}

// Max-Age: an optional "-" and digits, else the attribute is ignored.
std::optional<sys_seconds> parse_max_age(std::string_view value, sys_seconds now) {
  if (value.empty()) return std::nullopt;
  const bool negative = value.front() == '-';
  const std::string_view digits = negative ? value.substr(1) : value;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return std::nullopt;
  }
  // Zero and negative ages become the earliest time, which counts as expired at once. A lone "-"
  // or a leading "+" was already refused above.
  if (negative) return sys_seconds::min();
  long long delta = 0;
  for (char c : digits) {
    // Checked before the multiplication, so that delta * 10 plus a digit of up to 9 still fits.
    // Larger ages saturate to a cookie that never expires.
    if (delta > (std::numeric_limits<long long>::max() - 9) / 10) return sys_seconds::max();
    delta = delta * 10 + (c - '0');
  }
  if (delta == 0) return sys_seconds::min();
  return add_seconds(now, delta);
}

bool is_secure_scheme(const utils::url::Url& url) {
  return url.scheme() == "https" || url.scheme() == "wss";
}

}  // namespace

// Reads date parts in nearly any order. Each token is offered to the fields still empty, in the
// order time, day, month, year, and the first that accepts it keeps it. In "Wed, 09 Jun 2021
// 10:18:14 GMT", "Wed" fits nothing, "09" becomes the day, "Jun" the month, "2021" the year and
// "10:18:14" the time.
std::optional<sys_seconds> parse_cookie_date(std::string_view text) {
  std::optional<std::array<int, 3>> time;
  std::optional<int> day;
  std::optional<unsigned> month;
  std::optional<int> year;

  std::size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() &&
           is_date_delimiter(static_cast<unsigned char>(text[position]))) {
      ++position;
    }
    const std::size_t start = position;
    while (position < text.size() &&
           !is_date_delimiter(static_cast<unsigned char>(text[position]))) {
      ++position;
    }
    const std::string_view token = text.substr(start, position - start);
    // Empty only when the text ends in delimiters; the outer loop then stops.
    if (token.empty()) continue;
    if (!time) {
      if ((time = parse_time(token))) continue;
    }
    if (!day) {
      if ((day = leading_number(token, 1, 2))) continue;
    }
    if (!month) {
      if ((month = parse_month(token))) continue;
    }
    if (!year) year = leading_number(token, 2, 4);
  }
  if (!time || !day || !month || !year) return std::nullopt;
  int full_year = *year;
  // Two-digit years: 94 becomes 1994 and 21 becomes 2021. The second test can't fire after the
  // first, since the result is then at least 1970.
  if (full_year >= 70 && full_year <= 99) full_year += 1900;
  if (full_year >= 0 && full_year <= 69) full_year += 2000;
  const auto [hour, minute, second] = *time;
  if (*day < 1 || *day > 31 || full_year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(full_year), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days that the range check lets through, such as 30 February.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

CookieJar::CookieJar(Clock now) : clock_(std::move(now)) {}

sys_seconds CookieJar::now() const {
  return std::chrono::floor<std::chrono::seconds>(clock_());
}

// Ignores the whole cookie when the URL has no host, the pair has no "=", the name is empty, or
// the Domain attribute doesn't cover the host. An empty value is accepted. A bad attribute doesn't
// reject the cookie by itself.
void CookieJar::set_cookie(std::string_view set_cookie, const utils::url::Url& url) {
  if (!url.host()) return;
  const utils::url::Host& host = *url.host();

  const auto semicolon = set_cookie.find(';');
  const std::string_view pair = set_cookie.substr(0, semicolon);
  std::string_view attributes =
      semicolon == std::string_view::npos ? std::string_view() : set_cookie.substr(semicolon);
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view name = utils::trim_blanks(pair.substr(0, equals));
  if (name.empty()) return;

  const sys_seconds current = now();
  Cookie cookie;
  cookie.name = std::string(name);
  cookie.value = std::string(utils::trim_blanks(pair.substr(equals + 1)));
  std::optional<sys_seconds> expires;
  std::optional<sys_seconds> max_age;
  std::optional<std::string> domain;
  std::optional<std::string> path;

  // At the top of each round attributes is empty or starts with ";". From "; Path=/; Secure" the
  // first round takes "Path=/" and leaves "; Secure".
  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ";"
    const auto next = attributes.find(';');
    const std::string_view av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
    const auto av_equals = av.find('=');
    const std::string_view av_name = utils::trim_blanks(av.substr(0, av_equals));
    const std::string_view av_value = av_equals == std::string_view::npos
                                          ? std::string_view()
                                          : utils::trim_blanks(av.substr(av_equals + 1));
    if (utils::ascii_iequals(av_name, "expires")) {
      // An unreadable Expires or Max-Age leaves an earlier good one in place; otherwise the last
      // one wins.
      if (auto date = parse_cookie_date(av_value)) expires = date;
    } else if (utils::ascii_iequals(av_name, "max-age")) {
      if (auto age = parse_max_age(av_value, current)) max_age = age;
    } else if (utils::ascii_iequals(av_name, "domain")) {
      if (av_value.empty()) continue;
      domain = utils::ascii_lower(av_value.front() == '.' ? av_value.substr(1) : av_value);
    } else if (utils::ascii_iequals(av_name, "path")) {
      // Unlike the dates, a bad Path clears an earlier one, so the default path applies.
      path = av_value.empty() || av_value.front() != '/' ? std::nullopt
                                                         : std::optional<std::string>(av_value);
    } else if (utils::ascii_iequals(av_name, "secure")) {
      cookie.secure_only = true;
    }
  }

  // Max-Age beats Expires whatever their order. With neither, the cookie has no expiry and stays
  // until it is replaced or evicted.
  cookie.expiry = max_age ? *max_age : expires ? *expires : sys_seconds::max();
  // A Domain of just "." is empty once its dot is gone, and is treated as absent: the cookie goes
  // back only to this exact host.
  if (domain && !domain->empty()) {
    if (!domain_matches(host, *domain)) return;
    cookie.host_only = false;
    cookie.domain = std::move(*domain);
  } else {
    cookie.domain = host.serialized;
  }
  cookie.path = path ? std::move(*path) : default_path(url);

  // Copied because the cookie is moved into the store before evict needs its domain.
  const std::string written_domain = cookie.domain;
  const std::lock_guard lock(mutex_);
  cookie.creation = cookie.last_access = ++tick_;
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& old) {
    return old.name == cookie.name && old.domain == cookie.domain && old.path == cookie.path;
  });
  if (same != cookies_.end()) {
    // A replaced cookie keeps its creation tick, so its place in the Cookie header doesn't change
    // when its value does.
    cookie.creation = same->creation;
    *same = std::move(cookie);
  } else {
    cookies_.push_back(std::move(cookie));
  }
  // Runs after the insertion, which is how a server deletes a cookie: Max-Age=0 replaces the old
  // entry, then this removes it. It also comes before evict, so expired cookies don't push out
  // live ones.
  remove_expired(current);
  evict(written_domain);
}

// Returns nothing, not an empty string, when no cookie applies. Sending counts as use: it renews
// last_access and so protects those cookies from eviction.
std::optional<std::string> CookieJar::cookie_header(const utils::url::Url& url) {
  if (!url.host()) return std::nullopt;
  const utils::url::Host& host = *url.host();
  const std::string request_path = url.path();
  const bool secure = is_secure_scheme(url);

  const std::lock_guard lock(mutex_);
  remove_expired(now());
  // These pointers into cookies_ stay valid because the lock is held and nothing is added or
  // erased until the header is complete.
  std::vector<Cookie*> matching;
  for (Cookie& cookie : cookies_) {
    const bool host_ok =
        cookie.host_only ? host.serialized == cookie.domain : domain_matches(host, cookie.domain);
    if (!host_ok || !path_matches(request_path, cookie.path)) continue;
    if (cookie.secure_only && !secure) continue;
    matching.push_back(&cookie);
  }
  if (matching.empty()) return std::nullopt;
  // Longer paths come first, so "/docs" precedes "/"; equal lengths go by age, oldest first.
  std::sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->creation < b->creation;
  });
  std::string header;
  // One tick for the whole header: cookies sent together are equally recent.
  const std::uint64_t access = ++tick_;
  for (Cookie* cookie : matching) {
    if (!header.empty()) header += "; ";
    header += cookie->name;
    header += '=';
    header += cookie->value;
    cookie->last_access = access;
  }
  return header;
}

// May count cookies that have expired since the last call that removed them.
std::size_t CookieJar::size() const {
  const std::lock_guard lock(mutex_);
  return cookies_.size();
}

// Takes no lock, and neither does evict; the caller must hold mutex_. A cookie whose expiry equals
// the current second is already gone.
void CookieJar::remove_expired(sys_seconds current) {
  std::erase_if(cookies_, [&](const Cookie& cookie) { return cookie.expiry <= current; });
}

// Applies the per-domain limit first, then the overall one, which may drop cookies of any domain,
// even the one just written.
void CookieJar::evict(const std::string& written_domain) {
  auto drop_least_recent = [this](auto&& selected) {
    auto oldest = cookies_.end();
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
      if (selected(*it) && (oldest == cookies_.end() || it->last_access < oldest->last_access)) {
        oldest = it;
      }
    }
    // The selection must match at least one cookie, since erasing end() is undefined. Both loops
    // ensure it by running only while a count is above its limit. On equal ticks the one stored
    // first goes.
    cookies_.erase(oldest);
  };
  // Only the domain just written can be over its limit.
  auto in_domain = [&](const Cookie& cookie) { return cookie.domain == written_domain; };
  while (static_cast<std::size_t>(std::count_if(cookies_.begin(), cookies_.end(), in_domain)) >
         max_cookies_per_domain) {
    drop_least_recent(in_domain);
  }
  while (cookies_.size() > max_cookies) {
    drop_least_recent([](const Cookie&) { return true; });
  }
}

}  // namespace http_client
