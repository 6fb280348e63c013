#pragma once
// A request under construction: headers are checked as they are added, and the first error
// is kept and reported by `send`.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http-client/client.hpp"
#include "http-client/error.hpp"
#include "http-client/response.hpp"

namespace http_client {

class HttpRequestBuilder {
 public:
  HttpRequestBuilder(HttpClient client, std::variant<RequestRecord, HttpClientError> state)
      : client_(std::move(client)), state_(std::move(state)) {}

  // Appends a header; a name given twice is sent twice. A bad name or value turns the
  // builder into a `Build` error, and once failed it stays failed.
  HttpRequestBuilder header(std::string_view name, std::string value) &&;

  boost::asio::awaitable<std::expected<HttpResponse, HttpClientError>> send() &&;

  // The error the builder holds, if any.
  const HttpClientError* error() const { return std::get_if<HttpClientError>(&state_); }
  const RequestRecord* record() const { return std::get_if<RequestRecord>(&state_); }

 private:
  HttpClient client_;
  std::variant<RequestRecord, HttpClientError> state_;
};

// Parses the URL and starts a record, or the builder error.
HttpRequestBuilder new_request(HttpClient client, std::string method, std::string_view url);

}  // namespace http_client
