#include "test-support/connect_proxy.hpp"

#include <array>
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

#include "utils/ascii.hpp"
#include "utils/base64.hpp"

namespace test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A request head's header value by lower-case name, or empty.
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string field = utils::ascii_lower(line.substr(0, colon));
      if (field == name) {
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        return line.substr(value);
      }
    }
    at = end;
  }
  return "";
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size && at + i < bytes.size(); ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The NTLM message in a "proxy-authorization: NTLM <base64>" value: its type, or 0.
std::optional<std::string> ntlm_message(const std::string& authorization) {
  if (!authorization.starts_with("NTLM ")) return std::nullopt;
  auto message = utils::base64_decode(authorization.substr(5));
  if (!message || message->size() < 12 ||
      message->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) {
    return std::nullopt;
  }
  return message;
}

// A field of an authenticate message (length, allocated size, offset), as text: UTF-16LE
// folded to its low bytes when the message says Unicode.
std::string ntlm_field(const std::string& message, std::size_t at, bool unicode) {
  const std::uint32_t length = little_endian(message, at, 2);
  const std::uint32_t offset = little_endian(message, at + 4, 4);
  if (offset > message.size() || length > message.size() - offset) return "<bad field>";
  const std::string raw = message.substr(offset, length);
  if (!unicode) return raw;
  std::string text;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) text.push_back(raw[i]);
  return text;
}

ConnectProxy::NtlmLogon ntlm_logon(const std::string& message) {
  const bool unicode = (little_endian(message, 60, 4) & 0x1) != 0;
  ConnectProxy::NtlmLogon logon;
  logon.domain = ntlm_field(message, 28, unicode);
  logon.user = ntlm_field(message, 36, unicode);
  logon.workstation = ntlm_field(message, 44, unicode);
  logon.nt_response_size = little_endian(message, 20, 2);
  return logon;
}

// A challenge with the flags most clients need: Unicode, NTLM, always sign, extended
// session security, target information (empty but for its end) and 128-bit keys.
std::string ntlm_challenge() {
  std::string message("NTLMSSP\0", 8);
  const auto put = [&](std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) message.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);                         // challenge
  put(0, 2), put(0, 2), put(56, 4);  // target name: empty
  put(0x20888205, 4);                // flags
  message += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  put(0, 4), put(0, 4);                              // reserved
  put(4, 2), put(4, 2), put(56, 4);                  // target information
  put(0x0a, 1), put(0, 1), put(0x5f, 2), put(0, 4);  // a version: 10.0.24415 (unused)
  put(0, 4);                                         // MsvAvEOL
  return message;
}

}  // namespace

struct ConnectProxy::Impl {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, std::uint16_t> routes;
  Answer answer = Answer::Tunnel;
  std::vector<std::string> targets;
  std::vector<std::string> plain_heads;
  std::vector<NtlmLogon> logons;
  std::size_t open = 0;
  std::size_t refusals = 0;
  std::string greeting;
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
    {
      const std::lock_guard lock(self->mutex);
      ++self->open;
    }
    co_await serve_session(self, std::move(client));
    const std::lock_guard lock(self->mutex);
    --self->open;
  }

  static asio::awaitable<void> serve_session(Impl* self, tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    try {
      client.set_option(tcp::no_delay(true));
      asio::streambuf buffer(64 * 1024);
      std::string head, method, target;
      std::optional<std::uint16_t> port;
      std::string refusal;
      // Every request of the connection up to the tunnel or the refusal.
      for (bool authenticated = false;;) {
        const std::size_t head_size =
            co_await asio::async_read_until(client, buffer, "\r\n\r\n", asio::use_awaitable);
        head.assign(asio::buffers_begin(buffer.data()),
                    asio::buffers_begin(buffer.data()) + static_cast<long>(head_size));
        buffer.consume(head_size);
        const std::string line = head.substr(0, head.find("\r\n"));
        const auto first_space = line.find(' ');
        const auto second_space = line.find(' ', first_space + 1);
        method = line.substr(0, first_space);
        target = line.substr(first_space + 1, second_space - first_space - 1);

        Answer answer = Answer::Tunnel;
        refusal.clear();
        {
          const std::lock_guard lock(self->mutex);
          if (method == "CONNECT") {
            self->targets.push_back(target);
          } else {
            self->plain_heads.push_back(head);
            refusal = self->plain_reply;
          }
          answer = self->answer;
          if (method == "CONNECT" && self->refusals > 0) {
            --self->refusals;
            answer = Answer::ProxyAuthRequired;
          }
          if (auto found = self->routes.find(target); found != self->routes.end()) {
            port = found->second;
          }
        }
        const bool ntlm = answer == Answer::Ntlm || answer == Answer::NtlmThenHold;
        if (method == "CONNECT" && ntlm && !authenticated) {
          const auto message = ntlm_message(header_value(head, "proxy-authorization"));
          const std::uint32_t type = message ? little_endian(*message, 8, 4) : 0;
          if (type == 3) {
            const std::lock_guard lock(self->mutex);
            self->logons.push_back(ntlm_logon(*message));
            authenticated = true;
            if (answer == Answer::NtlmThenHold) answer = Answer::Hold;
          } else {
            const std::string offer =
                type == 1 ? "NTLM " + utils::base64_encode(ntlm_challenge()) : "NTLM";
            const std::string challenge =
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "proxy-authenticate: " +
                offer + "\r\ncontent-length: 0\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(challenge), asio::use_awaitable);
            continue;
          }
        }
        if (method == "CONNECT" && answer == Answer::Hold) {
          std::array<char, 4096> ignored{};
          for (;;) {
            auto [error, n] = co_await client.async_read_some(asio::buffer(ignored),
                                                              asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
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
        break;
      }
      if (!refusal.empty()) {
        co_await asio::async_write(client, asio::buffer(refusal), asio::use_awaitable);
        co_return;
      }

      tcp::socket upstream(client.get_executor());
      co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port),
                                      asio::use_awaitable);
      upstream.set_option(tcp::no_delay(true));
      std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
      {
        const std::lock_guard lock(self->mutex);
        established += self->greeting;
      }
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

void ConnectProxy::refuse_next(std::size_t count) {
  const std::lock_guard lock(impl_->mutex);
  impl_->refusals = count;
}

void ConnectProxy::set_greeting(std::string bytes) {
  const std::lock_guard lock(impl_->mutex);
  impl_->greeting = std::move(bytes);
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

std::vector<ConnectProxy::NtlmLogon> ConnectProxy::ntlm_logons() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->logons;
}

std::size_t ConnectProxy::open_connections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

}  // namespace test_support
