/*
 * Decides whether a failed https send deserves one more try on the TLS library, and remembers
 * where that try worked. send_with_tls_fallback has is_tls_protocol_negotiation_failure read the
 * error chain, takes the route's stored client or builds one on a blocking thread, sends again,
 * and on success marks the origin through record_tls_fallback. Marked origins and clients by route
 * sit together in TlsFallbackState behind one mutex, and record_tls_fallback keeps them in step: a
 * client stays only while a marked origin uses its route.
 */
#include "http-client/tls_fallback.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "http-client/blocking.hpp"
#include "http-client/route_aware_client_pool.hpp"
#include "utils/ascii.hpp"
#include "utils/events.hpp"

namespace http_client {

namespace {

using Clock = std::chrono::steady_clock;
using SendResult = std::expected<TransportResponse, HttpClientError>;

// The TLS alert a peer sends when it will not speak the offered protocol version.
constexpr int protocol_version_alert = 70;
// SEC_E_UNSUPPORTED_FUNCTION of the operating system's TLS, as a signed error code.
constexpr int unsupported_function = static_cast<int>(0x80090302u);

constexpr std::array<std::string_view, 9> certificate_phrases = {
    "certificate", "unknown issuer", "unknown ca", "untrusted", "self signed",
    "self-signed", "hostname",       "expired",    "revoked"};

// The number is 0x80090302 read as a signed 32-bit value: 2148074242 - 4294967296 = -2146893054.
// Phrases must be lower case, since link_text folds the text before the search.
constexpr std::array<std::string_view, 4> protocol_phrases = {
    "(os error -2146893054)", "bad protocol version", "tlsv1 alert protocol version", "0x80090302"};

bool contains_any(const std::string& text, const auto& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view phrase) {
    return text.find(phrase) != std::string::npos;
  });
}

// The next link of a chain; an I/O error's inner error counts as a link of its own.
const ErrorObject* next_link(const ErrorObject& link) {
  // An inner error is taken instead of source(), so a TlsError that Transfer::error_for wrapped in
  // an IoError is visited too.
  if (const auto* io = dynamic_cast<const IoError*>(&link); io && io->inner()) return io->inner();
  return link.source();
}

// A link's own text: a transport error's URL is where it happened, not what went wrong, so a
// host such as "certificates.example" does not read as certificate trouble.
std::string link_text(const ErrorObject& link) {
  std::string text = link.display();
  if (const auto* transport = dynamic_cast<const TransportError*>(&link);
      transport && !transport->url().empty()) {
    const std::string suffix = " for url (" + transport->url() + ")";
    if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  }
  return utils::ascii_lower(std::move(text));
}

bool is_protocol_link(const ErrorObject& link, const std::string& text) {
  if (const auto* io = dynamic_cast<const IoError*>(&link)) {
    if (io->os_code() == unsupported_function) return true;
  }
  if (const auto* tls = dynamic_cast<const TlsError*>(&link)) {
    // Transfer::error_for passes an alert along with this kind alone; it is -1 when none was seen.
    if (tls->kind() == TlsError::Kind::Handshake && tls->alert() == protocol_version_alert) {
      return true;
    }
  }
  return contains_any(text, protocol_phrases);
}

SendResult failure(TransportError error) {
  return std::unexpected(HttpClientError(HttpClientError::Request{std::move(error)}));
}

HttpClientError build_failure(ClientBuildError error) {
  return HttpClientError(HttpClientError::Route{
      RouteClientSetupError(RouteClientSetupError::Build{std::move(error)})});
}

HttpClientError task_failure(const BlockingTaskFailure& failure) {
  return HttpClientError(
      HttpClientError::Route{RouteClientSetupError(RouteClientSetupError::BuildTask{TaskFailure(
          failure.cancelled ? TaskFailure::Kind::Cancelled : TaskFailure::Kind::Panicked,
          failure.cancelled ? std::string() : failure.text)})});
}

}  // namespace

// Mixes the three fields that operator== compares, so equal keys hash alike.
std::size_t TlsFallbackKeyHash::operator()(const TlsFallbackKey& key) const {
  std::size_t hash = std::hash<std::string>()(key.host);
  hash ^= RouteKeyHash{}(key.route) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  hash ^= std::hash<std::uint16_t>()(key.port) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

// The number given to the map is a bucket count, not a limit. The limit comes from
// record_tls_fallback, which allows 16 origins and keeps no client without one.
TlsFallbackState::TlsFallbackState() : clients(capacity, RouteKeyHash{}) {}

std::vector<TlsFallbackKey> TlsFallbackState::marked() const {
  const std::lock_guard lock(mutex);
  return {origins.begin(), origins.end()};
}

std::size_t TlsFallbackState::stored_clients() const {
  const std::lock_guard lock(mutex);
  return clients.size();
}

// Walks the chain to its end before answering yes, because a later link can still veto: a
// handshake link with alert 70 followed by one that mentions an expired certificate gives false.
bool is_tls_protocol_negotiation_failure(const TransportError& error) {
  if (!error.is_connect() || error.is_timeout()) return false;
  bool protocol = false;
  for (const ErrorObject* link = &error; link != nullptr; link = next_link(*link)) {
    const std::string text = link_text(*link);
    // Certificate trouble is never a protocol failure, wherever it shows.
    if (contains_any(text, certificate_phrases)) return false;
    if (is_protocol_link(*link, text)) protocol = true;
  }
  return protocol;
}

// Folding the host and filling in the default port makes differently written URLs of one origin
// meet in one key: Example without a port equals example with 443 on the same route.
std::optional<TlsFallbackKey> tls_fallback_key(const utils::url::Url& url, const RouteKey& route) {
  if (url.scheme() != "https" || !url.host()) return std::nullopt;
  const std::optional<std::uint16_t> port = url.port_or_default();
  if (!port) return std::nullopt;
  return TlsFallbackKey{utils::ascii_lower(url.host()->serialized), route, *port};
}

bool is_tls_fallback_origin(const TlsFallbackState& state, const utils::url::Url& url,
                            const RouteKey& route) {
  const auto key = tls_fallback_key(url, route);
  if (!key) return false;
  const std::lock_guard lock(state.mutex);
  return state.origins.contains(*key);
}

std::optional<HttpClient> fallback_client_for_route(const TlsFallbackState& state,
                                                    const RouteKey& route) {
  const std::lock_guard lock(state.mutex);
  const auto found = state.clients.find(route);
  if (found == state.clients.end()) return std::nullopt;
  // Copied under the lock; another hop may replace or erase the entry right after.
  return found->second;
}

// Eviction runs before the insert, so the set does not pass 16 origins here.
void record_tls_fallback(TlsFallbackState& state, const utils::url::Url& url, const RouteKey& route,
                         HttpClient client) {
  auto key = tls_fallback_key(url, route);
  if (!key) return;
  // Clients that leave the map are released after the lock.
  std::optional<HttpClient> dropped;
  // Both optionals must stay above the lock_guard: locals are destroyed in reverse order, so the
  // mutex is free before a client is let go.
  std::optional<HttpClient> replaced;
  const std::lock_guard lock(state.mutex);
  // When two hops of one origin retry at the same time, the first to arrive wins and the other's
  // client is discarded.
  if (state.origins.contains(*key)) return;
  if (state.origins.size() >= TlsFallbackState::capacity) {
    const auto first = state.origins.begin();
    // A copy, because the erase below destroys the key that holds the route.
    const RouteKey removed_route = first->route;
    state.origins.erase(first);
    // With two origins marked on one route, evicting the first keeps the client for the second;
    // evicting that one later drops it.
    const bool still_used =
        std::any_of(state.origins.begin(), state.origins.end(),
                    [&](const TlsFallbackKey& other) { return other.route == removed_route; });
    if (!still_used) {
      if (auto found = state.clients.find(removed_route); found != state.clients.end()) {
        dropped = std::move(found->second);
        state.clients.erase(found);
      }
    }
  }
  state.origins.insert(std::move(*key));
  if (auto found = state.clients.find(route); found != state.clients.end()) {
    replaced = std::exchange(found->second, std::move(client));
  } else {
    state.clients.emplace(route, std::move(client));
  }
}

std::expected<HttpClient, ClientBuildError> build_forced_tls_client_for_route(
    const RouteAwareClientPool& pool, const RouteKey& route) {
  HttpClientSettings settings = pool.settings();
  settings.force_tls_library = true;
  return build_transport_client(std::move(settings), pool.context(), pool.route_class(), route);
}

// Parameters are taken by value because the coroutine suspends for the build and the send. It does
// not loop: whatever the second send returns is final.
boost::asio::awaitable<SendResult> send_with_tls_fallback(
    TransportError error, std::shared_ptr<RouteAwareClientPool> pool, RouteKey route,
    std::optional<TransportRequest> request, std::optional<Clock::time_point> deadline,
    std::optional<std::string> pipe_path, bool used_fallback_client, bool follows_redirects) {
  const std::shared_ptr<TlsFallbackState> state = pool->tls_fallback();
  // Every request body is held whole, so a request is always copyable here.
  if (!state || !request || request->url.scheme() != "https" || used_fallback_client ||
      !is_tls_protocol_negotiation_failure(error)) {
    co_return failure(std::move(error));
  }

  std::optional<HttpClient> stored;
  // Stored clients are known by route only, so none can stand in for a client bound to a
  // particular pipe.
  if (!pipe_path) stored = fallback_client_for_route(*state, route);
  std::optional<HttpClient> retry_client;
  if (stored) {
    retry_client = std::move(*stored);
  } else {
    // Built on a blocking-task thread: construction reads certificate stores.
    auto task = [pool, route, pipe_path]() mutable {
      return pipe_path ? build_client_for_route(*pool, route, true, *pipe_path)
                       : build_forced_tls_client_for_route(*pool, route);
    };
    auto built = co_await run_blocking(std::move(task));
    // Two layers: the outer error means the task did not finish, the inner one that the build
    // failed.
    if (!built) co_return std::unexpected(task_failure(built.error()));
    if (!*built) co_return std::unexpected(build_failure(std::move(built->error())));
    retry_client = std::move(**built);
  }
  retry_client->set_suppress_request_events(pool->settings().suppress_request_events);

  TransportRequest copy = std::move(*request);
  // Checked after the build, which may have used up the time left before the deadline.
  if (auto left = remaining_request_timeout(copy, deadline); !left) {
    co_return std::unexpected(left.error());
  }
  // The request is moved into the send, and record_tls_fallback needs the URL afterwards.
  const utils::url::Url url = copy.url;
  std::optional<std::expected<TransportResponse, TransportError>> sent;
  if (follows_redirects) {
    auto sending = await_pending_response(std::move(copy), *retry_client);
    auto outcome = co_await std::move(sending);
    sent.emplace(std::move(outcome));
  } else {
    auto sending = client_send(std::move(copy), *retry_client);
    auto outcome = co_await std::move(sending);
    sent.emplace(std::move(outcome));
  }
  // A failed retry marks nothing and emits no event; its error takes the place of the first one.
  if (!*sent) co_return failure(std::move(sent->error()));

  utils::events::emit(
      "ulvan_http_client::route_aware_client_pool::execution", utils::events::Level::Info,
      "HTTP client switched to the TLS library after a TLS protocol negotiation failure",
      {{"event.name", "ulvan.http_client.tls_backend_fallback"}});
  // A client on a tunnel's pipe belongs to that tunnel alone.
  if (!pipe_path) record_tls_fallback(*state, url, route, *retry_client);
  co_return std::move(**sent);
}

}  // namespace http_client
