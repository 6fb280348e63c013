/*
 * Finds or builds the transport client for a route and keeps it for later requests.
 * `client_for_route` looks in the cache, waits for the pool's build permit, looks again, and only
 * then runs `build_route_client` on a blocking thread, which fills the cache before it gives the
 * permit back. The cache has its own mutex because loop and blocking threads both use it.
 * `build_client_for_route` goes round cache and permit altogether.
 */
#include "http-client/route_aware_client_pool.hpp"

#include <random>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "http-client/blocking.hpp"

namespace http_client {

namespace asio = boost::asio;

namespace {

std::size_t random_seed() {
  std::random_device device;
  // Joins two 32-bit draws into one 64-bit seed, the first in the upper half; this relies on a
  // 64-bit `size_t`.
  return (static_cast<std::size_t>(device()) << 32) ^ device();
}

TaskFailure task_failure(const BlockingTaskFailure& failure) {
  return TaskFailure(failure.cancelled ? TaskFailure::Kind::Cancelled : TaskFailure::Kind::Panicked,
                     failure.cancelled ? std::string() : failure.text);
}

}  // namespace

// --- RouteClientCache

RouteClientCache::RouteClientCache() : entries_(capacity, RouteKeyHash{random_seed()}) {}

std::optional<HttpClient> RouteClientCache::lookup(const RouteKey& route) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(route);
  if (found == entries_.end()) return std::nullopt;
  // Returns a copy made under the lock, since another thread may evict the entry as soon as the
  // lock is released.
  return found->second;
}

std::optional<HttpClient> RouteClientCache::insert(RouteKey route, HttpClient client) {
  std::optional<HttpClient> victim;
  std::lock_guard lock(mutex_);
  // With 16 entries one leaves and 15 remain, so the insert brings the map back to 16. Room is
  // made without looking whether `route` is already present.
  if (entries_.size() > capacity - 1) {
    // The map keeps no age or use order: the victim is whichever comes first.
    const auto first = entries_.begin();
    victim = std::move(first->second);
    entries_.erase(first);
  }
  entries_.insert_or_assign(std::move(route), std::move(client));
  return victim;
}

std::size_t RouteClientCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// --- RouteAwareClientPool

std::shared_ptr<RouteAwareClientPool> RouteAwareClientPool::create(ClientContext context,
                                                                   HttpClientSettings settings,
                                                                   RouteClass route_class) {
  // The constructor is private, so `make_shared` cannot reach it.
  std::shared_ptr<RouteAwareClientPool> pool(new RouteAwareClientPool());
  pool->default_headers_ = std::move(settings.default_headers).value_or(HeaderMap());
  // Moving out of the optional leaves it engaged with a moved-from map; the reset makes the kept
  // settings truly have none.
  settings.default_headers.reset();
  pool->context_ = std::move(context);
  pool->settings_ = std::move(settings);
  pool->route_class_ = route_class;
  pool->cache_ = std::make_shared<RouteClientCache>();
  pool->build_lock_ = AsyncPermit::create();
  return pool;
}

std::shared_ptr<RouteAwareClientPool> RouteAwareClientPool::create_with_tls_fallback(
    ClientContext context, HttpClientSettings settings, RouteClass route_class,
    std::shared_ptr<TlsFallbackState> tls_fallback) {
  std::shared_ptr<RouteAwareClientPool> pool =
      create(std::move(context), std::move(settings), route_class);
  pool->tls_fallback_ = std::move(tls_fallback);
  return pool;
}

// --- Construction

std::expected<HttpClient, ClientBuildError> build_route_client(
    ClientContext context, HttpClientSettings settings, RouteKey route, AsyncPermit::Guard permit,
    std::shared_ptr<RouteClientCache> cache, ProxyMode proxy_mode, RouteClass route_class,
    asio::any_io_executor disposal) {
  // With system routing, `Automatic` leaves the switch and builds for the route just as `Routed`
  // does; without it, the transport's own proxy handling applies.
  std::expected<HttpClient, ClientBuildError> built = [&]() -> decltype(built) {
    switch (proxy_mode) {
      case ProxyMode::Disabled:
        return build_client_with_ca_fallback(std::move(settings), true);
      case ProxyMode::Automatic:
        if (!context.system_proxy_routing) {
          return build_client_with_ca_fallback(std::move(settings), false);
        }
        break;
      case ProxyMode::Routed:
        break;
    }
    return build_transport_client(std::move(settings), context, route_class, route);
  }();
  // A failure is not remembered: the next request on the route builds again.
  if (built) {
    if (auto victim = cache->insert(std::move(route), *built)) {
      // The handler's body is empty on purpose: destroying its capture on the `disposal` loop is
      // what drops the client there.
      asio::post(disposal, [victim = std::move(*victim)] {});
    }
  }
  // Given back only after the insert, so the next holder of the permit finds the client.
  { AsyncPermit::Guard released = std::move(permit); }
  return built;
}

asio::awaitable<std::expected<HttpClient, RouteClientSetupError>> client_for_route(
    std::shared_ptr<RouteAwareClientPool> pool, RouteKey route) {
  // The common case needs no permit, so cached routes are not held up by a build in progress.
  if (auto hit = pool->cache()->lookup(route)) co_return std::move(*hit);

  // There is one permit for the whole pool, so builds for different routes also wait for each
  // other.
  std::optional<AsyncPermit::Guard> permit = co_await pool->build_lock()->acquire();
  if (!permit) {
    co_return std::unexpected(RouteClientSetupError(
        RouteClientSetupError::BuildTask{TaskFailure(TaskFailure::Kind::Cancelled)}));
  }
  // Another request may have built this route's client while this one waited.
  if (auto hit = pool->cache()->lookup(route)) co_return std::move(*hit);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A named task, not a temporary inside the co_await: GCC 12 copies such temporaries
  // bytewise.
  auto task = [context = pool->context(), settings = pool->settings(), route = std::move(route),
               permit = std::move(*permit), cache = pool->cache(), proxy_mode = pool->proxy_mode(),
               route_class = pool->route_class(), executor]() mutable {
    return build_route_client(std::move(context), std::move(settings), std::move(route),
                              std::move(permit), std::move(cache), proxy_mode, route_class,
                              executor);
  };
  // The result is nested: the outer level fails when the task was cancelled or broke off, the
  // inner one when the task ran but the client could not be built.
  auto outcome = co_await run_blocking(std::move(task));
  if (!outcome) {
    co_return std::unexpected(
        RouteClientSetupError(RouteClientSetupError::BuildTask{task_failure(outcome.error())}));
  }
  if (!*outcome) {
    co_return std::unexpected(
        RouteClientSetupError(RouteClientSetupError::Build{std::move(outcome->error())}));
  }
  co_return std::move(**outcome);
}

std::expected<HttpClient, ClientBuildError> build_client_for_route(const RouteAwareClientPool& pool,
                                                                   const RouteKey& route,
                                                                   bool force_tls_library,
                                                                   std::string pipe_path) {
  HttpClientSettings settings = with_named_pipe(pool.settings(), std::move(pipe_path));
  // The flag can only switch this on; false leaves whatever the pool's settings say.
  if (force_tls_library) settings.force_tls_library = true;
  return build_transport_client(std::move(settings), pool.context(), pool.route_class(), route);
}

}  // namespace http_client
