/*
 * Opens a named pipe as a client and bridges it to a loopback TCP socket, so that libcurl, which
 * works on sockets, can talk to the pipe. `open_pipe_connection` prepares both ends without
 * waiting, starts `serve_connection` as a detached coroutine and hands back the unconnected socket
 * with the address to connect it to. From there the coroutine accepts that one socket, opens the
 * pipe if it was busy before, and copies bytes both ways until both directions have ended. The
 * executor must be running for any of this to progress.
 */
#include "http-client/pipe_connector.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/pipe_stream.hpp"
#include "platform/sockets.hpp"

namespace http_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t relay_buffer_size = 16384;
// The one open error that leads to another try; any other ends the attempt.
constexpr std::uint32_t pipe_busy = 231;
// libcurl connects at once after taking its socket; a listener that waited longer would wait
// for a connection that is not coming.
constexpr auto accept_limit = std::chrono::seconds(30);
// The pipe server creates its next instance right after each connection, on the same loop:
// an instance is busy only until the loop turns.
constexpr auto busy_retry = std::chrono::milliseconds(2);
// Bounds the retries, not a single open: the clock is read only after a failed attempt, so at
// least one attempt is made.
constexpr auto busy_limit = std::chrono::seconds(5);
// Errors come back as the first tuple element instead of being thrown, so each loop below can end
// in an orderly way and still run its closing step.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

bool same_address(const tcp::endpoint& peer, const platform::SocketAddress& own) {
  if (!peer.address().is_v4() || own.ipv6 || peer.port() != own.port) return false;
  const auto bytes = peer.address().to_v4().to_bytes();
  return std::equal(bytes.begin(), bytes.end(), own.address.begin());
}

asio::awaitable<std::optional<tcp::socket>> accept_libcurl(tcp::acceptor& listener,
                                                           platform::SocketAddress own) {
  const auto executor = co_await asio::this_coro::executor;
  // One timer covers the whole wait, so connections from strangers do not extend it.
  asio::steady_timer limit(executor, accept_limit);
  auto accepting = [&]() -> asio::awaitable<std::optional<tcp::socket>> {
    for (;;) {
      tcp::endpoint peer;
      auto [error, socket] = co_await listener.async_accept(peer, use);
      if (error) co_return std::nullopt;
      // Only libcurl's socket is served; anybody else's connection is closed at once.
      if (same_address(peer, own)) co_return std::move(socket);
    }
  };
  // The first to finish cancels the other. Index 1 means the time ran out; index 0 may still hold
  // an empty optional, when the accept itself failed.
  auto raced = co_await (accepting() || limit.async_wait(use));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::optional<platform::PipeStream>> open_when_free(std::u16string name) {
  const auto executor = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + busy_limit;
  for (;;) {
    auto pipe = platform::PipeStream::open_client(executor, name);
    if (pipe) co_return std::move(*pipe);
    if (pipe.error().code != pipe_busy || std::chrono::steady_clock::now() > until) {
      co_return std::nullopt;
    }
    // Waiting on a timer rather than sleeping gives the loop its turn, which the pipe server on
    // the same loop needs to create the next instance.
    asio::steady_timer pause(executor, busy_retry);
    co_await pause.async_wait(use);
  }
}

// A pipe has no half-close: when libcurl ends its side the pipe closes whole, and when the
// pipe's server ends, libcurl reads the end of its stream.
asio::awaitable<void> relay(platform::PipeStream& pipe, tcp::socket& socket) {
  auto from_libcurl = [&]() -> asio::awaitable<void> {
    std::vector<std::byte> buffer(relay_buffer_size);
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
      if (error || n == 0) break;
      const auto bytes = std::span(buffer).first(n);
      std::size_t written = 0;
      // A pipe write may take only part of the data. If 16384 bytes were read and 4096 written,
      // the next round offers the remaining 12288.
      while (written < n) {
        auto [write_error, w] = co_await pipe.write_some(bytes.subspan(written));
        if (write_error || w == 0) break;
        written += w;
      }
      // The break above leaves only the inner loop; this one ends the direction after a failed or
      // empty write.
      if (written < n) break;
    }
    pipe.close();
  };
  auto to_libcurl = [&]() -> asio::awaitable<void> {
    std::vector<std::byte> buffer(relay_buffer_size);
    for (;;) {
      auto [error, n] = co_await pipe.read_some(buffer);
      if (error || n == 0) break;
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use);
      if (write_error) break;
    }
    // The peer may already have disconnected; the overload with an error code keeps that from
    // throwing out of the relay.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  };
  // Waits for both directions, so the buffers and the captured `pipe` and `socket` stay alive
  // until neither lambda uses them.
  co_await (from_libcurl() && to_libcurl());
}

// Everything is taken by value, because the coroutine runs detached and outlives the call that
// spawned it.
asio::awaitable<void> serve_connection(std::shared_ptr<tcp::acceptor> listener,
                                       platform::SocketAddress own,
                                       std::optional<platform::PipeStream> pipe,
                                       std::u16string name) {
  auto accepted = co_await accept_libcurl(*listener, own);
  boost::system::error_code ignored;
  // Closed whether or not the accept succeeded: the listener serves a single connection.
  listener->close(ignored);
  if (!accepted) co_return;
  // Empty here means the first open found the pipe busy. If it cannot be opened now either, the
  // socket is closed below and libcurl sees its connection end.
  if (!pipe) pipe = co_await open_when_free(std::move(name));
  if (pipe) co_await relay(*pipe, *accepted);
  accepted->close(ignored);
}

}  // namespace

platform::Result<PipeConnection> open_pipe_connection(const asio::any_io_executor& executor,
                                                      const std::string& pipe_path, int family,
                                                      int type, int protocol) {
  const std::u16string name(pipe_path.begin(), pipe_path.end());  // a pipe path is ASCII
  std::optional<platform::PipeStream> pipe;
  // Tried before any socket exists, so an error such as a missing pipe reaches the caller
  // directly. A busy pipe is no error yet: `pipe` stays empty and `serve_connection` opens it
  // later.
  if (auto opened = platform::PipeStream::open_client(executor, name)) {
    pipe.emplace(std::move(*opened));
  } else if (opened.error().code != pipe_busy) {
    return std::unexpected(opened.error());
  }
  auto socket = platform::open_socket(family, type, protocol);
  if (!socket) return std::unexpected(socket.error());
  // Binding before connecting fixes the socket's address and port, which `socket_name` then reads
  // and `same_address` later compares with the peer.
  if (auto bound = platform::bind_ipv4_loopback(*socket); !bound) {
    return std::unexpected(bound.error());
  }
  auto own = platform::socket_name(*socket);
  if (!own) return std::unexpected(own.error());
  auto listener = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  // Port 0 lets the system choose a free port; `local_endpoint` below reads the one chosen.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener->open(loopback.protocol(), error);
  // Each step runs only if the ones before succeeded, so `error` holds the first failure when it
  // is tested.
  if (!error) listener->bind(loopback, error);
  if (!error) listener->listen(1, error);
  const tcp::endpoint peer = error ? tcp::endpoint() : listener->local_endpoint(error);
  if (error) return platform::fail(platform::error_from_system_code(error.value()).code);
  // The listener already listens, so libcurl may connect before the coroutine first runs; the
  // connection waits in the backlog.
  asio::co_spawn(executor, serve_connection(listener, *own, std::move(pipe), name), asio::detached);
  return PipeConnection{std::move(*socket), peer};
}

}  // namespace http_client
