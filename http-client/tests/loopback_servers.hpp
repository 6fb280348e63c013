// Small servers on a test's own loop for the proxy-authentication tests: an echo server that
// counts its connections, and a TLS front that turns a plain proxy into an https proxy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "test-support/test_pki.hpp"

namespace http_client::testing {

// A TCP server on the test's loop that echoes every connection and counts them.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the loop runs.
  explicit EchoServer(boost::asio::io_context& context)
      : acceptor_(context, {boost::asio::ip::address_v4::loopback(), 0}) {
    boost::asio::co_spawn(context, serve(), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Counts accepted connections and doesn't fall when one closes: after two clients, one of them
  // gone, this is 2 and open_connections() is 1.
  int connections() const { return state_->connections; }
  int open_connections() const { return state_->open; }

 private:
  // Errors arrive as the first element of a tuple instead of as an exception, so an ordinary
  // disconnect is handled with a plain test.
  static constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
  using tcp = boost::asio::ip::tcp;
  // Shared with the echo coroutines, which may outlive the server object. The counters are plain
  // integers because the coroutines that change them run on the test's loop.
  struct State {
    int connections = 0;
    int open = 0;
  };
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(use);
      if (error) co_return;
      ++state_->connections;
      // A coroutine per connection keeps a slow client from holding up the next accept.
      boost::asio::co_spawn(acceptor_.get_executor(), echo(std::move(socket), state_),
                            boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> echo(tcp::socket socket, std::shared_ptr<State> state) {
    ++state->open;
    std::array<char, 1024> buffer{};
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(boost::asio::buffer(buffer), use);
      if (error) break;
      // Writes all n bytes before the next read overwrites the buffer.
      auto [write_error, written] =
          co_await boost::asio::async_write(socket, boost::asio::buffer(buffer.data(), n), use);
      if (write_error) break;
    }
    // Both ways out of the loop lead here, which keeps the count balanced.
    --state->open;
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A TLS front of a plain proxy, as an https proxy: it terminates TLS with the certificate
// given and copies both ways to the proxy behind it.
class TlsFront {
 public:
  TlsFront(boost::asio::io_context& context, const test_support::IssuedCertificate& certificate,
           std::uint16_t backend)
      : ssl_(boost::asio::ssl::context::tls_server),
        acceptor_(context, {boost::asio::ip::address_v4::loopback(), 0}),
        backend_(backend) {
    ssl_.use_certificate_chain(boost::asio::buffer(certificate.certificate_pem));
    // The certificate goes in first, as OpenSSL checks a key against the certificate already
    // loaded.
    ssl_.use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    boost::asio::co_spawn(context, serve(), boost::asio::detached);
  }
  // The host is an address, so a client that verifies names needs a certificate issued for
  // 127.0.0.1.
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int handshakes() const { return *handshakes_; }

 private:
  static constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
  using tcp = boost::asio::ip::tcp;
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(use);
      if (error) co_return;
      boost::asio::co_spawn(acceptor_.get_executor(), relay(std::move(socket)),
                            boost::asio::detached);
    }
  }
  // A template because one side is a TLS stream and the other a plain socket. Both are references
  // into relay()'s frame.
  template <class From, class To>
  static boost::asio::awaitable<void> copy(From& from, To& to) {
    std::array<char, 8192> buffer{};
    for (;;) {
      auto [error, n] = co_await from.async_read_some(boost::asio::buffer(buffer), use);
      if (error) co_return;
      auto [write_error, written] =
          co_await boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n), use);
      if (write_error) co_return;
    }
  }
  boost::asio::awaitable<void> relay(tcp::socket socket) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    auto [error] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, use);
    if (error) co_return;
    // Counted before the backend is contacted: a client that rejects the certificate adds nothing,
    // while an unreachable backend still leaves the handshake counted.
    ++*handshakes_;
    tcp::socket backend(acceptor_.get_executor());
    auto [connect_error] =
        co_await backend.async_connect({boost::asio::ip::address_v4::loopback(), backend_}, use);
    if (connect_error) co_return;
    // The direction that ends first cancels the other, then both sockets close with the frame.
    co_await (copy(stream, backend) || copy(backend, stream));
  }
  boost::asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::uint16_t backend_;
  std::shared_ptr<int> handshakes_ = std::make_shared<int>(0);
};

}  // namespace http_client::testing
