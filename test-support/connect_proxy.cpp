#include "test-support/connect_proxy.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ConnectProxy::Impl {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, std::uint16_t> routes;
  Answer answer = Answer::Tunnel;
  std::vector<std::string> targets;
  std::vector<std::string> plain_heads;
  std::string plain_reply = "HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n";

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [error, socket] =
          co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(self->context, session(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      auto [error, size] =
          co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (size > 0) {
        auto [write_error, written] = co_await asio::async_write(
            to, asio::buffer(buffer.data(), size), asio::as_tuple(asio::use_awaitable));
        if (write_error) break;
      }
      if (error) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> session(Impl* self, tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    try {
      client.set_option(tcp::no_delay(true));
      asio::streambuf buffer(64 * 1024);
      const std::size_t head_size =
          co_await asio::async_read_until(client, buffer, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + static_cast<long>(head_size));
      buffer.consume(head_size);
      const std::string line = head.substr(0, head.find("\r\n"));
      const auto first_space = line.find(' ');
      const auto second_space = line.find(' ', first_space + 1);
      const std::string method = line.substr(0, first_space);
      const std::string target = line.substr(first_space + 1, second_space - first_space - 1);

      Answer answer = Answer::Tunnel;
      std::optional<std::uint16_t> port;
      std::string refusal;
      {
        const std::lock_guard lock(self->mutex);
        if (method == "CONNECT") {
          self->targets.push_back(target);
        } else {
          self->plain_heads.push_back(head);
          refusal = self->plain_reply;
        }
        answer = self->answer;
        if (auto found = self->routes.find(target); found != self->routes.end()) {
          port = found->second;
        }
      }
      if (method != "CONNECT") {
        // The reply set for plain requests, taken above.
      } else if (answer == Answer::ProxyAuthRequired) {
        refusal =
            "HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: Negotiate\r\n"
            "proxy-authenticate: NTLM\r\ncontent-length: 0\r\n\r\n";
      } else if (answer == Answer::Forbidden) {
        refusal = "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n";
      } else if (!port) {
        refusal = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";
      }
      if (!refusal.empty()) {
        co_await asio::async_write(client, asio::buffer(refusal), asio::use_awaitable);
        co_return;
      }

      tcp::socket upstream(client.get_executor());
      co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port),
                                      asio::use_awaitable);
      upstream.set_option(tcp::no_delay(true));
      const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(established), asio::use_awaitable);
      if (buffer.size() > 0) {
        co_await asio::async_write(upstream, buffer.data(), asio::use_awaitable);
      }
      co_await (relay(client, upstream) && relay(upstream, client));
    } catch (const std::exception&) {
      // Either side went away.
    }
  }
};

ConnectProxy::ConnectProxy(std::uint16_t origin_port) : impl_(std::make_unique<Impl>()) {
  impl_->routes[std::string(KIV_DOWNLOAD_HOST) + ":443"] = origin_port;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->context, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void ConnectProxy::map(const std::string& authority, std::uint16_t local_port) {
  const std::lock_guard lock(impl_->mutex);
  impl_->routes[authority] = local_port;
}

void ConnectProxy::set_answer(Answer answer) {
  const std::lock_guard lock(impl_->mutex);
  impl_->answer = answer;
}

void ConnectProxy::set_plain_reply(std::string raw) {
  const std::lock_guard lock(impl_->mutex);
  impl_->plain_reply = std::move(raw);
}

std::vector<std::string> ConnectProxy::plain_requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->plain_heads;
}

std::uint16_t ConnectProxy::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::size_t ConnectProxy::connects() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->targets.size();
}

std::vector<std::string> ConnectProxy::connect_targets() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace test_support
