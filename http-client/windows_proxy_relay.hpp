#pragma once
// The relay of one loopback connection that libcurl opened to the real proxy, until libcurl's
// CONNECT is done: then the relay of libcurl's final connection hands the proxy connection
// over, every other relay just ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http-client/error_chain.hpp"
#include "http-client/tls_client_config.hpp"
#include "http-client/wakeup.hpp"
#include "http-client/windows_proxy_auth.hpp"
#include "utils/url/url.hpp"

namespace http_client {

// libcurl's local port once its CONNECT succeeded, written once by the tunnel; every relay
// subscribes with a wakeup of its own.
class CurlLocalPort {
 public:
  void publish(std::uint16_t port);
  void close();
  void subscribe(std::weak_ptr<Wakeup> wakeup) { subscribers_.push_back(std::move(wakeup)); }
  const std::optional<std::uint16_t>& port() const { return port_; }
  bool closed() const { return closed_; }

 private:
  void notify();
  std::optional<std::uint16_t> port_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Wakeup>> subscribers_;
};

// A hand-over, or the end without one (nothing), or the error that ended the relay.
using RelayResult = std::expected<std::optional<UpstreamHandover>, IoError>;

// The proxy's addresses, or why there are none. The tunnel resolves them once, before its
// CONNECT takes a blocking thread: a relay that needed one of those threads while the CONNECT
// waits for it would wait for good once every thread holds a CONNECT.
using ProxyAddresses =
    std::shared_ptr<const std::expected<std::vector<boost::asio::ip::tcp::endpoint>, IoError>>;

// An address literal at once; a name with the system resolver on a blocking-task thread.
boost::asio::awaitable<ProxyAddresses> resolve_proxy_addresses(const utils::url::Url& proxy);

boost::asio::awaitable<RelayResult> relay_loopback_connection(
    utils::url::Url proxy, ProxyAddresses addresses, SharedTlsClientConfig tls,
    boost::asio::ip::tcp::socket loopback, boost::asio::ip::tcp::endpoint peer_address,
    std::shared_ptr<CurlLocalPort> local_port);

}  // namespace http_client
