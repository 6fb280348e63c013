/*
 * Checks the redirect helpers on values made by hand, so no request is sent and no loop runs. A
 * location is resolved against the URL that answered, the next request is formed from the status,
 * the method and an optional copy of the old request, and the headers are then fitted to the new
 * destination. That last step depends on the origin comparison, which has its own table here.
 * Expected values sit in tables, and a trace in the loop names the failing row.
 */
#include "http-client/redirects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http_client {
namespace {

using namespace std::chrono_literals;

// A text that does not parse is reported as a failure and gives a default Url, so the caller goes
// on without dereferencing an empty result.
utils::url::Url url(const std::string& text) {
  auto parsed = utils::url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(utils::url::Url());
}

// Without a location the header is left out altogether, which is a different case from a header
// with an empty value.
TransportResponse redirect_from(const std::string& from, std::optional<std::string> location) {
  TransportResponse response;
  response.status = 302;
  response.url = url(from);
  if (location) response.headers.append("location", *location);
  return response;
}

TEST(RedirectTarget, ResolvesAgainstTheResponseUrlAndRefusesForbiddenBytes) {
  struct Case {
    std::optional<std::string> location;
    std::optional<std::string> target;
  };
  // Relative targets start at the directory of /x/y/z, which is /x/y/, so "../b" climbs to /x/ and
  // gives /x/b. An absolute path keeps only scheme and host, and "//b.example/p" keeps only the
  // scheme.
  const Case cases[] = {
      {"../b", "https://a.example/x/b"},
      {"/abs?q=1#f", "https://a.example/abs?q=1#f"},
      {"//b.example/p", "https://b.example/p"},
      {"http://b.example:8080/", "http://b.example:8080/"},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"with\ttab", "https://a.example/x/y/withtab"},  // the parser drops the tab
      {"/caf\xC3\xA9", std::nullopt},                  // raw UTF-8
      {"/a\x7F", std::nullopt},
      {"/a\rb", std::nullopt},
      {"https://", std::nullopt},  // does not resolve
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location.value_or("(no location)"));
    const auto target = redirect_target(redirect_from("https://a.example/x/y/z", c.location));
    // Presence is compared first, so *c.target below is read only when the row has one.
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (target) {
      EXPECT_EQ(target->href(), *c.target);
    }
  }
}

TEST(RedirectRequest, MethodBodyAndContentHeadersByStatus) {
  // All four content headers are set at once, so one request covers every name the loop below
  // looks for. It is never sent, so they need not fit together.
  TransportRequest current;
  current.url = url("https://a.example/form");
  current.headers.append("content-type", "text/plain");
  current.headers.append("content-length", "4");
  current.headers.append("content-encoding", "gzip");
  current.headers.append("transfer-encoding", "chunked");
  current.headers.append("x-kept", "yes");
  current.body = "data";
  current.timeout = 5s;
  const utils::url::Url target = url("https://a.example/next");

  struct Case {
    int status;
    std::string method;
    std::optional<std::string> next_method;  // nothing: no redirect
    bool resent;                             // the copy with its body and content headers
  };
  // 303 turns everything but HEAD into GET and drops the body even when the method stays GET. 301
  // and 302 do so for POST only; their other methods here, and those of 307 and 308, go out again
  // whole. 300 and 304 lead to no next request.
  const Case cases[] = {
      {301, "POST", "GET", false},       {302, "POST", "GET", false},
      {303, "POST", "GET", false},       {303, "PUT", "GET", false},
      {303, "HEAD", "HEAD", false},      {303, "GET", "GET", false},
      {301, "PUT", "PUT", true},         {302, "GET", "GET", true},
      {302, "HEAD", "HEAD", true},       {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},         {300, "GET", std::nullopt, false},
      {304, "GET", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    TransportRequest copy = current;
    copy.method = c.method;
    // Headers and time limit are passed beside the copy, so a request that drops its body can be
    // built when there is no copy.
    const auto next =
        redirect_request(c.status, c.method, copy.headers, copy.timeout, copy, target);
    ASSERT_EQ(next.has_value(), c.next_method.has_value());
    if (!next) continue;
    EXPECT_EQ(next->method, *c.next_method);
    EXPECT_EQ(next->url, target);
    EXPECT_EQ(next->timeout, std::optional(5s));
    EXPECT_TRUE(next->headers.contains("x-kept"));
    EXPECT_EQ(next->body.has_value(), c.resent);
    for (const char* name :
         {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
      EXPECT_EQ(next->headers.contains(name), c.resent) << name;
    }
  }
}

// Keeping the method means sending the body again, and that can come only from the copy. With PUT
// these four statuses all need it.
TEST(RedirectRequest, ResendWithoutACopyIsNoRedirect) {
  const utils::url::Url target = url("https://a.example/next");
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(redirect_request(status, "PUT", HeaderMap(), std::nullopt, std::nullopt, target));
  }
  // A change to GET needs no copy.
  EXPECT_TRUE(redirect_request(303, "PUT", HeaderMap(), std::nullopt, std::nullopt, target));
}

TEST(SameOrigin, SchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://a.example/x", "https://a.example/y?q", true},
      {"https://a.example", "https://a.example:443/", true},
      {"https://a.example", "https://a.example:8443/", false},
      {"https://a.example", "http://a.example", false},
      {"http://a.example", "http://a.example:80/z", true},
      {"https://a.example", "https://A.EXAMPLE", true},  // hosts are serialised lower case
      {"https://a.example", "https://b.example", false},
      {"https://user:pw@a.example", "https://a.example", true},
      {"data:text/plain,a", "data:text/plain,b", true},  // no host, no port on both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both orders are checked, since the answer must not depend on which URL is the old one.
    EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same);
    EXPECT_EQ(same_origin(url(c.b), url(c.a)), c.same);
  }
}

TEST(StripSensitiveHeaders, CredentialsGoAcrossOriginsAndMarkedValuesWithTheFlag) {
  HeaderMap headers;
  for (const char* name :
       {"authorization", "cookie", "proxy-authorization", "www-authenticate", "cookie2"}) {
    headers.append(name, "secret");
  }
  headers.append("x-token", "plain");
  headers.append("x-token", "marked", true);  // one marked value takes the whole name
  headers.append("x-other", "kept");

  struct Case {
    const char* to;
    bool flag;
    std::vector<std::string> left;
  };
  // In the same origin everything stays, even marked values with the flag set. Across origins the
  // five credential names always go, while x-token goes only with the flag. The last row differs
  // from the start in its port alone, and that is enough.
  const Case cases[] = {
      {"https://a.example/elsewhere",
       true,
       {"authorization", "cookie", "proxy-authorization", "www-authenticate", "cookie2", "x-token",
        "x-token", "x-other"}},
      {"https://b.example/", false, {"x-token", "x-token", "x-other"}},
      {"https://b.example/", true, {"x-other"}},
      {"https://a.example:8443/", true, {"x-other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to) + (c.flag ? " with the flag" : ""));
    // Stripping edits the map in place, so each row works on its own copy.
    HeaderMap stripped = headers;
    strip_sensitive_headers(stripped, url("https://a.example/x"), url(c.to), c.flag);
    std::vector<std::string> left;
    // Names are collected per value and in order, so x-token counts twice and a reordering would
    // fail too.
    for (const auto& [name, value] : stripped.entries()) left.push_back(name);
    EXPECT_EQ(left, c.left);
  }
}

TEST(RedirectReferer, OriginOnlyAcrossOriginsNoneFromHttpsToHttp) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> referer;
  };
  const Case cases[] = {
      {"https://a.example/x?q=1#f", "https://b.example/", "https://a.example/"},
      {"https://a.example/x?q=1#f", "https://a.example/y", "https://a.example/x?q=1"},
      {"https://user:pw@a.example/x", "https://a.example/y", "https://a.example/x"},
      {"https://a.example/x", "http://a.example/y", std::nullopt},
      {"http://a.example/x", "https://a.example/y", "http://a.example/"},
      {"https://a.example:8443/x?q", "https://a.example/y", "https://a.example:8443/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    HeaderMap headers;
    // A Referer from the caller is already there. Finding exactly one value afterwards shows that
    // it was replaced, and finding none shows that a step down to http removes it as well.
    headers.append("referer", "https://caller.example/");
    redirect_referer(headers, url(c.from), url(c.to));
    EXPECT_EQ(headers.values("referer").size(), c.referer ? 1u : 0u);
    if (c.referer) {
      EXPECT_EQ(*headers.get("referer"), *c.referer);
    }
  }
}

TEST(HeaderMapSensitivity, MarksFollowTheirValuesThroughRemovals) {
  HeaderMap headers;
  headers.append("a", "1");
  headers.append("b", "2", true);
  headers.append("c", "3");
  headers.append("b", "4");
  // The values left are b=2, c=3 and b=4 at positions 0, 1 and 2. The mark of b=2 has to move from
  // position 1 to 0 with its value; otherwise it would now cover c=3.
  headers.remove("a");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_TRUE(headers.sensitive_at(0));  // b=2
  EXPECT_FALSE(headers.sensitive_at(1));
  // Names match without regard to case, and one marked value out of the two is enough.
  EXPECT_TRUE(headers.has_sensitive_value("B"));
  EXPECT_FALSE(headers.has_sensitive_value("c"));
  // Setting a name replaces its values, and the old mark must not pass to the new one.
  headers.set("b", "5");
  EXPECT_FALSE(headers.has_sensitive_value("b"));
}

}  // namespace
}  // namespace http_client
