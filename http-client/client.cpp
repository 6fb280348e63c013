/*
 * Builds HTTP clients, sends requests through the plain kind and reports each outcome as a debug
 * event. client_send passes the request to await_pending_response, which completes the headers and
 * awaits the transport, then logs success or failure and returns the outcome unchanged. Sending
 * and reporting both dereference as_plain(), so they need a client for which it gives a pointer.
 */
#include "http-client/client.hpp"

#include "http-client/request_builder.hpp"
#include "utils/events.hpp"

namespace http_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view events_target = "ulvan_http_client::client";

bool events_on(const HttpClient& client) {
  return !client.as_plain()->suppress_request_events && utils::events::enabled();
}

// Every name of `defaults` that the request does not carry at all comes with all its values.
void merge_default_headers(HeaderMap& headers, const HeaderMap& defaults) {
  // Missing defaults are gathered apart first. Appended directly, the first of two default values
  // for one name would make contains() true and the second would be lost; this way both arrive.
  HeaderMap added;
  for (const auto& [name, value] : defaults.entries()) {
    if (!headers.contains(name)) added.append(name, value);
  }
  for (auto& [name, value] : added.entries()) headers.append(name, value);
}

void add_trace_context(HeaderMap& headers) {
  const HeaderMap trace = trace_context_headers();
  // Removal is a pass of its own, before anything is appended: in a single loop, a second value
  // under the same name would delete the first one just added.
  for (const auto& [name, value] : trace.entries()) headers.remove(name);
  for (const auto& [name, value] : trace.entries()) headers.append(name, value);
}

std::optional<std::string> status_field(const TransportError& error) {
  if (auto status = error.status()) return std::to_string(*status);
  return std::nullopt;
}

}  // namespace

HttpClient HttpClient::plain(std::shared_ptr<TransportClient> transport, HeaderMap default_headers,
                             bool suppress_request_events) {
  HttpClient client;
  client.plain_.transport = std::move(transport);
  client.plain_.default_headers = std::make_shared<const HeaderMap>(std::move(default_headers));
  client.plain_.suppress_request_events = suppress_request_events;
  return client;
}

HttpClient HttpClient::route_aware(std::shared_ptr<RouteAwareClientPool> pool) {
  HttpClient client;
  client.route_aware_.pool = std::move(pool);
  return client;
}

HttpRequestBuilder HttpClient::request(std::string method, std::string_view url) const {
  return new_request(*this, std::move(method), url);
}

// Takes the record by value, so header values and body can be moved out of it. The headers come
// from header_list, not from the inner request, and a method or URL that make refuses ends the
// call with its error.
std::expected<TransportRequest, TransportError> clone_request(RequestRecord record,
                                                              const HttpClient&) {
  auto request = TransportRequest::make(record.request.method, record.request.url);
  if (!request) return std::unexpected(request.error());
  for (auto& [name, value] : record.header_list) request->headers.append(name, std::move(value));
  request->body = std::move(record.request.body);
  request->timeout = record.request.timeout;
  return request;
}

HeaderMap trace_context_headers() {
  return HeaderMap();
}

asio::awaitable<std::expected<TransportResponse, TransportError>> await_pending_response(
    TransportRequest request, const HttpClient& client) {
  const HttpClient::Plain& plain = *client.as_plain();
  // Defaults go in before the trace headers, so a trace name replaces a value from the request or
  // from the defaults. The client is held by reference across the await and must outlive it.
  merge_default_headers(request.headers, *plain.default_headers);
  add_trace_context(request.headers);
  co_return co_await plain.transport->execute(std::move(request));
}

asio::awaitable<std::expected<TransportResponse, TransportError>> client_send(
    TransportRequest request, const HttpClient& client) {
  // Method and URL are copied now because the request is moved into the send below, and the events
  // still need them afterwards.
  const std::string method = request.method;
  const std::string url = request.url.href();
  auto outcome = co_await await_pending_response(std::move(request), client);
  if (outcome) {
    log_request_completed(client, method, url, *outcome);
  } else {
    request_failed_event(client, method, url, outcome.error());
  }
  co_return outcome;
}

void log_request_completed(const HttpClient& client, std::string_view method, std::string_view url,
                           const TransportResponse& response) {
  // Tested first, so that no field text is built when events are off.
  if (!events_on(client)) return;
  utils::events::emit(events_target, utils::events::Level::Debug, "Request completed",
                      {{"method", std::string(method)},
                       {"url", std::string(url)},
                       {"status", std::to_string(response.status)},
                       {"headers", debug_text(response.headers)},
                       {"version", std::string(describe(response.version))}});
}

void request_failed_event(const HttpClient& client, std::string_view method, std::string_view url,
                          const TransportError& error) {
  if (!events_on(client)) return;
  std::vector<utils::events::Field> fields{{"method", std::string(method)},
                                           {"url", std::string(url)}};
  if (auto status = status_field(error)) fields.push_back({"status", *status});
  fields.push_back({"error", error.display()});
  utils::events::emit(events_target, utils::events::Level::Debug, "Request failed",
                      std::move(fields));
}

// The unnamed bool only selects this overload, which reports the timeout and connect flags in
// place of the error text.
void request_failed_event(const HttpClient& client, std::string_view method, std::string_view url,
                          const TransportError& error, bool) {
  if (!events_on(client)) return;
  std::vector<utils::events::Field> fields{{"method", std::string(method)},
                                           {"url", std::string(url)}};
  // The status field appears only when the error carries a status; otherwise it is left out rather
  // than sent empty.
  if (auto status = status_field(error)) fields.push_back({"status", *status});
  fields.push_back({"is_timeout", error.is_timeout() ? "true" : "false"});
  fields.push_back({"is_connect", error.is_connect() ? "true" : "false"});
  utils::events::emit(events_target, utils::events::Level::Debug, "Request failed",
                      std::move(fields));
}

}  // namespace http_client
