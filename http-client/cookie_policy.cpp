/*
 * Filters cookies on their way into and out of a CookieJar. Exchanges pass the URL check first;
 * names are then tested against the allow list, once when a Set-Cookie value is stored and again
 * when the jar's header is reduced for sending. PolicyCookieStore appends fixed cookies to the
 * jar's header; these are subject to the URL check and a looser byte check, but not to the name
 * list.
 */
#include "http-client/cookie_policy.hpp"

#include <algorithm>
#include <array>

#include "utils/ascii.hpp"

namespace http_client {

namespace {

constexpr std::string_view main_web_host = KIV_FIRST_PARTY_MAIN_HOST;
constexpr std::string_view staging_web_host = KIV_FIRST_PARTY_STAGING_HOST;
constexpr std::string_view older_web_host = KIV_FIRST_PARTY_OLDER_HOST;
constexpr std::string_view load_balancer_cookie = KIV_LOAD_BALANCER_COOKIE;

constexpr std::array<std::string_view, 9> allowed_names = {
    "__cflb",    "__cf_bm",    "__cfseq",      "_cfuvid",        "__cfruid",
    "cf_use_ob", "cf_ob_info", "cf_clearance", "__cfwaitingroom"};

bool is_visible_or_tab(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
}

bool is_subdomain_of(std::string_view host, std::string_view parent) {
  // The dot test stops a mere suffix match: with parent "b.c", host "x.b.c" passes, while "ab.c"
  // fails because 'a' stands where the dot must be. The strict size test comes first so that the
  // index cannot wrap below zero.
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

}  // namespace

bool is_first_party_host(std::string_view host) {
  return host == main_web_host || host == staging_web_host || host == older_web_host ||
         is_subdomain_of(host, main_web_host) || is_subdomain_of(host, staging_web_host);
}

bool is_first_party_url(const utils::url::Url& url) {
  return url.scheme() == "https" && url.host() && is_first_party_host(url.host()->serialized);
}

bool is_allowed_cookie_name(std::string_view name) {
  if (name == load_balancer_cookie ||
      std::find(allowed_names.begin(), allowed_names.end(), name) != allowed_names.end()) {
    return true;
  }
  if (name.size() < 6) return false;
  return name.starts_with("cf_chl_");
}

bool is_valid_cookie_value(std::string_view set_cookie) {
  if (!std::all_of(set_cookie.begin(), set_cookie.end(), is_visible_or_tab)) return false;
  const auto equals = set_cookie.find('=');
  if (equals == std::string_view::npos) return false;
  // Everything before the first "=" counts as the name, even attributes: "__cflb; Path=/" gives
  // "__cflb; Path", which is not on the list and is refused.
  const std::string_view name = utils::trim_blanks(set_cookie.substr(0, equals));
  return !name.empty() && is_allowed_cookie_name(name);
}

std::optional<std::string> allowed_cookie_pairs(std::string_view header) {
  // One byte out of range refuses the whole header, not just the pair it stands in.
  if (!std::all_of(header.begin(), header.end(), is_visible_or_tab)) return std::nullopt;
  std::string kept;
  while (true) {
    const auto semicolon = header.find(';');
    const std::string_view piece = utils::trim_blanks(header.substr(0, semicolon));
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos &&
        is_allowed_cookie_name(utils::trim_blanks(piece.substr(0, equals)))) {
      if (!kept.empty()) kept += "; ";
      // The piece is copied whole, so later "=" signs in a value survive: "__cflb=a=b; x=1;
      // cf_chl_q=c" becomes "__cflb=a=b; cf_chl_q=c".
      kept += piece;
    }
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

PolicyCookieJar::PolicyCookieJar(CookieJar::Clock now) : jar_(std::move(now)) {}

void PolicyCookieJar::set_cookies(const std::vector<std::string_view>& values,
                                  const utils::url::Url& url) {
  if (!is_first_party_url(url)) return;
  for (std::string_view value : values) {
    // A refused value is skipped alone; the others of the same response still reach the jar.
    if (is_valid_cookie_value(value)) jar_.set_cookie(value, url);
  }
}

std::optional<CookieHeaderValue> PolicyCookieJar::cookies(const utils::url::Url& url) {
  if (!is_first_party_url(url)) return std::nullopt;
  const auto header = jar_.cookie_header(url);
  if (!header) return std::nullopt;
  auto kept = allowed_cookie_pairs(*header);
  if (!kept) return std::nullopt;
  return CookieHeaderValue{std::move(*kept), false};
}

// The function-local static is initialised once, even when several threads make the first call
// together.
std::shared_ptr<PolicyCookieJar> shared_cookie_jar() {
  // Clients that outlive static destruction keep it alive through their own references.
  static const std::shared_ptr<PolicyCookieJar> jar = std::make_shared<PolicyCookieJar>();
  return jar;
}

PolicyCookieStore::PolicyCookieStore(std::vector<CookieHeaderValue> extra_cookies,
                                     std::shared_ptr<PolicyCookieJar> jar)
    : extra_cookies_(std::move(extra_cookies)), jar_(std::move(jar)) {}

void PolicyCookieStore::set_cookies(const std::vector<std::string_view>& values,
                                    const utils::url::Url& url) {
  if (jar_) jar_->set_cookies(values, url);
}

std::optional<CookieHeaderValue> PolicyCookieStore::cookies(const utils::url::Url& url) {
  // Needed although the jar checks the URL too: the extra cookies do not pass through the jar, and
  // jar_ may be null.
  if (!is_first_party_url(url)) return std::nullopt;
  CookieHeaderValue result;
  if (jar_) {
    if (auto from_jar = jar_->cookies(url)) result = std::move(*from_jar);
  }
  for (const CookieHeaderValue& extra : extra_cookies_) {
    if (!result.text.empty()) result.text += "; ";
    result.text += extra.text;
    // One sensitive extra marks the whole header, since the parts can no longer be told apart once
    // joined.
    result.sensitive = result.sensitive || extra.sensitive;
  }
  // Unlike is_visible_or_tab, this lets bytes from 0x80 up through. A control byte other than tab
  // drops the whole header, the jar's pairs included.
  const bool forbidden = std::any_of(result.text.begin(), result.text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x08 || (byte >= 0x0A && byte <= 0x1F) || byte == 0x7F;
  });
  if (forbidden || result.text.empty()) return std::nullopt;
  return result;
}

}  // namespace http_client
