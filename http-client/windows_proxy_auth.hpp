#pragma once
// A byte stream to one target through an explicit proxy that demands Windows-integrated
// authentication: libcurl performs the CONNECT with Negotiate or NTLM under the user's own
// credentials, against a loopback listener whose connections are relayed to the real proxy;
// when the CONNECT succeeds, the relay of libcurl's last connection hands the proxy
// connection over and the bytes libcurl already received are placed in front of it.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http-client/error_chain.hpp"
#include "http-client/tls_client_config.hpp"
#include "utils/url/url.hpp"

namespace http_client {

// The connection to the real proxy: plain TCP, or TLS over TCP. One read and one write may
// be pending at the same time.
class UpstreamProxyStream {
 public:
  virtual ~UpstreamProxyStream() = default;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::byte> buffer) = 0;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(
      std::span<const std::byte> bytes) = 0;
  // Ends the sending direction (after the TLS close notification over TLS).
  virtual boost::asio::awaitable<boost::system::error_code> shutdown() = 0;
};

// The upstream stream with the 8 KiB read buffer the relay filled: unread bytes stay in it.
struct UpstreamHandover {
  std::shared_ptr<UpstreamProxyStream> stream;
  std::vector<std::byte> buffer;  // 8192 bytes
  std::size_t begin = 0;
  std::size_t end = 0;
};

class AuthenticatedTunnel {
 public:
  AuthenticatedTunnel(std::string drained, UpstreamHandover upstream)
      : drained_(std::move(drained)), upstream_(std::move(upstream)) {}

  // First what libcurl received after the CONNECT, then the proxy connection; 0 is the end.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> read_some(
      std::span<std::byte> buffer);
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write_some(
      std::span<const std::byte> bytes);
  boost::asio::awaitable<std::expected<void, IoError>> shutdown();

 private:
  std::string drained_;
  std::size_t drained_position_ = 0;
  UpstreamHandover upstream_;
};

// The proxy URL of a route as the tunnel accepts it: http or https, no credentials.
std::expected<utils::url::Url, IoError> parse_winauth_proxy_route(std::string_view proxy_url);

// Opens the tunnel to the host and port of `target` through `proxy_url`. `tls` is used for an
// https proxy (the proxy TLS configuration of the environment when absent). Dropping the
// operation at any point stops everything it started; libcurl gives up at its next progress
// callback.
boost::asio::awaitable<std::expected<AuthenticatedTunnel, IoError>> open_authenticated_tunnel(
    std::string proxy_url, utils::url::Url target, SharedTlsClientConfig tls);

}  // namespace http_client
