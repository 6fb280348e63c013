#pragma once
// A response: its head, and its body read piece by piece while the grant that allowed the
// destination stands.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http-client/error.hpp"
#include "http-client/network_policy.hpp"
#include "http-client/transport.hpp"

namespace http_client {

class HttpResponse {
 public:
  HttpResponse(TransportResponse response, std::shared_ptr<NetworkGrant> grant)
      : response_(std::move(response)), grant_(std::move(grant)) {}

  int status() const { return response_.status; }
  HttpVersion version() const { return response_.version; }
  const HeaderMap& headers() const { return response_.headers; }
  const utils::url::Url& url() const { return response_.url; }
  std::optional<std::uint64_t> content_length() const { return response_.content_length; }
  const std::shared_ptr<NetworkGrant>& grant() const { return grant_; }

  // The next piece of the body as the transport delivered it, nothing at its end (trailers
  // are skipped), `Policy` `Revoked` once the grant is withdrawn, or the body's error.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpClientError>> chunk();

 private:
  TransportResponse response_;
  std::shared_ptr<NetworkGrant> grant_;
};

}  // namespace http_client
