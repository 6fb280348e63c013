/*
 * Reads a response body frame by frame and stops as soon as the grant behind it is revoked. Each
 * `chunk` call loops until it has data, the end or an error; without a grant it simply reads.
 */
#include "http-client/response.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace http_client {

namespace asio = boost::asio;

namespace {

std::expected<std::optional<std::string>, HttpClientError> revoked() {
  return std::unexpected(HttpClientError(HttpClientError::Policy{NetworkPolicyError::Revoked}));
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, HttpClientError>> HttpResponse::chunk() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::expected<std::optional<BodyFrame>, TransportError> frame;
    if (grant_) {
      // Tested before the race, so a grant already withdrawn starts no further read.
      if (grant_->revoked()) co_return revoked();
      auto raced = co_await (watch_network_policy(grant_) || response_.body.next_frame());
      // A revocation that shows together with a frame wins.
      if (raced.index() == 0 || grant_->revoked()) co_return revoked();
      frame = std::move(std::get<1>(raced));
    } else {
      frame = co_await response_.body.next_frame();
    }
    if (!frame) {
      co_return std::unexpected(HttpClientError(HttpClientError::Request{
          TransportError(TransportError::Kind::Decode, share_error(std::move(frame.error())))}));
    }
    // An empty optional marks the end; an empty string would still be a piece of the body.
    if (!*frame) co_return std::optional<std::string>();
    if (auto* data = std::get_if<std::string>(&(*frame)->content)) {
      co_return std::optional<std::string>(std::move(*data));
    }
    // Trailers are not part of the body.
  }
}

}  // namespace http_client
