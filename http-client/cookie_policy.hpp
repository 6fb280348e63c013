#pragma once
// The cookie policy: cookies are exchanged only with the maker's first-party web hosts over
// https, and only cookies whose name is on a fixed allow list are stored or sent. Both stores
// a client can be given apply it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http-client/cookie_jar.hpp"
#include "http-client/cookie_store.hpp"
#include "utils/url/url.hpp"

namespace http_client {

// The main and staging web hosts with their subdomains, and the older web host alone.
bool is_first_party_host(std::string_view host);
// An https URL with a first-party host.
bool is_first_party_url(const utils::url::Url& url);
// Exact, case-sensitive names of the allow list, and every name beginning with "cf_chl_".
bool is_allowed_cookie_name(std::string_view name);
// One Set-Cookie value: tab and 0x20 to 0x7E only, with an allowed name before its first "=".
bool is_valid_cookie_value(std::string_view set_cookie);
// A Cookie value from the jar reduced to its allowed pairs, trimmed and joined with "; ";
// nothing when a byte is outside tab and 0x20 to 0x7E or no pair is left.
std::optional<std::string> allowed_cookie_pairs(std::string_view header);

// An in-memory jar behind the policy. Shared between clients and threads.
class PolicyCookieJar final : public CookieStore {
 public:
  explicit PolicyCookieJar(CookieJar::Clock now = &std::chrono::system_clock::now);

  void set_cookies(const std::vector<std::string_view>& values,
                   const utils::url::Url& url) override;
  // Never marked sensitive.
  std::optional<CookieHeaderValue> cookies(const utils::url::Url& url) override;

 private:
  CookieJar jar_;
};

// The process-wide jar of every client that enables cookies without a store of its own:
// created empty on first use, kept until exit.
std::shared_ptr<PolicyCookieJar> shared_cookie_jar();

// A jar together with fixed cookies appended to every first-party Cookie header.
class PolicyCookieStore final : public CookieStore {
 public:
  PolicyCookieStore(std::vector<CookieHeaderValue> extra_cookies,
                    std::shared_ptr<PolicyCookieJar> jar);

  void set_cookies(const std::vector<std::string_view>& values,
                   const utils::url::Url& url) override;
  // Sensitive when any extra cookie in it is.
  std::optional<CookieHeaderValue> cookies(const utils::url::Url& url) override;

  const std::vector<CookieHeaderValue>& extra_cookies() const { return extra_cookies_; }
  const std::shared_ptr<PolicyCookieJar>& jar() const { return jar_; }

 private:
  const std::vector<CookieHeaderValue> extra_cookies_;
  const std::shared_ptr<PolicyCookieJar> jar_;
};

}  // namespace http_client
