// The cookie jar, alone and behind the cookie policy: each input line is one Set-Cookie value
// from one of a few URLs (the line's first byte picks it), and both jars answer for each of
// them; the cookie-date reader and the policy's checks on every line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "http-client/cookie_jar.hpp"
#include "http-client/cookie_policy.hpp"
#include "utils/url/url.hpp"

namespace {

const utils::url::Url& url_at(std::size_t index) {
  static const utils::url::Url urls[] = {
      *utils::url::parse("https://kiv.varnu.example/"),
      *utils::url::parse("https://a.kiv.varnu.example/docs/page?x=1"),
      *utils::url::parse("http://kiv-web.varnu.example:8080/a/b/"),
      *utils::url::parse("https://[::1]/"),
      *utils::url::parse("https://127.0.0.1/path"),
  };
  return urls[index % std::size(urls)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days(std::chrono::year(2026) / 6 / 1);
  http_client::CookieJar jar([&now] { return now; });
  http_client::PolicyCookieJar policy_jar([&now] { return now; });
  std::string_view rest = fuzz::text_of(data, size);
  while (!rest.empty()) {
    const auto [line, after] = fuzz::split_first_line(rest);
    rest = after;
    (void)http_client::parse_cookie_date(line);
    (void)http_client::is_valid_cookie_value(line);
    if (const auto pairs = http_client::allowed_cookie_pairs(line)) FUZZ_CHECK(!pairs->empty());
    if (line.empty()) continue;
    const auto& url = url_at(static_cast<unsigned char>(line[0]));
    jar.set_cookie(line.substr(1), url);
    policy_jar.set_cookies({line.substr(1)}, url);
    now += std::chrono::seconds(static_cast<unsigned char>(line[0]));
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (const auto header = jar.cookie_header(url_at(i))) FUZZ_CHECK(!header->empty());
    (void)policy_jar.cookies(url_at(i));
  }
  FUZZ_CHECK(jar.size() <= http_client::CookieJar::max_cookies);
  return 0;
}
