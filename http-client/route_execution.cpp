// Route-aware execution: the policy check, the race against the grant and the deadline, and
// each hop on the route its URL takes.

#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/blocking.hpp"
#include "http-client/outbound_proxy.hpp"
#include "http-client/redirects.hpp"
#include "http-client/route_aware_client_pool.hpp"
#include "http-client/tls_fallback.hpp"
#include "http-client/windows_proxy_pipe.hpp"

namespace http_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using HopResult = std::expected<TransportResponse, HttpClientError>;

HttpClientError revoked() {
  return HttpClientError(HttpClientError::Policy{NetworkPolicyError::Revoked});
}

HttpClientError route_error(RouteClientSetupError error) {
  return HttpClientError(HttpClientError::Route{std::move(error)});
}

// The route of a hop: by the pool's mode, else from the system proxy facility; a blocking
// lookup waits for the process-wide lookup lock, so lookups run one at a time.
asio::awaitable<std::expected<RouteKey, HttpClientError>> route_choice(
    const RouteAwareClientPool& pool, std::string url_text) {
  if (pool.proxy_disabled() || pool.proxy_mode() == ProxyMode::Disabled) {
    co_return route::Direct{};
  }
  if (!pool.context().system_proxy_routing) co_return route::ClientDefault{};
  if (auto cached = cached_system_proxy(url_text)) co_return std::move(*cached);

  const auto lookup_failed = [](std::string text) {
    return route_error(RouteClientSetupError(RouteClientSetupError::Resolve{
        IoError::with_inner(IoErrorKind::Other, share_error(MessageError(std::move(text))))}));
  };
  std::optional<AsyncPermit::Guard> permit = co_await system_proxy_lookup_lock()->acquire();
  if (!permit) co_return std::unexpected(lookup_failed("task was cancelled"));
  // The task gives the permit back itself, also when this hop stops waiting for it.
  auto task = [context = pool.context(), url_text = std::move(url_text),
               permit = std::move(*permit)]() mutable {
    RouteKey route = resolve_system_proxy(context, url_text);
    { AsyncPermit::Guard released = std::move(permit); }
    return route;
  };
  auto resolved = co_await run_blocking(std::move(task));
  if (!resolved) co_return std::unexpected(lookup_failed(resolved.error().text));
  co_return std::move(*resolved);
}

// Every name of `defaults` that the request does not carry at all comes with all its values.
void merge_default_headers(HeaderMap& headers, const HeaderMap& defaults) {
  HeaderMap added;
  const auto& entries = defaults.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!headers.contains(entries[i].first)) {
      added.append(entries[i].first, entries[i].second, defaults.sensitive_at(i));
    }
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    headers.append(added.entries()[i].first, added.entries()[i].second, added.sensitive_at(i));
  }
}

// The connection or the proxy tunnel was being set up, and the proxy asked for credentials.
bool proxy_demands_authentication(const TransportError& error) {
  return error.is_connect() &&
         classify_http_failure(HttpClientError(HttpClientError::Request{error})) ==
             HttpFailureClass::ProxyAuthRequired;
}

// The resend through an authenticated tunnel; nothing (give up) keeps the first failure.
asio::awaitable<std::optional<HopResult>> windows_auth_retry(
    std::shared_ptr<RouteAwareClientPool> pool, RouteKey route,
    const std::optional<TransportRequest>& request_copy, std::optional<Clock::time_point> deadline,
    bool fallback_client, bool follows_redirects) {
  const auto* via = std::get_if<route::ViaProxy>(&route);
  if (via == nullptr || !request_copy) co_return std::nullopt;
  TransportRequest copy = *request_copy;
  if (copy.url.scheme() != "https") co_return std::nullopt;

  auto starting = start_proxy_auth_pipe(pool->settings().connect_timeout, via->proxy_url, copy.url,
                                        pool->settings());
  auto pipe = co_await std::move(starting);
  if (!pipe) {
    if (pipe.error().kind() == IoErrorKind::TimedOut) {
      co_return HopResult(std::unexpected(HttpClientError(HttpClientError::Timeout{})));
    }
    co_return std::nullopt;
  }
  auto task = [pool, route, fallback_client, path = pipe->path()]() mutable {
    return build_client_for_route(*pool, route, fallback_client, std::move(path));
  };
  auto built = co_await run_blocking(std::move(task));
  if (!built) {
    co_return HopResult(
        std::unexpected(route_error(RouteClientSetupError(RouteClientSetupError::BuildTask{
            TaskFailure(TaskFailure::Kind::Panicked, built.error().text)}))));
  }
  if (!*built) {
    co_return HopResult(std::unexpected(
        route_error(RouteClientSetupError(RouteClientSetupError::Build{built->error()}))));
  }
  if (auto left = remaining_request_timeout(copy, deadline); !left) {
    co_return HopResult(std::unexpected(left.error()));
  }
  auto sending = await_pending_response(std::move(copy), **built);
  auto sent = co_await std::move(sending);
  if (sent) co_return HopResult(std::move(*sent));
  // Still inside the pipe's lifetime: a fallback retry goes through the same tunnel.
  auto falling_back =
      send_with_tls_fallback(std::move(sent.error()), pool, std::move(route), request_copy,
                             deadline, pipe->path(), fallback_client, follows_redirects);
  co_return co_await std::move(falling_back);
}

}  // namespace

std::expected<void, HttpClientError> remaining_request_timeout(
    TransportRequest& request, std::optional<Clock::time_point> deadline) {
  if (!deadline) return {};
  const Clock::time_point now = Clock::now();
  if (now >= *deadline) return std::unexpected(HttpClientError(HttpClientError::Timeout{}));
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
  return {};
}

asio::awaitable<std::expected<HopOutcome, HttpClientError>> execute_on_route(
    std::shared_ptr<HopState> hop) {
  const RouteAwareClientPool& pool = *hop->pool;
  std::string hop_url_text = hop->request.url.href();

  auto choosing = route_choice(pool, hop_url_text);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const RouteKey route = std::move(*chosen);

  // A marked origin goes straight to its route's TLS-library client while one is stored.
  bool fallback_client = false;
  std::optional<HttpClient> chosen_client;
  if (const auto& state = pool.tls_fallback();
      state && is_tls_fallback_origin(*state, hop->request.url, route)) {
    chosen_client = fallback_client_for_route(*state, route);
    fallback_client = chosen_client.has_value();
  }
  if (!chosen_client) {
    auto finding = client_for_route(hop->pool, route);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(route_error(std::move(found.error())));
    chosen_client = std::move(*found);
  }
  HttpClient client = std::move(*chosen_client);
  client.set_suppress_request_events(pool.settings().suppress_request_events);

  TransportRequest request = std::move(hop->request);
  if (hop->header_list) {
    auto built =
        clone_request(RequestRecord{std::move(request), std::move(*hop->header_list)}, client);
    hop->header_list.reset();
    if (!built) co_return std::unexpected(HttpClientError(HttpClientError::Request{built.error()}));
    request = std::move(*built);
    merge_default_headers(request.headers, pool.default_headers());
  }

  // A proxy credential belongs to the route it was set for.
  if (hop->previous_route && *hop->previous_route != route) {
    request.headers.remove("proxy-authorization");
  }
  hop->previous_route = route;

  if (auto left = remaining_request_timeout(request, hop->deadline); !left) {
    co_return std::unexpected(left.error());
  }
  const std::optional<TransportRequest> request_copy = request;

  std::optional<std::expected<TransportResponse, TransportError>> sent;
  if (hop->follows_redirects) {
    auto sending = await_pending_response(std::move(request), client);
    auto outcome = co_await std::move(sending);
    sent.emplace(std::move(outcome));
  } else {
    auto sending = client_send(std::move(request), client);
    auto outcome = co_await std::move(sending);
    sent.emplace(std::move(outcome));
  }

  std::optional<HopResult> result;
  if (*sent) {
    result.emplace(std::move(**sent));
  } else if (proxy_demands_authentication(sent->error())) {
    auto retrying = windows_auth_retry(hop->pool, route, request_copy, hop->deadline,
                                       fallback_client, hop->follows_redirects);
    auto retried = co_await std::move(retrying);
    if (retried) {
      result.emplace(std::move(*retried));
    } else {
      result.emplace(
          std::unexpected(HttpClientError(HttpClientError::Request{std::move(sent->error())})));
    }
  } else {
    auto falling_back = send_with_tls_fallback(std::move(sent->error()), hop->pool, route,
                                               request_copy, hop->deadline, std::nullopt,
                                               fallback_client, hop->follows_redirects);
    auto fell_back = co_await std::move(falling_back);
    result.emplace(std::move(fell_back));
  }

  if (!*result) {
    if (hop->follows_redirects) {
      if (const auto* failed = result->error().get<HttpClientError::Request>()) {
        request_failed_event(client, hop->initial_method, hop->initial_url, failed->error, true);
      }
    }
    co_return std::unexpected(std::move(result->error()));
  }
  if (!hop->follows_redirects) co_return HopOutcome(std::move(**result));
  if (is_redirect_status((*result)->status)) {
    if (auto target = redirect_target(**result)) {
      // The copy is the request as it was sent: its method, headers and own time limit.
      auto next = redirect_request((*result)->status, request_copy->method, request_copy->headers,
                                   request_copy->timeout, request_copy, *target);
      if (next) {
        co_return HopOutcome(
            RedirectOutcome{std::move(*next), request_copy->url, std::move(**result)});
      }
    }
  }
  log_request_completed(client, hop->initial_method, hop->initial_url, **result);
  co_return HopOutcome(std::move(**result));
}

namespace {

// Completes when the grant is revoked; never without a grant.
asio::awaitable<void> grant_withdrawn(std::shared_ptr<NetworkGrant> grant) {
  if (grant) {
    auto watching = watch_network_policy(std::move(grant));
    co_await std::move(watching);
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer never(executor, Clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

using HopOutcomeResult = std::expected<HopOutcome, HttpClientError>;

// The hop raced against its grant and, when there is one, the deadline.
asio::awaitable<HopOutcomeResult> hop_with_deadline(std::shared_ptr<NetworkGrant> grant,
                                                    std::shared_ptr<HopState> hop) {
  using namespace asio::experimental::awaitable_operators;
  if (grant && grant->revoked()) co_return std::unexpected(revoked());
  const std::optional<Clock::time_point> deadline = hop->deadline;
  auto hopping = execute_on_route(std::move(hop));
  if (!deadline) {
    if (!grant) {
      auto result = co_await std::move(hopping);
      co_return result;
    }
    auto watching = watch_network_policy(grant);
    auto raced = co_await (std::move(watching) || std::move(hopping));
    if (raced.index() == 0 || grant->revoked()) co_return std::unexpected(revoked());
    co_return std::move(std::get<1>(raced));
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, *deadline);
  auto watching = grant_withdrawn(grant);
  auto expiring = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(watching) || std::move(hopping) || std::move(expiring));
  if (raced.index() == 0 || (grant && grant->revoked())) co_return std::unexpected(revoked());
  if (raced.index() == 2) co_return std::unexpected(HttpClientError(HttpClientError::Timeout{}));
  co_return std::move(std::get<1>(raced));
}

// The hop loop: one hop per URL, a redirect followed only when the pool follows them. Every
// hop's destination is held against the policy before anything is sent there.
asio::awaitable<std::expected<HttpResponse, HttpClientError>> execute_with_policy(
    std::shared_ptr<HopState> hop) {
  const RouteAwareClientPool& pool = *hop->pool;
  std::uint64_t redirect_count = 0;
  for (;;) {
    auto decision = check_destination(pool.context().policy, hop->request.url);
    if (!decision) {
      co_return std::unexpected(HttpClientError(HttpClientError::Policy{decision.error()}));
    }
    std::shared_ptr<NetworkGrant> grant = std::move(*decision);
    auto hopping = hop_with_deadline(grant, hop);
    auto result = co_await std::move(hopping);
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (auto* final_response = std::get_if<TransportResponse>(&*result)) {
      co_return HttpResponse(std::move(*final_response), std::move(grant));
    }
    RedirectOutcome redirect = std::get<RedirectOutcome>(std::move(*result));
    if (pool.settings().redirect_observed) *pool.settings().redirect_observed = true;
    const std::string& scheme = redirect.next.url.scheme();
    if (scheme != "https" && scheme != "http") {
      co_return std::unexpected(
          HttpClientError(HttpClientError::UnsupportedRedirectScheme{scheme}));
    }
    if (redirect_count >= max_redirects) {
      co_return std::unexpected(HttpClientError(HttpClientError::TooManyRedirects{}));
    }
    strip_sensitive_headers(redirect.next.headers, redirect.hop_url, redirect.next.url,
                            pool.context().strip_sensitive_on_redirect);
    redirect_referer(redirect.next.headers, redirect.hop_url, redirect.next.url);
    hop->request = std::move(redirect.next);
    ++redirect_count;
    // The redirect response goes unread, and the hop's grant with it.
  }
}

// Whether the pool follows redirects itself: only when the settings ask and the context
// needs a decision per hop.
bool follows_redirects(const RouteAwareClientPool& pool) {
  const ClientContext& context = pool.context();
  return pool.settings().follow_redirects &&
         (context.system_proxy_routing || context.policy.policy_state != nullptr ||
          context.strip_sensitive_on_redirect || pool.tls_fallback() != nullptr);
}

// Now plus the limit; a limit beyond what the clock can hold is no deadline.
std::optional<Clock::time_point> deadline_for(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (*limit >= room) return std::nullopt;
  return now + *limit;
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpClientError>> RouteAwareClientPool::execute(
    std::shared_ptr<RouteAwareClientPool> pool, RequestRecord request) {
  using namespace asio::experimental::awaitable_operators;
  auto decision = check_destination(pool->context().policy, request.request.url);
  if (!decision) {
    co_return std::unexpected(HttpClientError(HttpClientError::Policy{decision.error()}));
  }
  const std::shared_ptr<NetworkGrant> first_grant = std::move(*decision);

  auto hop = std::make_shared<HopState>();
  hop->initial_method = request.request.method;
  hop->initial_url = request.request.url.href();
  hop->follows_redirects = follows_redirects(*pool);
  hop->deadline = deadline_for(request.request.timeout);
  hop->pool = std::move(pool);
  hop->request = std::move(request.request);
  hop->header_list = std::move(request.header_list);

  auto executing = execute_with_policy(std::move(hop));
  if (!first_grant) {
    auto result = co_await std::move(executing);
    co_return result;
  }
  if (first_grant->revoked()) co_return std::unexpected(revoked());
  auto watching = watch_network_policy(first_grant);
  auto raced = co_await (std::move(watching) || std::move(executing));
  if (raced.index() == 0 || first_grant->revoked()) co_return std::unexpected(revoked());
  co_return std::move(std::get<1>(raced));
}

}  // namespace http_client
