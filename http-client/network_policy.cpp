/*
 * Decides whether a URL may be contacted, and issues grants that can be withdrawn later.
 * check_destination applies the product rule first, then the handle's exact URL set, then
 * grant_destination, which reads the shared state under its mutex; the first refusal ends the
 * check. A grant shares a Channel with its watches, so a coroutine can wait for revocation without
 * keeping the grant alive. Waiters are taken from the channel under its mutex and signalled once
 * it is released.
 */
#include "http-client/network_policy.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/wakeup.hpp"
#include "release-versions/install_flavours.hpp"
#include "release-versions/release_version.hpp"
#include "utils/events.hpp"

namespace http_client {

namespace asio = boost::asio;

const std::string_view DOWNLOAD_HOST = KIV_DOWNLOAD_HOST;

std::string_view error_text(NetworkPolicyError error) {
  switch (error) {
    case NetworkPolicyError::Unavailable:
      return "application network policy is unavailable";
    case NetworkPolicyError::Destination:
      return "destination denied by application network policy";
    case NetworkPolicyError::Revoked:
      return "application network permission was revoked";
    case NetworkPolicyError::UnsupportedTransport:
      return "this SDK transport is disabled by application network restrictions";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; it reads as
  // Unavailable.
  return "application network policy is unavailable";
}

std::string_view debug_name(NetworkPolicyError error) {
  switch (error) {
    case NetworkPolicyError::Unavailable:
      return "Unavailable";
    case NetworkPolicyError::Destination:
      return "Destination";
    case NetworkPolicyError::Revoked:
      return "Revoked";
    case NetworkPolicyError::UnsupportedTransport:
      return "UnsupportedTransport";
  }
  return "Unavailable";
}

// The revocation channel: one flag, a closed mark and the tasks waiting for the next change.
struct NetworkGrant::Channel {
  // Guards the three fields below.
  std::mutex mutex;
  bool revoked = false;
  bool closed = false;
  // Weak, so a watch that was dropped leaves just an expired entry, which the next watch to
  // register erases.
  std::vector<std::weak_ptr<Wakeup>> waiters;

  // Called with the mutex held: the waiters to wake, the list emptied.
  std::vector<std::weak_ptr<Wakeup>> take_waiters() { return std::exchange(waiters, {}); }

  // Callers pass a list taken under the mutex and call this after releasing it, so that a woken
  // watch does not run into a lock its waker still holds.
  static void wake(const std::vector<std::weak_ptr<Wakeup>>& waiters) {
    for (const auto& waiter : waiters) Wakeup::signal(waiter);
  }
};

NetworkGrant::NetworkGrant(Destination destination)
    : destination_(std::move(destination)), revocation_(std::make_shared<Channel>()) {}

// Closes the channel without marking it revoked. Watches hold the channel and not the grant, so
// this is how they learn that no revocation can come any more.
NetworkGrant::~NetworkGrant() {
  std::vector<std::weak_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(revocation_->mutex);
    revocation_->closed = true;
    waiters = revocation_->take_waiters();
  }
  Channel::wake(waiters);
}

void NetworkGrant::revoke() {
  std::vector<std::weak_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(revocation_->mutex);
    // The first call has already taken the waiters, and a watch that starts later sees the flag
    // before it registers, so a repeat has nobody to wake.
    if (revocation_->revoked) return;
    revocation_->revoked = true;
    waiters = revocation_->take_waiters();
  }
  Channel::wake(waiters);
}

bool NetworkGrant::revoked() const {
  std::lock_guard lock(revocation_->mutex);
  return revocation_->revoked;
}

NetworkPolicyState::NetworkPolicyState(PolicyMode mode, std::set<std::string> allowed_hosts,
                                       std::uint64_t generation)
    : mode_(mode), allowed_hosts_(std::move(allowed_hosts)), generation_(generation) {}

// Takes strong references under the state mutex and revokes after releasing it. The references
// keep each grant alive through its revoke, and a grant whose last other owner lets go meanwhile
// is destroyed here, outside the lock. Mode and generation stay as they are, so grants issued
// after the copy are unaffected.
void NetworkPolicyState::revoke_grants() {
  std::vector<std::shared_ptr<NetworkGrant>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : grants_) {
      if (auto grant = weak.lock()) live.push_back(std::move(grant));
    }
  }
  for (const auto& grant : live) grant->revoke();
}

// Counts expired entries too: with three grants issued and two released it still gives 3, and the
// next grant brings it to 2.
std::size_t NetworkPolicyState::registered_grants() const {
  std::lock_guard lock(mutex_);
  return grants_.size();
}

bool host_in_allowed_set(const Destination& destination, PolicyMode mode,
                         const std::set<std::string>& allowed_hosts) {
  const auto* url = std::get_if<utils::url::Url>(&destination);
  // Without a URL there is no host to compare, so such a connection passes only when nothing is
  // restricted.
  if (url == nullptr) return mode == PolicyMode::Unrestricted;
  // PolicyMode::Unavailable also gives true here; callers must refuse that mode beforehand, as
  // grant_destination does.
  if (mode != PolicyMode::AllowList) return true;
  // A listed host does not help a plain http or ws URL.
  if (url->scheme() != "wss" && url->scheme() != "https") return false;
  if (!url->host()) return false;
  std::string_view host = url->host()->serialized;
  // Drops one trailing dot, so "example.com." matches the entry "example.com". The comparison is
  // otherwise exact, so entries must be spelled like the serialised host.
  if (host.ends_with('.')) host.remove_suffix(1);
  return allowed_hosts.contains(std::string(host));
}

DestinationDecision grant_destination(const NetworkPolicyHandle& handle, Destination destination) {
  NetworkPolicyState* state = handle.policy_state.get();
  // No state means success with a null grant, not a refusal; callers must test the pointer before
  // using it.
  if (state == nullptr) return std::shared_ptr<NetworkGrant>();

  // Held from the checks to the registration, so revoke_grants runs either before this grant is
  // judged or after it is in the list.
  std::lock_guard lock(state->mutex_);
  // A handle that expects generation 4 is refused by a state of generation 5 before mode or host
  // count. A handle with no expected generation skips this test.
  if (handle.expected_generation && *handle.expected_generation != state->generation_) {
    return std::unexpected(NetworkPolicyError::Revoked);
  }
  if (state->mode_ == PolicyMode::Unavailable) {
    return std::unexpected(NetworkPolicyError::Unavailable);
  }
  if (!host_in_allowed_set(destination, state->mode_, state->allowed_hosts_)) {
    return std::unexpected(std::holds_alternative<NonUrlTransport>(destination)
                               ? NetworkPolicyError::UnsupportedTransport
                               : NetworkPolicyError::Destination);
  }
  // The destination is moved only now, because the checks above and the choice of error still read
  // it.
  auto grant = std::make_shared<NetworkGrant>(std::move(destination));
  // Pruning at each grant keeps the list from growing with every grant ever issued.
  std::erase_if(state->grants_, [](const std::weak_ptr<NetworkGrant>& g) { return g.expired(); });
  state->grants_.push_back(grant);
  return grant;
}

DestinationDecision check_destination(const NetworkPolicyHandle& handle,
                                      const utils::url::Url& url) {
  const EgressVerdict verdict = product_egress_decision(url);
  if (verdict != EgressVerdict::Allow) {
    // The cast relies on both enums using the same numbers: 0 is Unavailable and 1 is Destination
    // in each. Allow (0xFF) has no counterpart, so it must be ruled out first.
    return std::unexpected(static_cast<NetworkPolicyError>(verdict));
  }
  if (handle.exact_urls && !handle.exact_urls->contains(url.href())) {
    return std::unexpected(NetworkPolicyError::Destination);
  }
  return grant_destination(handle, url);
}

namespace {

constexpr std::string_view event_target = "kiv_product_profile";

void emit_issuer_allowed(const std::string& host) {
  if (!utils::events::enabled()) return;
  utils::events::emit(event_target, utils::events::Level::Info, "",
                      {{"event", "product.egress"},
                       {"stage", "authorize"},
                       {"code", "issuer_allowed"},
                       {"host", host}});
}

// Reports the refusal without naming the URL, and returns the verdict so that each failed test can
// leave in one statement.
EgressVerdict deny() {
  if (utils::events::enabled()) {
    utils::events::emit(
        event_target, utils::events::Level::Warn, "",
        {{"event", "product.egress"}, {"stage", "authorize"}, {"code", "destination_denied"}});
  }
  return EgressVerdict::Destination;
}

}  // namespace

EgressVerdict product_egress_decision(const utils::url::Url& url,
                                      const product_catalog::CatalogResult& catalog) {
  // A missing catalog or "code" product is Unavailable and emits no event, unlike the refusals of
  // the URL itself below.
  if (!catalog) return EgressVerdict::Unavailable;
  const auto code = catalog->products.find("code");
  if (code == catalog->products.end()) return EgressVerdict::Unavailable;

  if (!url.host()) return deny();
  // Compared exactly below: no trailing dot is dropped here, unlike in host_in_allowed_set.
  const std::string& host = url.host()->serialized;
  if (url.scheme() != "https") return deny();
  // Judges the effective port: a URL that names no port passes through its scheme's default, while
  // 8443 is denied.
  if (url.port_or_default() != std::optional<std::uint16_t>(443)) return deny();
  if (!url.username().empty() || !url.password().empty()) return deny();

  if (host == catalog->issuer_host) {
    emit_issuer_allowed(host);
    return EgressVerdict::Allow;
  }
  if (host == code->second.audience_host) return EgressVerdict::Allow;
  // The issuer and audience hosts pass with any path and query; this host passes only for listed
  // paths, with neither query nor fragment.
  if (host == DOWNLOAD_HOST && !url.query() && !url.fragment() &&
      is_allowed_download_path(url.path())) {
    return EgressVerdict::Allow;
  }
  return deny();
}

EgressVerdict product_egress_decision(const utils::url::Url& url) {
  return product_egress_decision(url, product_catalog::product_catalog());
}

namespace {

// Accepts 1 to 64 characters from a-z, 0-9 and "-". Dots and percent signs are out, so ".." or an
// escaped slash cannot pass as a segment.
bool is_document_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 64) return false;
  return std::ranges::all_of(
      segment, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// The text before the next "/" of `rest`, which is cut after that "/"; nothing when there is
// no further "/".
std::optional<std::string_view> take_segment(std::string_view& rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view segment = rest.substr(0, slash);
  // "1.2.0/linux-x64/f" yields "1.2.0" and leaves "linux-x64/f". When no slash is found, the
  // caller's view stays unchanged.
  rest.remove_prefix(slash + 1);
  return segment;
}

// The file argument is all the text after the platform, slashes included, so the exact comparisons
// also refuse deeper paths.
bool is_allowed_code_artifact(std::string_view path, std::string_view version,
                              std::string_view platform, std::string_view file) {
  if (platform == "darwin-arm64") {
    return file == concat({"kivcode-", version, "-darwin-arm64.dmg"}) ||
           file == concat({"varnu-desktop-", version, "-darwin-arm64.app.tar.gz"});
  }
  if (platform == "linux-x64") {
    return file == concat({"kivcode-", version, "-linux-x64.tar.gz"}) ||
           file == concat({"varnu-desktop-", version, "-linux-x64.AppImage"});
  }
  if (platform == "win32-x64") {
    using release_versions::Surface;
    for (Surface flavour : {Surface::Terminal, Surface::Desktop}) {
      // Gives a whole path rather than a file name, which is why the full path is passed in; a
      // flavour without a result is skipped.
      const auto expected = release_versions::setup_artifact_path(flavour, version);
      if (expected && path == *expected) return true;
    }
    return file == concat({"varnu-desktop-", version, "-win32-x64.msi"}) ||
           file == concat({"varnu-desktop-", version, "-win32-x64.exe"});
  }
  return false;
}

}  // namespace

bool is_allowed_download_path(std::string_view path) {
  static constexpr std::array<std::string_view, 3> manifests = {
      "/kiv-code/latest.json", "/kiv-code/latest-updater.json", "/kiv-search/latest.json"};
  if (std::ranges::find(manifests, path) != manifests.end()) return true;

  constexpr std::string_view legal = "/legal/";
  if (path.starts_with(legal)) {
    std::string_view rest = path.substr(legal.size());
    // With no further slash, as in "/legal/x", control falls through to the other prefixes, none
    // of which match, and ends at false.
    if (const auto document = take_segment(rest)) {
      if (!is_document_segment(*document)) return false;
      static constexpr std::array<std::string_view, 5> texts = {
          "ko/kiv-code-license.txt", "en/kiv-code-license.txt", "kiv-code-notices.txt",
          "ko/beta-terms.txt", "en/beta-terms.txt"};
      // The remainder may hold a slash of its own: "/legal/v1/ko/beta-terms.txt" leaves
      // "ko/beta-terms.txt", which is listed.
      return std::ranges::find(texts, rest) != texts.end();
    }
  }

  constexpr std::string_view search = "/kiv-search/";
  if (path.starts_with(search)) {
    std::string_view rest = path.substr(search.size());
    const auto version = take_segment(rest);
    if (!version) return false;
    // The version must parse before it goes into the expected name, and the one in the directory
    // must equal the one in the file name.
    if (!release_versions::parse_release_version(*version)) return false;
    return rest == concat({"win32-x64/Kiv-Search_", *version, "_x64-setup.exe"});
  }

  constexpr std::string_view code = "/kiv-code/";
  if (path.starts_with(code)) {
    std::string_view rest = path.substr(code.size());
    const auto version = take_segment(rest);
    if (!version) return false;
    if (!release_versions::parse_release_version(*version)) return false;
    const auto platform = take_segment(rest);
    if (!platform) return false;
    return is_allowed_code_artifact(path, *version, *platform, rest);
  }
  return false;
}

asio::awaitable<void> watch_network_policy(std::shared_ptr<NetworkGrant> grant) {
  const auto executor = co_await asio::this_coro::executor;
  if (!grant) {
    // Only the race that holds this watch ends it.
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // The watch holds the receiving side only: releasing the grant closes the channel.
  const std::shared_ptr<NetworkGrant::Channel> channel = grant->revocation_;
  // Keeping this reference would hold the grant alive for as long as the watch runs, and its
  // destructor could not close the channel.
  grant.reset();
  const auto waiter = std::make_shared<Wakeup>(executor);
  for (;;) {
    {
      std::lock_guard lock(channel->mutex);
      // Tested under the same lock that registers the waiter: a revoke either came earlier and is
      // seen here, or comes later and finds the waiter in the list. With two separate locks it
      // could fall in between and be missed.
      if (channel->revoked || channel->closed) co_return;
      std::erase_if(channel->waiters, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
      // Needed on each round, since whoever wakes the waiters has emptied the list.
      channel->waiters.push_back(waiter);
    }
    // A true result only leads back to the flags, which decide; a false one ends the watch without
    // reading them.
    if (!co_await waiter->wait()) co_return;
  }
}

}  // namespace http_client
