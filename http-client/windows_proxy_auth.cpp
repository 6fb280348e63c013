#include "http-client/windows_proxy_auth.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/blocking.hpp"
#include "http-client/wakeup.hpp"
#include "http-client/windows_proxy_relay.hpp"
#include "platform/negotiate.hpp"
#include "platform/sockets.hpp"

namespace http_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t drain_step = 8192;
constexpr std::string_view ipv6_proxy_stand_in = "ipv6-literal-proxy.invalid";
constexpr auto use = asio::as_tuple(asio::use_awaitable);

IoError invalid_route() {
  return IoError::with_message(IoErrorKind::InvalidInput,
                               "invalid Windows authentication proxy route");
}

IoError other(std::string text) {
  return IoError::with_message(IoErrorKind::Other, std::move(text));
}

// A libcurl failure: its code and, when libcurl wrote one, the error buffer's text.
class CurlError final : public ErrorObject {
 public:
  CurlError(CURLcode code, std::string detail) : code_(code), detail_(std::move(detail)) {}
  std::string display() const override {
    std::string text = "libcurl error " + std::to_string(static_cast<int>(code_)) + ": " +
                       curl_easy_strerror(code_);
    if (!detail_.empty()) text += " (" + detail_ + ")";
    return text;
  }
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
  std::string detail_;
};

// A failure of the connection to the proxy: the system's keeps its kind; the TLS library's is
// Other with the library's own text, not a system error of the same number.
IoError upstream_failure(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return IoError::from_os(error.value());
  return IoError::with_message(IoErrorKind::Other, error.message());
}

IoError curl_failure(CURLcode code, const char* error_buffer) {
  std::string detail;
  if (error_buffer != nullptr) detail.assign(error_buffer, strnlen(error_buffer, CURL_ERROR_SIZE));
  return IoError::with_inner(IoErrorKind::Other, share_error(CurlError(code, std::move(detail))));
}

struct ProxySocketState {
  std::mutex mutex;
  std::optional<platform::SocketAddress> address;
};

// What libcurl's callbacks reach, on the thread that runs the transfer.
struct CurlTunnelHandler {
  std::shared_ptr<ProxySocketState> state;
  std::weak_ptr<void> cancel;  // the tunnel operation holds the other end
  platform::Handle socket_duplicate;
  std::exception_ptr pending;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

struct EasyHandle {
  CURL* easy = nullptr;
  std::unique_ptr<CurlTunnelHandler> handler = std::make_unique<CurlTunnelHandler>();
  std::string proxy_host;  // as libcurl names the proxy, and the Negotiate service with it
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

curl_socket_t open_curl_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* handler = static_cast<CurlTunnelHandler*>(data);
  if (handler->pending) return CURL_SOCKET_BAD;
  try {
    auto socket = platform::open_socket(address->family, address->socktype, address->protocol);
    if (!socket) return CURL_SOCKET_BAD;
    // The address libcurl asked for is not looked at: every connection goes to the listener,
    // and the source address is what tells libcurl's connections from anybody else's.
    if (!platform::bind_ipv4_loopback(*socket)) return CURL_SOCKET_BAD;
    auto duplicate = platform::duplicate_socket(*socket);
    if (!duplicate) return CURL_SOCKET_BAD;
    handler->socket_duplicate = std::move(*duplicate);
    auto name = platform::socket_name(*socket);
    if (!name) return CURL_SOCKET_BAD;
    {
      std::lock_guard lock(handler->state->mutex);
      handler->state->address = *name;
    }
    return static_cast<curl_socket_t>(socket->release());
  } catch (...) {
    handler->pending = std::current_exception();
    return CURL_SOCKET_BAD;
  }
}

int curl_should_continue(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* handler = static_cast<CurlTunnelHandler*>(data);
  if (handler->pending || handler->cancel.expired()) return 1;
  return 0;
}

// On a blocking-task thread. The handle comes back on success; on failure it is cleaned up
// here, so a tunnel operation that is gone leaves nothing behind.
std::expected<std::unique_ptr<EasyHandle>, IoError> run_curl_connect(
    std::unique_ptr<EasyHandle> easy) {
  // Offered both, libcurl takes Negotiate even when GSS-API can make no token (no Kerberos
  // ticket), and then sends the CONNECT again without any credentials. Windows' Negotiate
  // falls back to NTLM by itself; where it cannot start here, NTLM alone is asked for.
  if (!platform::negotiate_can_start(easy->proxy_host)) {
    if (const CURLcode code =
            curl_easy_setopt(easy->easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM));
        code != CURLE_OK) {
      return std::unexpected(curl_failure(code, easy->handler->error_buffer));
    }
  }
  const CURLcode code = curl_easy_perform(easy->easy);
  if (easy->handler->pending) std::rethrow_exception(easy->handler->pending);
  if (code != CURLE_OK) return std::unexpected(curl_failure(code, easy->handler->error_buffer));
  return easy;
}

platform::SocketAddress socket_address_of(const tcp::endpoint& endpoint) {
  platform::SocketAddress address;
  address.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.address.begin());
  } else {
    const auto v6 = endpoint.address().to_v6();
    const auto bytes = v6.to_bytes();
    address.ipv6 = true;
    std::copy(bytes.begin(), bytes.end(), address.address.begin());
    address.scope_id = v6.scope_id();
  }
  return address;
}

bool same_peer(const platform::SocketAddress& recorded, const platform::SocketAddress& peer) {
  // The flow information is not part of what the accepting side sees.
  return recorded.ipv6 == peer.ipv6 && recorded.port == peer.port &&
         recorded.address == peer.address && (!peer.ipv6 || recorded.scope_id == peer.scope_id);
}

// The blocking CONNECT's result, handed from its thread to the loop.
struct CurlTask {
  std::mutex mutex;
  bool done = false;
  std::optional<std::expected<std::unique_ptr<EasyHandle>, IoError>> result;
};

// One relay task of the tunnel; the signal lives as long as the task may still use it.
struct RelaySlot {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  struct Outcome {
    bool done = false;
    std::optional<UpstreamHandover> handover;
  };
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
};

// Aborts every relay left when the tunnel operation ends, however it ends.
struct RelaySet {
  std::list<RelaySlot> relays;
  void abort_all() {
    for (RelaySlot& relay : relays) {
      if (!relay.outcome->done) relay.signal->emit(asio::cancellation_type::terminal);
    }
  }
  ~RelaySet() { abort_all(); }
};

// A loopback connection whose source address was libcurl's socket.
struct ClaimedConnection {
  tcp::socket socket;
  tcp::endpoint peer;
};

// What the accept hands the tunnel operation, on the operation's own loop.
struct AcceptedConnections {
  std::deque<ClaimedConnection> claimed;
  std::optional<IoError> failure;
};

// Stops the accept when the tunnel operation ends, however it ends.
struct AcceptTask {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  bool stopped = false;
  void stop() {
    if (stopped) return;
    stopped = true;
    signal->emit(asio::cancellation_type::terminal);
  }
  ~AcceptTask() { stop(); }
};

// Accepts every connection to the listener: one from libcurl's recorded socket is claimed (the
// record is reset) and handed to the operation; any other is closed at once.
asio::awaitable<void> accept_loopback_connections(std::shared_ptr<tcp::acceptor> listener,
                                                  std::shared_ptr<ProxySocketState> socket_state,
                                                  std::shared_ptr<AcceptedConnections> accepted,
                                                  std::weak_ptr<Wakeup> wakeup) {
  for (;;) {
    tcp::endpoint peer;
    auto [error, socket] = co_await listener->async_accept(peer, use);
    if (error == asio::error::operation_aborted) co_return;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (error) {
      accepted->failure = IoError::from_os(error.value());
      Wakeup::signal(wakeup);
      co_return;
    }
    bool claimed = false;
    {
      std::lock_guard lock(socket_state->mutex);
      if (socket_state->address && same_peer(*socket_state->address, socket_address_of(peer))) {
        socket_state->address.reset();
        claimed = true;
      }
    }
    if (!claimed) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    accepted->claimed.push_back(ClaimedConnection{std::move(socket), peer});
    Wakeup::signal(wakeup);
  }
}

std::optional<std::string> host_text(const utils::url::Url& url) {
  if (!url.host() || url.host()->serialized.empty()) return std::nullopt;
  return url.host()->serialized;
}

}  // namespace

std::expected<utils::url::Url, IoError> parse_winauth_proxy_route(std::string_view proxy_url) {
  auto url = utils::url::parse(proxy_url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() ||
      !url->password().empty()) {
    return std::unexpected(invalid_route());
  }
  return std::move(*url);
}

asio::awaitable<std::expected<std::size_t, IoError>> AuthenticatedTunnel::read_some(
    std::span<std::byte> buffer) {
  if (drained_position_ < drained_.size()) {
    const std::size_t n = std::min(buffer.size(), drained_.size() - drained_position_);
    std::memcpy(buffer.data(), drained_.data() + drained_position_, n);
    drained_position_ += n;
    co_return n;
  }
  UpstreamHandover& in = upstream_;
  if (in.begin < in.end) {
    const std::size_t n = std::min(buffer.size(), in.end - in.begin);
    std::memcpy(buffer.data(), in.buffer.data() + in.begin, n);
    in.begin += n;
    co_return n;
  }
  auto [error, n] = co_await in.stream->read_some(buffer);
  if (error == asio::error::eof) co_return 0;
  if (error) co_return std::unexpected(upstream_failure(error));
  co_return n;
}

asio::awaitable<std::expected<std::size_t, IoError>> AuthenticatedTunnel::write_some(
    std::span<const std::byte> bytes) {
  auto [error, n] = co_await upstream_.stream->write_some(bytes);
  if (error) co_return std::unexpected(upstream_failure(error));
  co_return n;
}

asio::awaitable<std::expected<void, IoError>> AuthenticatedTunnel::shutdown() {
  const boost::system::error_code error = co_await upstream_.stream->shutdown();
  if (error && error != asio::error::not_connected)
    co_return std::unexpected(upstream_failure(error));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<AuthenticatedTunnel, IoError>> open_authenticated_tunnel(
    std::string proxy_url, utils::url::Url target, SharedTlsClientConfig tls) {
  using Result = std::expected<AuthenticatedTunnel, IoError>;
  auto proxy = parse_winauth_proxy_route(proxy_url);
  if (!proxy) co_return std::unexpected(proxy.error());
  const auto proxy_host = host_text(*proxy);
  const auto target_host = host_text(target);
  const auto target_port = target.port_or_default();
  if (!proxy_host || !target_host || !target_port) co_return std::unexpected(invalid_route());

  const auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener->open(loopback.protocol(), error);
  if (!error) listener->bind(loopback, error);
  if (!error) listener->listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return std::unexpected(IoError::from_os(error.value()));
  const auto local = listener->local_endpoint(error);
  if (error) co_return std::unexpected(IoError::from_os(error.value()));
  const std::string local_port = std::to_string(local.port());

  // libcurl before 8.13 refuses a resolve entry for an IPv6 literal, so such a proxy goes by a
  // stand-in name that only this entry resolves (it also names the Negotiate service).
  const std::string curl_proxy_host =
      proxy_host->starts_with('[') ? std::string(ipv6_proxy_stand_in) : *proxy_host;
  const std::string resolve_entry = curl_proxy_host + ":" + local_port + ":127.0.0.1";
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  if (resolve == nullptr) co_return std::unexpected(curl_failure(CURLE_OUT_OF_MEMORY, nullptr));

  auto easy = std::make_unique<EasyHandle>();
  const auto socket_state = std::make_shared<ProxySocketState>();
  const std::shared_ptr<void> cancel_receiver = std::make_shared<int>(0);
  easy->handler->state = socket_state;
  easy->handler->cancel = cancel_receiver;
  easy->easy = curl_easy_init();
  if (easy->easy == nullptr) {
    curl_slist_free_all(resolve);
    co_return std::unexpected(curl_failure(CURLE_FAILED_INIT, nullptr));
  }
  easy->proxy_host = curl_proxy_host;
  CURL* e = easy->easy;
  CurlTunnelHandler* handler = easy->handler.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, handler->error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_curl_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, handler);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &curl_should_continue);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, handler);
  // The list belongs to the handle's owner from here on, freed with it.
  const std::shared_ptr<curl_slist> resolve_owner(resolve, &curl_slist_free_all);
  const std::string proxy_option = "http://" + curl_proxy_host + ":" + local_port;
  const std::string url_option =
      "http://" + *target_host + ":" + std::to_string(*target_port) + "/";
  const auto set = [&](CURLoption option, auto value) {
    const CURLcode code = curl_easy_setopt(e, option, value);
    return code == CURLE_OK ? std::expected<void, IoError>{}
                            : std::expected<void, IoError>(
                                  std::unexpected(curl_failure(code, handler->error_buffer)));
  };
  for (auto step : {set(CURLOPT_PROXY, proxy_option.c_str()), set(CURLOPT_RESOLVE, resolve),
                    set(CURLOPT_NOPROXY, ""), set(CURLOPT_URL, url_option.c_str()),
                    set(CURLOPT_HTTPPROXYTUNNEL, 1L), set(CURLOPT_CONNECT_ONLY, 1L),
                    set(CURLOPT_PROXYUSERNAME, ""), set(CURLOPT_PROXYPASSWORD, ""),
                    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM)),
                    set(CURLOPT_NOPROGRESS, 0L)}) {
    if (!step) co_return std::unexpected(step.error());
  }

  const ProxyAddresses proxy_addresses = co_await resolve_proxy_addresses(*proxy);

  // The CONNECT, on a blocking-task thread; it keeps the listener open while it runs.
  const auto wakeup = std::make_shared<Wakeup>(executor);
  const auto task = std::make_shared<CurlTask>();
  asio::post(blocking_pool(executor), [task, easy = std::move(easy), listener, resolve_owner,
                                       executor, weak = std::weak_ptr<Wakeup>(wakeup)]() mutable {
    std::expected<std::unique_ptr<EasyHandle>, IoError> result =
        std::unexpected(other("blocking task failed"));
    try {
      result = run_curl_connect(std::move(easy));
    } catch (const std::exception& failure) {
      result = std::unexpected(other(std::string("blocking task failed: ") + failure.what()));
    } catch (...) {
      result = std::unexpected(other("blocking task failed"));
    }
    {
      std::lock_guard lock(task->mutex);
      // A handle nobody is waiting for any more is cleaned up on this thread.
      if (!weak.expired()) task->result = std::move(result);
      task->done = true;
    }
    Wakeup::signal(weak);
    // The listener goes on its own loop.
    asio::post(executor, [listener = std::move(listener)] {});
  });

  const auto local_port_channel = std::make_shared<CurlLocalPort>();
  RelaySet relay_set;

  // Connections to the listener are taken by an accept of their own, the way Win32 accepts
  // (an overlapped accept; a wait for readiness on a listening socket does not exist there).
  // It runs until the operation ends, so no accepted connection is ever dropped by a race.
  const auto accepted = std::make_shared<AcceptedConnections>();
  AcceptTask accept_task;
  asio::co_spawn(
      executor,
      accept_loopback_connections(listener, socket_state, accepted, std::weak_ptr<Wakeup>(wakeup)),
      // The signal lives as long as the accept may still use it.
      asio::bind_cancellation_slot(accept_task.signal->slot(),
                                   [signal = accept_task.signal](std::exception_ptr) {}));

  const auto forget_ended_relays = [&] {
    relay_set.relays.remove_if([](const RelaySlot& relay) { return relay.outcome->done; });
  };

  std::unique_ptr<EasyHandle> finished;
  for (;;) {
    // libcurl finished?
    const auto curl_branch = [&]() -> std::optional<Result> {
      std::lock_guard lock(task->mutex);
      if (!task->done) return std::nullopt;
      if (!task->result) return Result(std::unexpected(other("blocking task failed")));
      if (!*task->result) return Result(std::unexpected(task->result->error()));
      finished = std::move(**task->result);
      return std::nullopt;
    };
    if (auto failure = curl_branch()) co_return std::move(*failure);
    if (finished) break;
    forget_ended_relays();
    if (accepted->failure) co_return std::unexpected(std::move(*accepted->failure));

    if (!accepted->claimed.empty()) {
      ClaimedConnection claimed = std::move(accepted->claimed.front());
      accepted->claimed.pop_front();
      // At most one connection to the real proxy: the relays before it end first.
      relay_set.abort_all();
      while (!relay_set.relays.empty()) {
        forget_ended_relays();
        if (relay_set.relays.empty()) break;
        if (!co_await wakeup->wait()) co_return std::unexpected(other("tunnel cancelled"));
      }
      RelaySlot& relay = relay_set.relays.emplace_back();
      asio::co_spawn(
          executor,
          relay_loopback_connection(*proxy, proxy_addresses, tls, std::move(claimed.socket),
                                    claimed.peer, local_port_channel),
          asio::bind_cancellation_slot(
              relay.signal->slot(),
              [outcome = relay.outcome, signal = relay.signal,
               weak = std::weak_ptr<Wakeup>(wakeup)](std::exception_ptr, RelayResult result) {
                if (result && *result) outcome->handover = std::move(**result);
                outcome->done = true;
                Wakeup::signal(weak);
              }));
      continue;
    }
    if (!co_await wakeup->wait()) co_return std::unexpected(other("tunnel cancelled"));
  }
  accept_task.stop();

  // libcurl is done: tell the relays which connection was its last, and take the hand-over.
  long port = 0;
  if (const CURLcode code = curl_easy_getinfo(finished->easy, CURLINFO_LOCAL_PORT, &port);
      code != CURLE_OK) {
    co_return std::unexpected(curl_failure(code, finished->handler->error_buffer));
  }
  local_port_channel->publish(static_cast<std::uint16_t>(port));
  std::optional<UpstreamHandover> handover;
  for (;;) {
    for (RelaySlot& relay : relay_set.relays) {
      if (relay.outcome->handover) {
        handover = std::move(relay.outcome->handover);
        break;
      }
    }
    if (handover) break;
    forget_ended_relays();
    if (relay_set.relays.empty())
      co_return std::unexpected(other("authenticated proxy connection ended"));
    if (!co_await wakeup->wait()) co_return std::unexpected(other("tunnel cancelled"));
  }

  // What libcurl already received behind the CONNECT answer comes first.
  platform::Handle duplicate = std::move(finished->handler->socket_duplicate);
  if (!duplicate) co_return std::unexpected(other("curl did not open a proxy connection"));
  tcp::socket watch(executor);
  watch.assign(tcp::v4(), static_cast<int>(duplicate.release()), error);
  if (error) co_return std::unexpected(IoError::from_os(error.value()));
  std::string drained;
  std::array<char, drain_step> buffer{};
  for (;;) {
    std::size_t n = 0;
    const CURLcode code = curl_easy_recv(finished->easy, buffer.data(), buffer.size(), &n);
    if (code == CURLE_OK) {
      if (n == 0) break;
      drained.append(buffer.data(), n);
      continue;
    }
    if (code != CURLE_AGAIN)
      co_return std::unexpected(curl_failure(code, finished->handler->error_buffer));
    auto [wait_error] = co_await watch.async_wait(tcp::socket::wait_read, use);
    if (wait_error) co_return std::unexpected(IoError::from_os(wait_error.value()));
  }
  watch.close(error);
  finished.reset();
  co_return AuthenticatedTunnel(std::move(drained), std::move(*handover));
}

}  // namespace http_client
