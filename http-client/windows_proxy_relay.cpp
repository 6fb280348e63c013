#include "http-client/windows_proxy_relay.hpp"

#include <openssl/ssl.h>

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http-client/blocking.hpp"
#include "http-client/both_directions.hpp"

namespace http_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t relay_buffer_size = 8192;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

IoError invalid_route() {
  return IoError::with_message(IoErrorKind::InvalidInput,
                               "invalid Windows authentication proxy route");
}

IoError io_error(const boost::system::error_code& error) {
  if (error == asio::error::eof) return IoError::of_kind(IoErrorKind::UnexpectedEof);
  if (error.category() == asio::error::get_ssl_category() ||
      error.category() == asio::ssl::error::get_stream_category()) {
    return IoError::with_message(IoErrorKind::Other, error.message());
  }
  return IoError::from_os(error.value());
}

class PlainUpstream final : public UpstreamProxyStream {
 public:
  explicit PlainUpstream(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::byte> buffer) override {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer), use);
    co_return std::pair{error, n};
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(
      std::span<const std::byte> bytes) override {
    auto [error, n] = co_await socket_.async_write_some(asio::buffer(bytes), use);
    co_return std::pair{error, n};
  }
  asio::awaitable<boost::system::error_code> shutdown() override {
    boost::system::error_code error;
    socket_.shutdown(tcp::socket::shutdown_send, error);
    co_return error;
  }

 private:
  tcp::socket socket_;
};

class TlsUpstream final : public UpstreamProxyStream {
 public:
  TlsUpstream(std::unique_ptr<asio::ssl::context> context,
              std::unique_ptr<asio::ssl::stream<tcp::socket>> stream)
      : context_(std::move(context)), stream_(std::move(stream)) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::byte> buffer) override {
    auto [error, n] = co_await stream_->async_read_some(asio::buffer(buffer), use);
    // A proxy that closes without a close notification ends the stream all the same.
    if (error == asio::ssl::error::stream_truncated) error = asio::error::eof;
    co_return std::pair{error, n};
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(
      std::span<const std::byte> bytes) override {
    auto [error, n] = co_await stream_->async_write_some(asio::buffer(bytes), use);
    co_return std::pair{error, n};
  }
  asio::awaitable<boost::system::error_code> shutdown() override {
    // Only the sending direction ends: the stream's own shutdown would wait for the proxy's
    // close notification while a read may still be pending on it.
    boost::system::error_code error;
    stream_->next_layer().shutdown(tcp::socket::shutdown_send, error);
    co_return error;
  }

 private:
  std::unique_ptr<asio::ssl::context> context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
};

// Both directions of the relaying phase keep their progress here, so that the hand-over finds
// the bytes read from the proxy but not yet forwarded.
struct RelayCopy {
  std::shared_ptr<tcp::socket> loopback;
  UpstreamHandover upstream;
  std::vector<std::byte> loopback_buffer = std::vector<std::byte>(relay_buffer_size);
  std::size_t loopback_begin = 0;
  std::size_t loopback_end = 0;
  bool loopback_send_open = true;
};

asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// libcurl to the proxy. Writes on a plain or TLS stream go straight out, so flushing has
// nothing to do; the proxy's sending direction is never shut down here.
asio::awaitable<std::expected<void, IoError>> loopback_to_proxy(RelayCopy& copy) {
  for (;;) {
    while (copy.loopback_begin < copy.loopback_end) {
      auto [error, n] = co_await copy.upstream.stream->write_some(
          std::span(copy.loopback_buffer)
              .subspan(copy.loopback_begin, copy.loopback_end - copy.loopback_begin));
      if (error) {
        if (co_await cancelled()) co_return std::expected<void, IoError>{};
        co_return std::unexpected(IoError::from_os(error.value()));
      }
      if (n == 0) co_return std::unexpected(IoError::of_kind(IoErrorKind::WriteZero));
      copy.loopback_begin += n;
    }
    auto [error, n] =
        co_await copy.loopback->async_read_some(asio::buffer(copy.loopback_buffer), use);
    if (error == asio::error::eof || (!error && n == 0)) {
      co_return std::expected<void, IoError>{};
    }
    if (error) {
      if (error == asio::error::operation_aborted) co_return std::expected<void, IoError>{};
      co_return std::unexpected(io_error(error));
    }
    copy.loopback_begin = 0;
    copy.loopback_end = n;
  }
}

void shutdown_loopback_send(RelayCopy& copy, boost::system::error_code& error) {
  copy.loopback->shutdown(tcp::socket::shutdown_send, error);
  if (error == asio::error::not_connected) error = {};
}

// The proxy to libcurl, through the handed-over reader's buffer.
asio::awaitable<std::expected<void, IoError>> proxy_to_loopback(RelayCopy& copy) {
  UpstreamHandover& in = copy.upstream;
  for (;;) {
    while (in.begin < in.end) {
      auto [error, n] = co_await copy.loopback->async_write_some(
          asio::buffer(in.buffer.data() + in.begin, in.end - in.begin), use);
      if (error) {
        if (error == asio::error::operation_aborted) co_return std::expected<void, IoError>{};
        co_return std::unexpected(io_error(error));
      }
      if (n == 0) co_return std::unexpected(IoError::of_kind(IoErrorKind::WriteZero));
      in.begin += n;
    }
    in.begin = in.end = 0;
    auto [error, n] = co_await in.stream->read_some(std::span(in.buffer));
    if (error == asio::error::eof || (!error && n == 0)) {
      boost::system::error_code shut;
      shutdown_loopback_send(copy, shut);
      if (shut) co_return std::unexpected(io_error(shut));
      copy.loopback_send_open = false;
      co_return std::expected<void, IoError>{};
    }
    if (error) {
      if (co_await cancelled()) co_return std::expected<void, IoError>{};
      co_return std::unexpected(IoError::from_os(error.value()));
    }
    in.end = n;
  }
}

// Both directions until both have ended or one failed.
asio::awaitable<std::expected<void, IoError>> relay_proxy_bytes(RelayCopy& copy) {
  auto relayed = co_await run_both_directions(loopback_to_proxy(copy), proxy_to_loopback(copy));
  co_return relayed;
}

// True when the published port is this connection's; false for another one's.
asio::awaitable<std::expected<bool, IoError>> wait_for_local_port(
    std::shared_ptr<CurlLocalPort> local_port, std::uint16_t own_port) {
  const auto executor = co_await asio::this_coro::executor;
  const auto wakeup = std::make_shared<Wakeup>(executor);
  local_port->subscribe(wakeup);
  for (;;) {
    if (local_port->port()) co_return *local_port->port() == own_port;
    if (local_port->closed()) {
      co_return std::unexpected(
          IoError::with_message(IoErrorKind::Other, "libcurl's local port channel closed"));
    }
    if (!co_await wakeup->wait()) co_return false;
  }
}

// The host text without brackets and the port, or an invalid route.
std::expected<std::pair<std::string, std::uint16_t>, IoError> proxy_host_and_port(
    const utils::url::Url& proxy) {
  if (!proxy.host()) return std::unexpected(invalid_route());
  std::string host = proxy.host()->serialized;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const auto port = proxy.port_or_default();
  if (!port) return std::unexpected(invalid_route());
  return std::pair{std::move(host), *port};
}

std::expected<std::vector<tcp::endpoint>, IoError> resolve_by_name(const std::string& host,
                                                                   std::uint16_t port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code error;
  const auto results = resolver.resolve(host, std::to_string(port), error);
  if (error) return std::unexpected(IoError::with_message(IoErrorKind::Other, error.message()));
  std::vector<tcp::endpoint> found;
  for (const auto& entry : results) found.push_back(entry.endpoint());
  if (found.empty()) {
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, "could not resolve to any address"));
  }
  return found;
}

asio::awaitable<std::expected<tcp::socket, IoError>> connect_to_proxy(
    const std::vector<tcp::endpoint>& endpoints) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(endpoint, use);
    if (!error) co_return socket;
    last = error;
    if (error == asio::error::operation_aborted) break;
  }
  co_return std::unexpected(io_error(last));
}

}  // namespace

void CurlLocalPort::notify() {
  for (const auto& subscriber : subscribers_) Wakeup::signal(subscriber);
}

void CurlLocalPort::publish(std::uint16_t port) {
  port_ = port;
  notify();
}

void CurlLocalPort::close() {
  closed_ = true;
  notify();
}

asio::awaitable<ProxyAddresses> resolve_proxy_addresses(const utils::url::Url& proxy) {
  using Addresses = std::expected<std::vector<tcp::endpoint>, IoError>;
  auto route = proxy_host_and_port(proxy);
  if (!route) co_return std::make_shared<const Addresses>(std::unexpected(route.error()));
  auto [host, port] = std::move(*route);
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    co_return std::make_shared<const Addresses>(std::vector{tcp::endpoint(literal, port)});
  }
  // The task and its awaitable first: GCC 12 mishandles temporaries around a co_await inside a
  // call.
  auto resolving = run_blocking([host, port] { return resolve_by_name(host, port); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    co_return std::make_shared<const Addresses>(
        std::unexpected(IoError::with_message(IoErrorKind::Other, resolved.error().text)));
  }
  co_return std::make_shared<const Addresses>(std::move(*resolved));
}

asio::awaitable<RelayResult> relay_loopback_connection(
    utils::url::Url proxy, ProxyAddresses addresses, SharedTlsClientConfig tls,
    tcp::socket loopback, tcp::endpoint peer_address, std::shared_ptr<CurlLocalPort> local_port) {
  auto route = proxy_host_and_port(proxy);
  if (!route) co_return std::unexpected(route.error());
  const std::string host = std::move(route->first);
  if (!*addresses) co_return std::unexpected(addresses->error());

  auto connected = co_await connect_to_proxy(**addresses);
  if (!connected) co_return std::unexpected(connected.error());
  boost::system::error_code option_error;
  connected->set_option(tcp::no_delay(true), option_error);
  if (option_error) co_return std::unexpected(io_error(option_error));

  RelayCopy copy;
  copy.loopback = std::make_shared<tcp::socket>(std::move(loopback));
  copy.upstream.buffer.resize(relay_buffer_size);
  if (proxy.scheme() == "https") {
    if (!tls) {
      auto made = proxy_tls_config();
      if (!made) {
        co_return std::unexpected(
            IoError::with_inner(IoErrorKind::Other, share_error(std::move(made.error()))));
      }
      tls = std::move(*made);
    }
    if (host.empty()) co_return std::unexpected(invalid_route());
    SSL_CTX_up_ref(tls->native());
    auto context = std::make_unique<asio::ssl::context>(tls->native());
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*connected), *context);
    boost::system::error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
    stream->set_verify_mode(asio::ssl::verify_peer);
    stream->set_verify_callback(asio::ssl::host_name_verification(host));
    auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::client, use);
    if (error) co_return std::unexpected(io_error(error));
    copy.upstream.stream = std::make_shared<TlsUpstream>(std::move(context), std::move(stream));
  } else {
    copy.upstream.stream = std::make_shared<PlainUpstream>(std::move(*connected));
  }

  auto outcome =
      co_await (relay_proxy_bytes(copy) || wait_for_local_port(local_port, peer_address.port()));
  RelayResult result = std::optional<UpstreamHandover>();
  if (outcome.index() == 0) {
    if (!std::get<0>(outcome)) result = std::unexpected(std::get<0>(outcome).error());
  } else if (!std::get<1>(outcome)) {
    result = std::unexpected(std::get<1>(outcome).error());
  } else if (*std::get<1>(outcome) && !(co_await cancelled())) {
    boost::system::error_code shut;
    shutdown_loopback_send(copy, shut);
    if (shut) {
      result = std::unexpected(io_error(shut));
    } else {
      copy.loopback_send_open = false;
      copy.loopback->close(shut);
      co_return std::optional<UpstreamHandover>(std::move(copy.upstream));
    }
  }
  if (co_await cancelled()) {
    result = std::unexpected(IoError::with_message(IoErrorKind::Other, "relay aborted"));
  }
  boost::system::error_code ignored;
  if (copy.loopback_send_open) copy.loopback->shutdown(tcp::socket::shutdown_send, ignored);
  copy.loopback->close(ignored);
  co_return result;
}

}  // namespace http_client
