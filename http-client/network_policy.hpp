#pragma once
// The application network policy: which URLs the client may contact. A fixed product egress
// rule drawn from the compiled-in catalog comes first; an optional shared policy state can
// then narrow the hosts and hand out revocable grants.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "product-catalog/catalog.hpp"
#include "utils/url/url.hpp"

namespace http_client {

enum class NetworkPolicyError : std::uint8_t {
  Unavailable = 0,
  Destination = 1,
  Revoked = 2,
  UnsupportedTransport = 3,
};

std::string_view error_text(NetworkPolicyError error);
std::string_view debug_name(NetworkPolicyError error);

// One byte: Allow, or the code of the refusal.
enum class EgressVerdict : std::uint8_t {
  Unavailable = 0,
  Destination = 1,
  Allow = 0xFF,
};

// A connection that has no URL, as opposed to a URL destination.
struct NonUrlTransport {
  friend bool operator==(const NonUrlTransport&, const NonUrlTransport&) = default;
};
using Destination = std::variant<utils::url::Url, NonUrlTransport>;

// Permission to contact one destination, until it is revoked. Shared: the state that issued
// it keeps only a weak reference.
class NetworkGrant {
 public:
  explicit NetworkGrant(Destination destination);
  ~NetworkGrant();
  NetworkGrant(const NetworkGrant&) = delete;
  NetworkGrant& operator=(const NetworkGrant&) = delete;

  const Destination& destination() const { return destination_; }

  // Sets the revoked flag; every watch of this grant completes, from any thread.
  void revoke();
  bool revoked() const;

  struct Channel;

 private:
  friend boost::asio::awaitable<void> watch_network_policy(std::shared_ptr<NetworkGrant> grant);

  Destination destination_;
  std::shared_ptr<Channel> revocation_;
};

enum class PolicyMode : std::uint8_t { Unrestricted = 0, AllowList = 1, Unavailable = 2 };

class NetworkPolicyState;

// The policy part of a client context.
struct NetworkPolicyHandle {
  std::optional<std::uint64_t> expected_generation;
  std::shared_ptr<NetworkPolicyState> policy_state;  // absent: the policy is unmanaged
  // Present: only URLs whose full serialised text is in the set pass (an empty set passes
  // none).
  std::shared_ptr<const std::set<std::string>> exact_urls;
};

// A grant, an allowance without a grant (a null pointer: no policy state), or a refusal.
using DestinationDecision = std::expected<std::shared_ptr<NetworkGrant>, NetworkPolicyError>;

// Shared policy state: every field behind one mutex.
class NetworkPolicyState {
 public:
  NetworkPolicyState(PolicyMode mode, std::set<std::string> allowed_hosts,
                     std::uint64_t generation);

  // Revokes every grant handed out that is still alive.
  void revoke_grants();

  // Grants handed out that are still registered (dead entries go at the next grant).
  std::size_t registered_grants() const;

 private:
  friend DestinationDecision grant_destination(const NetworkPolicyHandle& handle,
                                               Destination destination);

  mutable std::mutex mutex_;
  PolicyMode mode_;
  std::set<std::string> allowed_hosts_;
  std::vector<std::weak_ptr<NetworkGrant>> grants_;
  std::uint64_t generation_;
};

// The full check of one URL: the product egress rule, the exact-URL set, then the state.
DestinationDecision check_destination(const NetworkPolicyHandle& handle,
                                      const utils::url::Url& url);

DestinationDecision grant_destination(const NetworkPolicyHandle& handle, Destination destination);

bool host_in_allowed_set(const Destination& destination, PolicyMode mode,
                         const std::set<std::string>& allowed_hosts);

// The rule every request of the program obeys, against the process-wide catalog.
EgressVerdict product_egress_decision(const utils::url::Url& url);
// The same against a given catalog load result.
EgressVerdict product_egress_decision(const utils::url::Url& url,
                                      const product_catalog::CatalogResult& catalog);

// The paths of the maker's download host that may be fetched.
bool is_allowed_download_path(std::string_view path);

// The maker's download host, a build setting.
extern const std::string_view DOWNLOAD_HOST;

// Completes when the grant is revoked (or its channel closes); never without a grant.
// Cancellable: a race that drops it ends the wait.
boost::asio::awaitable<void> watch_network_policy(std::shared_ptr<NetworkGrant> grant);

}  // namespace http_client
