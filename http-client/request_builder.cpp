/*
 * Collects a request step by step and sends it. The builder holds either a record or the first
 * error, so a chain of calls needs no checks in between and `send` reports what went wrong.
 * Sending takes one of two paths: a route-aware client passes the record to its pool, while a
 * plain client has its URL checked here and is then sent directly.
 */
#include "http-client/request_builder.hpp"

#include <cstdio>
#include <cstdlib>

#include "http-client/route_aware_client_pool.hpp"

namespace http_client {

namespace asio = boost::asio;

namespace {

// Ends the process if the check in `send` that cannot refuse does refuse.
[[noreturn]] void unreachable_policy() {
  std::fputs("internal error: entered unreachable code: unmanaged policy permits every URL\n",
             stderr);
  std::abort();
}

}  // namespace

HttpRequestBuilder new_request(HttpClient client, std::string method, std::string_view url) {
  auto parsed = utils::url::parse(url);
  if (!parsed) {
    // The failure is stored rather than returned, so callers can go on chaining.
    return HttpRequestBuilder(
        std::move(client),
        HttpClientError(HttpClientError::Request{TransportError(
            TransportError::Kind::Builder,
            share_error(MessageError(std::string(utils::url::describe(parsed.error())))))}));
  }
  auto request = TransportRequest::make(std::move(method), std::move(*parsed));
  if (!request) {
    return HttpRequestBuilder(std::move(client),
                              HttpClientError(HttpClientError::Request{request.error()}));
  }
  return HttpRequestBuilder(std::move(client), RequestRecord{std::move(*request), {}});
}

// Does nothing once an error is held. The name is checked before the value, so if both are bad the
// name is reported.
HttpRequestBuilder HttpRequestBuilder::header(std::string_view name, std::string value) && {
  if (auto* record = std::get_if<RequestRecord>(&state_)) {
    if (!is_header_name(name)) {
      state_ = HttpClientError(HttpClientError::Build{"invalid HTTP header name"});
    } else if (!is_header_value(value)) {
      state_ = HttpClientError(HttpClientError::Build{"failed to parse header value"});
    } else {
      // A throwaway map gives the name the form in which `HeaderMap` stores it. The list itself is
      // a plain vector, which keeps duplicates and call order.
      HeaderMap folded;
      folded.append(name, {});
      record->header_list.emplace_back(folded.entries().front().first, std::move(value));
    }
  }
  return std::move(*this);
}

// The coroutine uses the builder's members after it suspends, so the builder must live until the
// result is there; awaiting the call within the same expression ensures that.
asio::awaitable<std::expected<HttpResponse, HttpClientError>> HttpRequestBuilder::send() && {
  if (auto* error = std::get_if<HttpClientError>(&state_)) co_return std::unexpected(*error);
  // Moves the record out, so a builder can be sent once.
  RequestRecord record = std::move(std::get<RequestRecord>(state_));

  // The pool checks the policy per hop, picks the route and emits the request events.
  if (const auto* route_aware = client_.as_route_aware()) {
    auto executing = RouteAwareClientPool::execute(route_aware->pool, std::move(record));
    co_return co_await std::move(executing);
  }

  // Runs before anything is sent, so a refused URL causes no request.
  switch (product_egress_decision(record.request.url)) {
    case EgressVerdict::Allow:
      break;
    case EgressVerdict::Unavailable:
      co_return std::unexpected(
          HttpClientError(HttpClientError::Policy{NetworkPolicyError::Unavailable}));
    case EgressVerdict::Destination:
      co_return std::unexpected(
          HttpClientError(HttpClientError::Policy{NetworkPolicyError::Destination}));
  }

  auto request = clone_request(std::move(record), client_);
  if (!request)
    co_return std::unexpected(HttpClientError(HttpClientError::Request{request.error()}));

  auto outcome = co_await client_send(std::move(*request), client_);
  if (!outcome)
    co_return std::unexpected(HttpClientError(HttpClientError::Request{outcome.error()}));

  // The check is on the URL of the response and yields the grant that `HttpResponse` carries. The
  // default handle stands for the unmanaged policy, which permits every URL.
  auto decision = check_destination(NetworkPolicyHandle{}, outcome->url);
  if (!decision) unreachable_policy();
  co_return HttpResponse(std::move(*outcome), std::move(*decision));
}

}  // namespace http_client
