/*
 * Checks the network policy from the fixed rules down to the live grant. A URL first has to pass
 * the product's egress rule, then an optional set of exact URLs, then an optional policy state,
 * which hands out a grant that can be revoked later. Tables cover the pure decisions, and each row
 * is traced by name or path. The watch tests at the end race a grant's revocation against a timer
 * on a local loop, so a watch that doesn't finish shows up as a lost race instead of a hang.
 */
#include "http-client/network_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/events.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The hosts come from the build's own definitions, so the tables follow whatever hosts the build
// is configured with.
const std::string issuer = KIV_ISSUER_HOST;
const std::string audience = std::string("api-code") + KIV_AUDIENCE_SUFFIX;
const std::string download = KIV_DOWNLOAD_HOST;

// A function that returns a value can't use a fatal assertion, so a bad text is reported here and
// an empty Url lets the caller go on.
utils::url::Url url(const std::string& text) {
  auto parsed = utils::url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(utils::url::Url());
}

// What a row expects in the log: nothing, the information event for the issuer, or the warning for
// a refusal. This is the test's own type, apart from utils::events::Event.
enum class Event { None, IssuerAllowed, Denied };

// Checks the verdict together with its log event, as the two don't map one to one: Allow is logged
// for the issuer host but silent for the audience host and the manifest.
TEST(ProductEgress, EveryRuleAsATable) {
  const std::string manifest = "https://" + download + "/kiv-code/latest.json";
  struct Case {
    std::string name;
    std::string url;
    EgressVerdict verdict;
    Event event;
  };
  // Many rows change one part of an allowed URL. Port 443 written out is the same as no port,
  // while 8443 is refused. On the download host a bare "?" or "#" is enough for a refusal,
  // although the query or fragment after it is empty, and the path is compared with its case.
  const Case cases[] = {
      {"issuer host", "https://" + issuer + "/token", EgressVerdict::Allow, Event::IssuerAllowed},
      {"issuer host with port 443", "https://" + issuer + ":443/", EgressVerdict::Allow,
       Event::IssuerAllowed},
      {"issuer host with a query and fragment", "https://" + issuer + "/a?b#c",
       EgressVerdict::Allow, Event::IssuerAllowed},
      {"issuer host on another port", "https://" + issuer + ":8443/", EgressVerdict::Destination,
       Event::Denied},
      {"issuer host over http", "http://" + issuer + "/", EgressVerdict::Destination,
       Event::Denied},
      {"issuer host over wss", "wss://" + issuer + "/", EgressVerdict::Destination, Event::Denied},
      {"issuer host with a user name", "https://user@" + issuer + "/", EgressVerdict::Destination,
       Event::Denied},
      {"issuer host with a password", "https://:secret@" + issuer + "/", EgressVerdict::Destination,
       Event::Denied},
      {"issuer host with a trailing dot", "https://" + issuer + "./", EgressVerdict::Destination,
       Event::Denied},
      {"audience host with any path, query and fragment",
       "https://" + audience + "/v1/anything?x=1#frag", EgressVerdict::Allow, Event::None},
      {"manifest on the download host", manifest, EgressVerdict::Allow, Event::None},
      {"manifest with a query", manifest + "?v=1", EgressVerdict::Destination, Event::Denied},
      {"manifest with an empty query", manifest + "?", EgressVerdict::Destination, Event::Denied},
      {"manifest with a fragment", manifest + "#top", EgressVerdict::Destination, Event::Denied},
      {"manifest with an empty fragment", manifest + "#", EgressVerdict::Destination,
       Event::Denied},
      {"manifest path in upper case", "https://" + download + "/KIV-CODE/LATEST.JSON",
       EgressVerdict::Destination, Event::Denied},
      {"download host outside the allowlist", "https://" + download + "/kiv-code/other.json",
       EgressVerdict::Destination, Event::Denied},
      {"download host on another port", "https://" + download + ":444/kiv-code/latest.json",
       EgressVerdict::Destination, Event::Denied},
      {"download host over http", "http://" + download + "/kiv-code/latest.json",
       EgressVerdict::Destination, Event::Denied},
      {"download host with user information", "https://u:p@" + download + "/kiv-code/latest.json",
       EgressVerdict::Destination, Event::Denied},
      {"an unknown host", "https://example.org/kiv-code/latest.json", EgressVerdict::Destination,
       Event::Denied},
      {"a sibling of the download host", "https://x" + download + "/kiv-code/latest.json",
       EgressVerdict::Destination, Event::Denied},
      {"a URL without a host", "data:text/plain,hello", EgressVerdict::Destination, Event::Denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed before the capture begins, so that the events counted below stem from the decision
    // alone.
    const utils::url::Url target = url(c.url);
    utils::events::EventCapture capture;
    EXPECT_EQ(product_egress_decision(target), c.verdict);
    const auto events = capture.events();
    if (c.event == Event::None) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(events.size(), 1u);
    const utils::events::Event& event = events[0];
    EXPECT_EQ(event.target, "kiv_product_profile");
    EXPECT_EQ(event.message, "");
    ASSERT_NE(event.field("event"), nullptr);
    EXPECT_EQ(*event.field("event"), "product.egress");
    EXPECT_EQ(*event.field("stage"), "authorize");
    if (c.event == Event::IssuerAllowed) {
      EXPECT_EQ(event.level, utils::events::Level::Info);
      EXPECT_EQ(*event.field("code"), "issuer_allowed");
      // Looked up with a fatal check first, since a missing field comes back as a null pointer.
      ASSERT_NE(event.field("host"), nullptr);
      EXPECT_EQ(*event.field("host"), issuer);
    } else {
      EXPECT_EQ(event.level, utils::events::Level::Warn);
      EXPECT_EQ(*event.field("code"), "destination_denied");
      EXPECT_EQ(event.field("host"), nullptr);
      // Exactly event, stage and code. A refusal therefore doesn't log the host that was asked
      // for, and a field added later has to be considered here.
      EXPECT_EQ(event.fields.size(), 3u);
    }
  }
}

// Without usable product data the answer is Unavailable rather than Destination, even for the
// issuer URL that the table above allows. No event is written either, unlike for an ordinary
// refusal.
TEST(ProductEgress, UnavailableCatalogRefusesEveryUrlWithCodeZero) {
  const utils::url::Url manifest = url("https://" + download + "/kiv-code/latest.json");
  const utils::url::Url issuer_url = url("https://" + issuer + "/");

  const product_catalog::CatalogResult failed =
      std::unexpected(product_catalog::CatalogError::ProductProfileUnavailable);
  // A copy of the real catalog that loses a single entry. The check that other products remain
  // shows that the missing "code" entry is what matters, not an empty catalog.
  product_catalog::Catalog without_code = product_catalog::product_catalog().value();
  without_code.products.erase("code");
  ASSERT_FALSE(without_code.products.empty());

  // The null pointer stands for the second case, the catalog without the product. Its cast gives
  // both list elements the same type, which the deduction of the list needs.
  for (const auto* catalog :
       {&failed, static_cast<const product_catalog::CatalogResult*>(nullptr)}) {
    const product_catalog::CatalogResult no_code = without_code;
    const product_catalog::CatalogResult& subject = catalog != nullptr ? *catalog : no_code;
    SCOPED_TRACE(catalog != nullptr ? "failed load" : "no product code");
    utils::events::EventCapture capture;
    EXPECT_EQ(product_egress_decision(manifest, subject), EgressVerdict::Unavailable);
    EXPECT_EQ(product_egress_decision(issuer_url, subject), EgressVerdict::Unavailable);
    EXPECT_TRUE(capture.events().empty());
  }
}

// Paths are judged as plain strings, without a host. Next to many an accepted path stand near
// misses that differ in one detail, so that loosening a rule turns some row red.
TEST(DownloadPaths, Allowlist) {
  // The longest document segment allowed. The row that appends one more letter, making 65, is
  // refused.
  const std::string seg64(64, 'a');
  struct Case {
    std::string path;
    bool allowed;
  };
  // A version has to be well formed as well as repeated. "01.2.3" is refused for its leading zero
  // though both places agree, "1.2" for its missing part, and "1.2.3" followed by "1.2.4" because
  // they differ. File names are bound to their platform too: a linux-x64 archive under
  // darwin-arm64 is refused.
  const Case cases[] = {
      {"/kiv-code/latest.json", true},
      {"/kiv-code/latest-updater.json", true},
      {"/kiv-search/latest.json", true},
      {"/kiv-search/latest-updater.json", false},
      {"/kiv-code/latest.json/", false},
      {"", false},
      {"/", false},
      // Legal texts: a document segment of [a-z0-9-], 1 to 64 characters, then a fixed name.
      {"/legal/" + seg64 + "/en/beta-terms.txt", true},
      {"/legal/" + seg64 + "a/en/beta-terms.txt", false},
      {"/legal/Terms/en/beta-terms.txt", false},
      {"/legal//en/beta-terms.txt", false},
      {"/legal/doc_1/en/beta-terms.txt", false},
      {"/legal/2024-05/ko/kiv-code-license.txt", true},
      {"/legal/2024-05/en/kiv-code-license.txt", true},
      {"/legal/2024-05/kiv-code-notices.txt", true},
      {"/legal/2024-05/ko/beta-terms.txt", true},
      {"/legal/2024-05/fr/beta-terms.txt", false},
      {"/legal/2024-05/en/kiv-code-notices.txt", false},
      {"/legal/2024-05", false},
      {"/legal/", false},
      // Search setup programs.
      {"/kiv-search/1.2.3/win32-x64/Kiv-Search_1.2.3_x64-setup.exe", true},
      {"/kiv-search/1.2.3/win32-x64/Kiv-Search_1.2.4_x64-setup.exe", false},
      {"/kiv-search/01.2.3/win32-x64/Kiv-Search_01.2.3_x64-setup.exe", false},
      {"/kiv-search/1.2.3", false},
      // Code packages by platform; the version segment must parse and be repeated.
      {"/kiv-code/1.2.3/linux-x64/kivcode-1.2.3-linux-x64.tar.gz", true},
      {"/kiv-code/1.2.3/linux-x64/varnu-desktop-1.2.3-linux-x64.AppImage", true},
      {"/kiv-code/01.2.3/linux-x64/kivcode-01.2.3-linux-x64.tar.gz", false},
      {"/kiv-code/1.2.3/linux-x64/kivcode-1.2.4-linux-x64.tar.gz", false},
      {"/kiv-code/1.2.3/linux-x64/sub/kivcode-1.2.3-linux-x64.tar.gz", false},
      {"/kiv-code/1.2.3/darwin-arm64/kivcode-1.2.3-darwin-arm64.dmg", true},
      {"/kiv-code/1.2.3/darwin-arm64/varnu-desktop-1.2.3-darwin-arm64.app.tar.gz", true},
      {"/kiv-code/1.2.3/darwin-arm64/kivcode-1.2.3-linux-x64.tar.gz", false},
      {"/kiv-code/1.2.3/win32-x64/KivCode-Setup-1.2.3.exe", true},
      {"/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe", true},
      // Under a release's version segment only that release's own files: each Windows file
      // with another version, a longer one, or the segment's version left out is refused.
      {"/kiv-code/1.2.3/win32-x64/KivCode-Setup-1.2.4.exe", false},
      {"/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.4.exe", false},
      {"/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.30.exe", false},
      {"/kiv-code/1.2.3/win32-x64/KivCode-Setup-11.2.3.exe", false},
      {"/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup.exe", false},
      {"/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe.exe", false},
      {"/kiv-code/1.2.3/win32-x64/varnu-desktop-1.2.4-win32-x64.msi", false},
      {"/kiv-code/1.2.3/win32-x64/varnu-desktop-1.2.4-win32-x64.exe", false},
      {"/kiv-code/1.2.4/win32-x64/KivCode-Desktop-Setup-1.2.3.exe", false},
      {"/kiv-code/1.2.3/win32-x64/varnu-desktop-1.2.3-win32-x64.msi", true},
      {"/kiv-code/1.2.3/win32-x64/varnu-desktop-1.2.3-win32-x64.exe", true},
      {"/kiv-code/1.2.3/win32-x64/varnu-desktop-1.2.3-win32-x64.zip", false},
      {"/kiv-code/1.2.3/win32-arm64/KivCode-Setup-1.2.3.exe", false},
      {"/kiv-code/1.2.3/win32-x64", false},
      {"/kiv-code/1.2.3", false},
      {"/kiv-code/1.2/linux-x64/kivcode-1.2-linux-x64.tar.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_allowed_download_path(c.path), c.allowed);
  }
}

// These texts reach users through HttpClientError, whose display test repeats the one for Revoked.
TEST(NetworkPolicyError, DisplayTexts) {
  EXPECT_EQ(error_text(NetworkPolicyError::Unavailable),
            "application network policy is unavailable");
  EXPECT_EQ(error_text(NetworkPolicyError::Destination),
            "destination denied by application network policy");
  EXPECT_EQ(error_text(NetworkPolicyError::Revoked), "application network permission was revoked");
  EXPECT_EQ(error_text(NetworkPolicyError::UnsupportedTransport),
            "this SDK transport is disabled by application network restrictions");
  // Pins the numeric value, so inserting or reordering enumerators before this one fails here.
  EXPECT_EQ(static_cast<int>(NetworkPolicyError::UnsupportedTransport), 3);
}

// Initialised after `download`, on which it depends; within one source file, namespace-scope
// objects like these are initialised in the order of their definitions.
const std::string manifest_text = "https://" + download + "/kiv-code/latest.json";

// A default handle carries neither an exact set nor a policy state. Success then holds a null
// grant, so a caller has to test for the grant separately from the error. The egress rule applies
// all the same, as the second URL shows.
TEST(CheckDestination, UnmanagedPolicyAllowsWithoutAGrant) {
  const auto decision = check_destination({}, url(manifest_text));
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(*decision, nullptr);

  EXPECT_EQ(check_destination({}, url("https://example.org/")),
            std::unexpected(NetworkPolicyError::Destination));
}

// The set can narrow what the egress rule allows but not widen it: example.org is refused although
// it is listed.
TEST(CheckDestination, ExactUrlSetComesAfterTheEgressRule) {
  struct Case {
    std::string name;
    std::set<std::string> exact;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"listed URL", {manifest_text}, manifest_text, true},
      {"empty set passes nothing", {}, manifest_text, false},
      {"another URL of an allowed host", {manifest_text}, "https://" + issuer + "/", false},
      {"listed but refused by the egress rule",
       {"https://example.org/"},
       "https://example.org/",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkPolicyHandle handle;
    // An empty set is not the same as no set. The pointer left null restricts nothing, as in the
    // test above, while a set without entries refuses every URL.
    handle.exact_urls = std::make_shared<const std::set<std::string>>(c.exact);
    const auto decision = check_destination(handle, url(c.url));
    if (c.allowed) {
      EXPECT_TRUE(decision.has_value());
    } else {
      EXPECT_EQ(decision, std::unexpected(NetworkPolicyError::Destination));
    }
  }
}

// The URL used here passes the egress rule, so a refusal comes from the policy state.
TEST(CheckDestination, PolicyStateDecidesAndIssuesGrants) {
  const std::string issuer_text = "https://" + issuer + "/";
  struct Case {
    std::string name;
    PolicyMode mode;
    std::set<std::string> hosts;
    // Without a value the generation is not compared; with one it has to equal the state's current
    // generation.
    std::optional<std::uint64_t> expected_generation;
    // Empty when the row expects a grant.
    std::optional<NetworkPolicyError> refusal;
  };
  const Case cases[] = {
      {"unrestricted", PolicyMode::Unrestricted, {}, std::nullopt, std::nullopt},
      {"listed host", PolicyMode::AllowList, {issuer}, 7, std::nullopt},
      {"unlisted host",
       PolicyMode::AllowList,
       {audience},
       std::nullopt,
       NetworkPolicyError::Destination},
      {"unavailable", PolicyMode::Unavailable, {}, 7, NetworkPolicyError::Unavailable},
      {"stale generation wins over the mode",
       PolicyMode::Unavailable,
       {},
       6,
       NetworkPolicyError::Revoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkPolicyHandle handle;
    handle.expected_generation = c.expected_generation;
    // The state is at generation 7. Rows expecting 7 go on to the mode, while the row expecting 6
    // is answered with Revoked before its mode, Unavailable, gets a say.
    handle.policy_state = std::make_shared<NetworkPolicyState>(c.mode, c.hosts, 7);
    const auto decision = check_destination(handle, url(issuer_text));
    if (c.refusal) {
      EXPECT_EQ(decision, std::unexpected(*c.refusal));
      // A refusal must not leave an entry behind in the state.
      EXPECT_EQ(handle.policy_state->registered_grants(), 0u);
      continue;
    }
    ASSERT_TRUE(decision.has_value());
    // With a policy state present, success brings a real grant even in unrestricted mode, so that
    // it can be revoked later.
    ASSERT_NE(*decision, nullptr);
    EXPECT_EQ((*decision)->destination(), Destination(url(issuer_text)));
    EXPECT_FALSE((*decision)->revoked());
    // The grant is still held by `decision` here, so its entry is a living one.
    EXPECT_EQ(handle.policy_state->registered_grants(), 1u);
  }
}

// A transport without a URL has no host to compare with the list. Under an allow list it is
// refused whatever the list holds, and with an error of its own rather than Destination.
TEST(GrantDestination, NonUrlTransportOnlyWhenUnrestricted) {
  NetworkPolicyHandle handle;
  handle.policy_state =
      std::make_shared<NetworkPolicyState>(PolicyMode::Unrestricted, std::set<std::string>{}, 0);
  EXPECT_TRUE(grant_destination(handle, NonUrlTransport{}).has_value());
  handle.policy_state =
      std::make_shared<NetworkPolicyState>(PolicyMode::AllowList, std::set<std::string>{issuer}, 0);
  EXPECT_EQ(grant_destination(handle, NonUrlTransport{}),
            std::unexpected(NetworkPolicyError::UnsupportedTransport));
}

// The state lists grants without keeping them alive, and clears out dead entries when the next
// grant is registered, not when a grant dies.
TEST(GrantDestination, DeadGrantsAreDroppedBeforeTheNextIsRegistered) {
  NetworkPolicyHandle handle;
  handle.policy_state =
      std::make_shared<NetworkPolicyState>(PolicyMode::Unrestricted, std::set<std::string>{}, 0);
  auto kept = grant_destination(handle, url(manifest_text)).value();
  // Dropping the returned pointer kills the grant at once, but its entry stays until the next
  // registration.
  grant_destination(handle, url(manifest_text)).value().reset();
  grant_destination(handle, url(manifest_text)).value().reset();
  // The third registration removed the second's dead entry and added its own, so 1 + 1 - 1 + 1 =
  // 2, although just one grant is still alive.
  EXPECT_EQ(handle.policy_state->registered_grants(), 2u);  // kept and the last one
  auto last = grant_destination(handle, url(manifest_text)).value();
  // Again one dead entry goes and a new one comes; this time both entries are living grants.
  EXPECT_EQ(handle.policy_state->registered_grants(), 2u);

  // Reaches the oldest and the newest grant alike, which shows that the clean-up did not drop a
  // living one.
  handle.policy_state->revoke_grants();
  EXPECT_TRUE(kept->revoked());
  EXPECT_TRUE(last->revoked());
}

// The list is consulted in AllowList mode alone. In Unavailable mode any URL passes this function,
// and the refusal comes from check_destination instead, so a true here is not a permission by
// itself.
TEST(HostInAllowedSet, Rules) {
  const std::set<std::string> hosts = {"a.example"};
  struct Case {
    std::string name;
    Destination destination;
    PolicyMode mode;
    bool allowed;
  };
  // "a.example." is compared as "a.example". The scheme counts as well: https and wss pass for a
  // listed host, http does not.
  const Case cases[] = {
      {"trailing dot is removed", url("https://a.example./"), PolicyMode::AllowList, true},
      {"wss is accepted", url("wss://a.example/"), PolicyMode::AllowList, true},
      {"http is not", url("http://a.example/"), PolicyMode::AllowList, false},
      {"other host", url("https://b.example/"), PolicyMode::AllowList, false},
      {"any URL when unrestricted", url("http://b.example/"), PolicyMode::Unrestricted, true},
      {"any URL when unavailable", url("http://b.example/"), PolicyMode::Unavailable, true},
      {"non-URL transport when unavailable", NonUrlTransport{}, PolicyMode::Unavailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_in_allowed_set(c.destination, c.mode, hosts), c.allowed);
  }
}

// Runs `watch` against a timer of `limit`; true when the watch finished first.
bool watch_wins(asio::io_context& context, std::shared_ptr<NetworkGrant> grant,
                std::chrono::milliseconds limit) {
  // Stays empty if the coroutine ends by an exception, which the detached completion discards; the
  // function then answers false.
  std::optional<bool> watched;
  // The lambda captures by reference, which works because run() below finishes the coroutine
  // before this function returns.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        // Whichever side completes first cancels the other, and the result is ready once both have
        // ended. Index 0 is the watch.
        auto result = co_await (watch_network_policy(std::move(grant)) ||
                                timer.async_wait(asio::use_awaitable));
        watched = result.index() == 0;
      },
      asio::detached);
  // Returns when no work is left, so a watch that ignored its cancellation would keep the test
  // from going on.
  context.run();
  // A context that has run out of work counts as stopped. Without the restart, a second call on
  // the same context would return at once and report false.
  context.restart();
  return watched.value_or(false);
}

// Made directly, without a policy state, so the watch tests depend on the grant alone.
std::shared_ptr<NetworkGrant> new_grant() {
  return std::make_shared<NetworkGrant>(url(manifest_text));
}

// Without a grant there is nothing that could be revoked, so the watch must wait rather than
// report a revocation. The short limit is the time this test really takes.
TEST(WatchNetworkPolicy, WithoutAGrantNeverCompletes) {
  asio::io_context context;
  EXPECT_FALSE(watch_wins(context, nullptr, 20ms));
}

// The revocation comes before anyone watches, so a watch that relied on a notification alone would
// miss it. Ten seconds is merely the upper limit; a passing run ends straight away.
TEST(WatchNetworkPolicy, AnEarlierRevocationIsSeenAtOnce) {
  asio::io_context context;
  auto grant = new_grant();
  grant->revoke();
  EXPECT_TRUE(watch_wins(context, grant, 10s));
  // Every watch subscribes anew and sees it again.
  EXPECT_TRUE(watch_wins(context, grant, 10s));
}

// First the timer has to win and cancel the watch, then the same grant is revoked and watched
// again on the same context.
TEST(WatchNetworkPolicy, UnrevokedGrantKeepsWaiting) {
  asio::io_context context;
  auto grant = new_grant();
  EXPECT_FALSE(watch_wins(context, grant, 20ms));
  // The abandoned watch left nothing behind that a later revocation could trip over.
  grant->revoke();
  EXPECT_TRUE(watch_wins(context, grant, 10s));
}

// The one test here in which the revocation comes from outside the loop's thread, so the wake-up
// has to cross over to the loop.
TEST(WatchNetworkPolicy, RevocationFromAnotherThreadWakesTheWaiter) {
  asio::io_context context;
  auto grant = new_grant();
  std::thread revoker;
  // Posted so that the thread starts once the loop is running; its 20 ms pause gives the watch
  // time to begin waiting.
  asio::post(context, [&] {
    // Holds a reference of its own, so the grant is still alive when it is revoked and the watch
    // cannot end through its release.
    revoker = std::thread([grant] {
      std::this_thread::sleep_for(20ms);
      grant->revoke();
    });
  });
  EXPECT_TRUE(watch_wins(context, grant, 10s));
  // The thread has been started by now, since run() doesn't return before the posted handler has
  // been executed.
  revoker.join();
}

// The end of a grant has to finish a watch just as a revocation does, or a waiter would hang on a
// grant that nobody can revoke any more.
TEST(WatchNetworkPolicy, ReleasedGrantClosesTheChannel) {
  asio::io_context context;
  auto grant = new_grant();
  // Lets the argument below be obtained without another named owner that would keep the grant
  // alive.
  std::weak_ptr<NetworkGrant> weak = grant;
  // Drops the test's own reference inside the loop, after which the one handed to the watch is the
  // last.
  asio::post(context, [&grant] { grant.reset(); });
  // The watch can win only if it lets go of its own reference while it waits; holding on to it
  // would keep the grant alive until the timer fires.
  EXPECT_TRUE(watch_wins(context, std::shared_ptr<NetworkGrant>(weak.lock()), 10s));
}

}  // namespace
}  // namespace http_client
