#pragma once
// The client handle every request goes through, and the plain client's single attempts with
// their request events.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http-client/error.hpp"
#include "http-client/header_map.hpp"
#include "http-client/transport.hpp"

namespace http_client {

class HttpRequestBuilder;
class RouteAwareClientPool;

// A cheap handle; copies share everything. A route-aware client hands each request to its
// pool, which picks the route and the transport client per hop; a plain client sends on one
// transport client directly.
class HttpClient {
 public:
  struct Plain {
    std::shared_ptr<TransportClient> transport;
    std::shared_ptr<const HeaderMap> default_headers;
    bool suppress_request_events = false;
  };
  struct RouteAware {
    std::shared_ptr<RouteAwareClientPool> pool;
  };

  HttpClient() = default;  // an empty plain client, only to be assigned to
  static HttpClient plain(std::shared_ptr<TransportClient> transport, HeaderMap default_headers,
                          bool suppress_request_events);
  static HttpClient route_aware(std::shared_ptr<RouteAwareClientPool> pool);

  // Starts a request; a URL that does not parse or has no host makes the builder fail.
  HttpRequestBuilder request(std::string method, std::string_view url) const;

  // Null for the other kind.
  const Plain* as_plain() const { return route_aware_.pool ? nullptr : &plain_; }
  const RouteAware* as_route_aware() const { return route_aware_.pool ? &route_aware_ : nullptr; }
  // Only a plain client carries the flag; the pool keeps its own in its settings.
  void set_suppress_request_events(bool suppress) { plain_.suppress_request_events = suppress; }

 private:
  // The kind is the pool's presence; a route-aware client leaves `plain_` empty.
  Plain plain_;
  RouteAware route_aware_;
};

// The request as the caller built it: the transport request and the headers in call order.
struct RequestRecord {
  TransportRequest request;
  std::vector<std::pair<std::string, std::string>> header_list;
};

// The transport request for one attempt on `client`: the record's headers replayed in order.
std::expected<TransportRequest, TransportError> clone_request(RequestRecord record,
                                                              const HttpClient& client);

// One attempt on a plain client, without request events. These and the events below take
// plain clients only.
boost::asio::awaitable<std::expected<TransportResponse, TransportError>> await_pending_response(
    TransportRequest request, const HttpClient& client);
// The same, with the completion or failure event.
boost::asio::awaitable<std::expected<TransportResponse, TransportError>> client_send(
    TransportRequest request, const HttpClient& client);

// The current span's trace context for outgoing requests. The structured event facility has
// no spans and no propagator, so nothing is ever written.
HeaderMap trace_context_headers();

// Request events (target "ulvan_http_client::client", debug level), unless `client`
// suppresses them.
void log_request_completed(const HttpClient& client, std::string_view method, std::string_view url,
                           const TransportResponse& response);
void request_failed_event(const HttpClient& client, std::string_view method, std::string_view url,
                          const TransportError& error);
// The form with the error's timeout and connection tests instead of the error.
void request_failed_event(const HttpClient& client, std::string_view method, std::string_view url,
                          const TransportError& error, bool with_tests);

}  // namespace http_client
