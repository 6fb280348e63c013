/*
 * Checks how an outbound route is chosen for a URL and then put onto a transport builder. A URL is
 * reduced to a target and a scheme class, a cache keyed by URL asks a discovery callback for the
 * system's answer, and the proxy environment variables come in only when that answer is a failure.
 * Environment variables belong to the whole process, so tests that depend on them hold scoped
 * guards. Tests over the scripted cache move the clock by hand, which makes expiry and the number
 * of lookups exact.
 */
#include "http-client/outbound_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"

namespace http_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedVariable;

TEST(ParseProxyTarget, SchemeHostAndPort) {
  struct Case {
    std::string url;
    std::optional<ProxyTarget> target;
  };
  const Case cases[] = {
      {"https://Download.Example/kiv-code/latest.json?x",
       ProxyTarget{"https", "download.example", 443}},
      {"HTTP://a.example", ProxyTarget{"http", "a.example", 80}},
      {"https://user:pw@a.example:8443/", ProxyTarget{"https", "a.example", 8443}},
      {"https://[::1]:9/", ProxyTarget{"https", "::1", 9}},
      {"https://[::1]/", ProxyTarget{"https", "::1", 443}},
      {"ftp://a.example:21/", ProxyTarget{"ftp", "a.example", 21}},
      {"ftp://a.example/", std::nullopt},
      {"data:text/plain,x", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://a.example:99999/", std::nullopt},
      {"https://a.example:8x/", std::nullopt},
      {"a.example:443", std::nullopt},
      {"https://a b/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // A failed expectation does not end the loop, so the trace tells which row it belongs to.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_proxy_target(c.url), c.target);
  }
}

// Classifying ignores case and works on text that yields no target. ws counts as http, but wss has
// a class apart from https because the two fall back to different environment variables.
TEST(ProxySchemeClass, FromTheUrlAsGiven) {
  struct Case {
    std::string url;
    ProxySchemeClass scheme_class;
  };
  const Case cases[] = {
      {"http://a/", ProxySchemeClass::Http},   {"WS://a/", ProxySchemeClass::Http},
      {"https://a/", ProxySchemeClass::Https}, {"wss://a/", ProxySchemeClass::Wss},
      {"ftp://a/", ProxySchemeClass::Other},   {"a.example/path", ProxySchemeClass::Other},
      {"", ProxySchemeClass::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxy_scheme_class(c.url), c.scheme_class);
  }
  EXPECT_EQ(normalise_proxy_url("wss://a/x"), "https://a/x");
  EXPECT_EQ(normalise_proxy_url("ws://a/x"), "http://a/x");
  EXPECT_EQ(normalise_proxy_url("WSS://a/x"), "WSS://a/x");
}

// The expected digest is a literal made with a separate tool, so a change of prefix, separator or
// hash fails here even when the code still agrees with itself.
TEST(SystemProxyCacheKey, DigestOfPrefixZeroByteAndUrl) {
  // printf 'system-proxy-cache-v1\0https://a.example/' | sha256sum
  EXPECT_EQ(system_proxy_cache_key("https://a.example/"),
            "7d306aaf97b85b829d33e09991bcc540f9c8a885ab11880ca148af328cff5704");
}

TEST(ReadProxyEnv, UpperCaseNameDecidesWhenSet) {
  struct Case {
    std::string name;
    // No value means the variable is unset, which is not the same as set to an empty string.
    std::optional<std::string> upper;
    std::optional<std::string> lower;
    std::optional<std::string> expected;
  };
  // The byte 0xFF never occurs in UTF-8, so those rows have a variable that is set but cannot be
  // read as text.
  const Case cases[] = {
      {"upper wins", "http://u:1", "http://l:1", "http://u:1"},
      {"empty upper does not fall back", "", "http://l:1", std::nullopt},
      {"unset upper falls back", std::nullopt, "http://l:1", "http://l:1"},
      {"non-Unicode upper falls back", std::string("\xFF"), "http://l:1", "http://l:1"},
      {"empty lower is unset", std::nullopt, "", std::nullopt},
      {"non-Unicode lower is unset", std::nullopt, std::string("\xFF"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards live for one iteration, so a row cannot see the values of the row before it.
    ScopedVariable upper("HTTPS_PROXY", c.upper);
    ScopedVariable lower("https_proxy", c.lower);
    EXPECT_EQ(read_proxy_env("HTTPS_PROXY"), c.expected);
  }
}

// Clears every proxy variable for the test's lifetime.
struct CleanProxyEnvironment {
  // Held by pointer, so that growing the vector moves pointers and leaves the guards where they
  // were built.
  std::vector<std::unique_ptr<ScopedVariable>> variables;
  CleanProxyEnvironment() {
    // Both spellings are needed: a lower-case variable left over from the developer's shell would
    // be read as soon as the upper-case one is unset.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      // Null unsets the name. An empty value would not do, since an empty upper-case variable
      // keeps the lower-case one from being read.
      variables.push_back(std::make_unique<ScopedVariable>(name, nullptr));
    }
  }
};

// Direct and ViaProxy answers pass through unchanged, with no bypass list. After a failure the
// class picks the variables: https tries HTTPS_PROXY and then ALL_PROXY, wss tries HTTP_PROXY
// ahead of ALL_PROXY, and Other reads ALL_PROXY but not HTTPS_PROXY.
TEST(EnvProxyFallback, OnlyAFailedLookupConsultsTheEnvironment) {
  CleanProxyEnvironment clean;
  const ProxyDecision failed = proxy_decision::Failed{SystemProxyErrorKind::Timeout};
  {
    // Confined to this block so that the table below starts with no proxy variable set.
    ScopedVariable https("HTTPS_PROXY", "http://env-https:1");
    EXPECT_EQ(env_proxy_fallback(ProxySchemeClass::Https, proxy_decision::Direct{}),
              RouteKey(route::Direct{}));
    EXPECT_EQ(env_proxy_fallback(ProxySchemeClass::Https, proxy_decision::ViaProxy{"http://sys:1"}),
              RouteKey(route::ViaProxy{"http://sys:1", std::nullopt}));
  }
  struct Case {
    std::string name;
    ProxySchemeClass scheme_class;
    std::vector<std::pair<std::string, std::string>> environment;
    // The second member of ViaProxy is the text of NO_PROXY, handed on without being applied here:
    // ".corp,localhost" travels with proxy.corp:3128 although that host itself ends in .corp.
    RouteKey expected;
  };
  const Case cases[] = {
      {"https takes HTTPS_PROXY",
       ProxySchemeClass::Https,
       {{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://h:1"}},
       route::ViaProxy{"http://s:1", std::nullopt}},
      {"https then ALL_PROXY, never HTTP_PROXY",
       ProxySchemeClass::Https,
       {{"HTTP_PROXY", "http://h:1"}, {"all_proxy", "http://a:1"}},
       route::ViaProxy{"http://a:1", std::nullopt}},
      {"https with HTTP_PROXY alone goes direct",
       ProxySchemeClass::Https,
       {{"HTTP_PROXY", "http://h:1"}},
       route::Direct{}},
      {"wss falls back to HTTP_PROXY",
       ProxySchemeClass::Wss,
       {{"HTTP_PROXY", "http://h:1"}, {"ALL_PROXY", "http://a:1"}},
       route::ViaProxy{"http://h:1", std::nullopt}},
      {"http takes HTTP_PROXY",
       ProxySchemeClass::Http,
       {{"HTTPS_PROXY", "http://s:1"}, {"http_proxy", "http://h:1"}},
       route::ViaProxy{"http://h:1", std::nullopt}},
      {"other schemes only ALL_PROXY",
       ProxySchemeClass::Other,
       {{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:1"}},
       route::ViaProxy{"http://a:1", std::nullopt}},
      {"NO_PROXY goes with the proxy",
       ProxySchemeClass::Https,
       {{"HTTPS_PROXY", "proxy.corp:3128"}, {"no_proxy", ".corp,localhost"}},
       route::ViaProxy{"proxy.corp:3128", ".corp,localhost"}},
      {"empty upper-case value wins over the lower-case one",
       ProxySchemeClass::Https,
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:1"}},
       route::Direct{}},
      {"nothing set goes direct", ProxySchemeClass::Https, {}, route::Direct{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the variables of one row are gone before the next row sets
    // its own.
    std::vector<std::unique_ptr<ScopedVariable>> set;
    for (const auto& [name, value] : c.environment) {
      set.push_back(std::make_unique<ScopedVariable>(name, value));
    }
    EXPECT_EQ(env_proxy_fallback(c.scheme_class, failed), c.expected);
  }
}

// A cache over a scripted discovery and a clock the test moves.
struct ScriptedCache {
  // Stands still unless a test moves it, so any number of calls can happen at one instant.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // Gets one entry per discovery run, in order, so its size tells hits from misses.
  std::vector<std::string> looked_up;
  // Read at the time of each lookup; changing it has no effect on entries already stored.
  ProxyDecision answer = proxy_decision::ViaProxy{"http://sys:8080"};
  // Both callbacks capture this, so the object has to stay where it was built: a copy's cache
  // would still use the first object's clock and answer. Being declared last, the cache is
  // destroyed before the members it reads.
  SystemProxyCache cache{[this] { return now; },
                         [this](std::string_view url, const ProxyTarget&) {
                           looked_up.emplace_back(url);
                           return answer;
                         }};
};

// An entry counts while now is before its expiry. A success stored at t still answers at t + 60 s
// - 1 ns and is gone at t + 60 s; for a failure the limit is t + 5 s.
TEST(SystemProxyCache, SuccessLivesSixtySecondsAndFailureFive) {
  CleanProxyEnvironment clean;
  for (const bool failure : {false, true}) {
    SCOPED_TRACE(failure ? "failed lookup" : "successful lookup");
    ScriptedCache s;
    if (failure) s.answer = proxy_decision::Failed{SystemProxyErrorKind::AutoProxyFailed};
    const auto lifetime = failure ? 5s : 60s;
    const std::string url = "https://a.example/x";
    // cached() only looks: for an unknown URL it gives no answer and starts no discovery, so the
    // count after the following resolve() is 1.
    EXPECT_EQ(s.cache.cached(url), std::nullopt);
    s.cache.resolve(url);
    EXPECT_EQ(s.looked_up.size(), 1u);
    s.now += lifetime - 1ns;
    EXPECT_NE(s.cache.cached(url), std::nullopt);
    // This hit must not extend the lifetime. If it did, the entry would still be there one
    // nanosecond later.
    s.cache.resolve(url);
    EXPECT_EQ(s.looked_up.size(), 1u);
    s.now += 1ns;  // expiry equal to now is expired
    EXPECT_EQ(s.cache.cached(url), std::nullopt);
    s.cache.resolve(url);
    EXPECT_EQ(s.looked_up.size(), 2u);
  }
}

// The whole URL is the key, not the host, as the discovery is given the whole URL. Three calls
// here cause two lookups, because wss is rewritten to https before the key is made and the lookup
// runs.
TEST(SystemProxyCache, EveryUrlHasItsOwnEntryAndWssIsLookedUpAsHttps) {
  CleanProxyEnvironment clean;
  ScriptedCache s;
  EXPECT_EQ(s.cache.resolve("https://a.example/one"),
            RouteKey(route::ViaProxy{"http://sys:8080", std::nullopt}));
  s.cache.resolve("https://a.example/two");
  s.cache.resolve("wss://a.example/one");  // the same entry as the https URL
  EXPECT_EQ(s.looked_up,
            (std::vector<std::string>{"https://a.example/one", "https://a.example/two"}));
  EXPECT_EQ(s.cache.size(), 2u);
}

// Without a target the route is direct at once. Even cached() answers instead of reporting a miss,
// discovery is not asked, and nothing is stored. The environment plays no part, so it needs no
// clearing.
TEST(SystemProxyCache, TargetsWithoutAuthorityOrPortGoDirectUntouched) {
  ScriptedCache s;
  for (const char* url : {"data:text/plain,x", "ftp://a.example/file", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(s.cache.cached(url), RouteKey(route::Direct{}));
    EXPECT_EQ(s.cache.resolve(url), RouteKey(route::Direct{}));
  }
  EXPECT_TRUE(s.looked_up.empty());
  EXPECT_EQ(s.cache.size(), 0u);
}

// What the cache keeps is the failure, not the route derived from it; the environment is read anew
// on each call. The fallback also goes by the URL as given: HTTP_PROXY is open to wss but not to
// https, though both share one entry.
TEST(SystemProxyCache, FailedLookupRoutesByTheEnvironment) {
  CleanProxyEnvironment clean;
  ScopedVariable https("HTTPS_PROXY", "http://env:3128");
  ScopedVariable http("HTTP_PROXY", "http://env-http:3128");
  ScriptedCache s;
  s.answer = proxy_decision::Failed{SystemProxyErrorKind::AutoProxyFailed};
  EXPECT_EQ(s.cache.resolve("wss://a.example/"),
            RouteKey(route::ViaProxy{"http://env:3128", std::nullopt}));
  {
    // The entry is already stored, yet the answer changes from HTTPS_PROXY's URL to HTTP_PROXY's
    // as soon as the first is unset.
    ScopedVariable no_https("HTTPS_PROXY", nullptr);
    EXPECT_EQ(s.cache.cached("wss://a.example/"),
              RouteKey(route::ViaProxy{"http://env-http:3128", std::nullopt}));
  }
  // Needs a URL not looked up before, since the stored failure would otherwise still answer.
  s.answer = proxy_decision::Direct{};
  EXPECT_EQ(s.cache.resolve("https://b.example/"), RouteKey(route::Direct{}));
}

TEST(SystemProxyCache, FullCacheEvictsTheEntryThatExpiresFirst) {
  ScriptedCache s;
  for (std::size_t i = 0; i < SystemProxyCache::capacity; ++i) {
    s.cache.resolve("https://a.example/" + std::to_string(i));
    // Gives each entry its own expiry: entry i expires at i ms + 60 s. The loop ends at 256 ms, so
    // the step of 60 s - 256 ms below lands exactly on the expiry of entry 0, while entry 1 has 1
    // ms left.
    s.now += 1ms;
  }
  ASSERT_EQ(s.cache.size(), 256u);
  // Refreshing an existing key evicts nothing: let entry 0 expire first.
  s.now += 60s - 256ms;
  s.cache.resolve("https://a.example/0");  // expired: purged, looked up again, re-inserted
  EXPECT_EQ(s.cache.size(), 256u);
  // Entry 1 survives because the purge of entry 0 had already made room.
  EXPECT_NE(s.cache.cached("https://a.example/1"), std::nullopt);

  // Now the cache is full and nothing has expired, so a live entry must go. Entry 1 has the least
  // time left; entry 0 was stored again and has the full 60 s.
  s.cache.resolve("https://a.example/new");
  EXPECT_EQ(s.cache.size(), 256u);
  EXPECT_EQ(s.cache.cached("https://a.example/1"), std::nullopt);  // the earliest expiry
  EXPECT_NE(s.cache.cached("https://a.example/2"), std::nullopt);
  EXPECT_NE(s.cache.cached("https://a.example/0"), std::nullopt);
  EXPECT_NE(s.cache.cached("https://a.example/new"), std::nullopt);
}

// While another thread is inside the discovery, cached() returns without an answer even for a
// stored URL. No answer therefore means "not known now", not "not stored". If cached() waited
// instead, this test would hang, as release is set only after the call.
TEST(SystemProxyCache, NonBlockingLookupGivesNoAnswerWhileALookupRuns) {
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are read and written under mutex.
  bool started = false, release = false;
  SystemProxyCache cache([] { return std::chrono::steady_clock::now(); },
                         [&](std::string_view url, const ProxyTarget&) -> ProxyDecision {
                           // The first URL is resolved on the main thread, which would otherwise
                           // wait here for a release that only it can give.
                           if (url != "https://b.example/") return proxy_decision::Direct{};
                           std::unique_lock lock(mutex);
                           started = true;
                           changed.notify_all();
                           // Waiting gives up the mutex, so the main thread can see started and
                           // later set release.
                           changed.wait(lock, [&] { return release; });
                           return proxy_decision::Direct{};
                         });
  cache.resolve("https://a.example/");  // cached now
  std::thread slow([&] { cache.resolve("https://b.example/"); });
  {
    std::unique_lock lock(mutex);
    // Without this wait cached() could run before the slow lookup has begun, and would then find
    // the entry.
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_EQ(cache.cached("https://a.example/"), std::nullopt);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  slow.join();
  // The same call answers again, so the entry was there all along.
  EXPECT_EQ(cache.cached("https://a.example/"), RouteKey(route::Direct{}));
}

// The process-wide path: the registry stand-in's answer, the environment only after failure.
class SystemRouteTest : public ::testing::Test {
 protected:
  // Writes one settings value as a file named after it, with the type on the first line and the
  // data after it. Call it before resolving a URL, as the answer is then cached.
  void store(const std::string& name, const std::string& content) {
    const fs::path dir = temp_.path() / ".registry" / "HKEY_CURRENT_USER" / "Software" /
                         "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings";
    fs::create_directories(dir);
    test_support::write_file(dir / name, content);
  }
  // Members are built in order: the variables are cleared first, and https_ and no_proxy_ set
  // theirs afterwards.
  CleanProxyEnvironment clean_;
  test_support::TempDir temp_;
  // Makes the temporary directory the user profile under which the settings are found, so temp_
  // has to be declared above.
  ScopedVariable user_profile_{"USERPROFILE", temp_.path().string()};
  ScopedVariable https_{"HTTPS_PROXY", "http://env-proxy:3128"};
  ScopedVariable no_proxy_{"NO_PROXY", "localhost"};
  SystemProxyCache cache_{[] { return std::chrono::steady_clock::now(); }, system_proxy_for_url};
};

TEST_F(SystemRouteTest, SystemProxyWinsOverTheEnvironment) {
  store("ProxyEnable", "REG_DWORD\n1\n");
  store("ProxyServer", "REG_SZ\nhttps=corp-proxy:8080");
  store("ProxyOverride", "REG_SZ\n*.intranet.example");
  EXPECT_EQ(cache_.resolve("https://download.example/"),
            RouteKey(route::ViaProxy{"http://corp-proxy:8080", std::nullopt}));
  EXPECT_EQ(cache_.resolve("https://a.intranet.example/"), RouteKey(route::Direct{}));
}

// One stored value is enough for a real answer: with AutoDetect off and no proxy named, the lookup
// succeeds with direct.
TEST_F(SystemRouteTest, DirectSystemAnswerIsNeverOverridden) {
  store("AutoDetect", "REG_DWORD\n0\n");
  EXPECT_EQ(cache_.resolve("https://download.example/"), RouteKey(route::Direct{}));
}

// Nothing is stored, so the settings key does not exist. That counts as a failed lookup, and
// HTTPS_PROXY and NO_PROXY are taken together.
TEST_F(SystemRouteTest, FreshProfileFallsBackToTheEnvironment) {
  EXPECT_EQ(cache_.resolve("https://download.example/"),
            RouteKey(route::ViaProxy{"http://env-proxy:3128", "localhost"}));
}

// ClientDefault is not Direct: it leaves the builder's proxy alone, while Direct removes it, as
// the builder test below shows.
TEST(ResolveSystemProxy, WithoutSystemRoutingTheClientKeepsItsDefault) {
  ClientContext context;
  context.system_proxy_routing = false;
  // Compared with a later size rather than with zero, since this cache is shared by the whole
  // process.
  const std::size_t before = system_proxy_cache().size();
  EXPECT_EQ(resolve_system_proxy(context, "https://a.example/"), RouteKey(route::ClientDefault{}));
  EXPECT_EQ(system_proxy_cache().size(), before);
}

TEST(ApplyOutboundProxy, RouteOntoTheBuilder) {
  // Starting with a proxy in place lets a case tell kept, replaced and removed apart.
  const auto preset = [] {
    TransportBuilder builder;
    builder.proxy(*TransportProxy::parse("http://preset:1"));
    return builder;
  };
  struct Case {
    std::string name;
    RouteKey route;
    // What the builder holds afterwards: the proxy and its bypass list, or no proxy at all.
    std::optional<std::string> proxy;
    // Unset and empty differ: an empty list reaches the proxy as an empty string.
    std::optional<std::string> bypass;
    bool no_proxy;
  };
  const Case cases[] = {
      {"client default keeps the builder's proxy", route::ClientDefault{}, "http://preset:1/",
       std::nullopt, false},
      {"direct removes every proxy", route::Direct{}, std::nullopt, std::nullopt, true},
      {"proxy URL", route::ViaProxy{"http://p.example:3128", std::nullopt},
       "http://p.example:3128/", std::nullopt, false},
      {"socks proxy", route::ViaProxy{"socks5h://s.example:1080", std::nullopt},
       "socks5h://s.example:1080", std::nullopt, false},
      {"host and port read as a scheme", route::ViaProxy{"proxy.corp:3128", std::nullopt},
       "http://proxy.corp:3128/", std::nullopt, false},
      {"address and port without a scheme", route::ViaProxy{"10.0.0.1:3128", std::nullopt},
       "http://10.0.0.1:3128/", std::nullopt, false},
      {"bypass list goes with the proxy", route::ViaProxy{"http://p:1", "a.example,.corp"},
       "http://p:1/", "a.example,.corp", false},
      {"an empty bypass list is kept", route::ViaProxy{"http://p:1", ""}, "http://p:1/", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportBuilder builder = preset();
    ASSERT_TRUE(apply_outbound_proxy(builder, RouteClass::Api, c.route).has_value());
    const TransportConfig& config = builder.config();
    EXPECT_EQ(config.no_proxy, c.no_proxy);
    // Ends the test on a mismatch, because the block below dereferences c.proxy when config.proxy
    // is set.
    ASSERT_EQ(config.proxy.has_value(), c.proxy.has_value());
    if (config.proxy) {
      EXPECT_EQ(config.proxy->url(), *c.proxy);
      EXPECT_EQ(config.proxy->no_proxy(), c.bypass);
    }
  }
}

// A proxy that cannot be used is an error and does not turn into a direct route. The error carries
// the caller's route class.
TEST(ApplyOutboundProxy, UnusableProxyIsInvalidProxyConfigOfTheRouteClass) {
  for (const std::string text : {"", ":3128", "a b:3128", "[::1:3128", "http://:3128",
                                 "https://:3128", "HTTP://:3128", "socks5://:1080"}) {
    SCOPED_TRACE(text);
    TransportBuilder builder;
    const auto applied =
        apply_outbound_proxy(builder, RouteClass::WebSocket, route::ViaProxy{text, std::nullopt});
    ASSERT_FALSE(applied.has_value());
    const auto* invalid =
        std::get_if<ClientBuildError::InvalidProxyConfig>(&applied.error().value());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->route_class, RouteClass::WebSocket);
    // The builder began without a proxy, so a half-applied one would show here.
    EXPECT_FALSE(builder.config().proxy.has_value());
  }
}

}  // namespace
}  // namespace http_client
