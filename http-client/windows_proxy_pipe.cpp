#include "http-client/windows_proxy_pipe.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/both_directions.hpp"
#include "platform/named_pipe.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/system.hpp"
#include "utils/events.hpp"

namespace http_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t copy_buffer_size = 8192;
constexpr std::uint32_t pipe_buffer_size = 65536;
constexpr std::uint32_t pipe_mode = platform::pipe_mode::type_byte |
                                    platform::pipe_mode::readmode_byte | platform::pipe_mode::wait |
                                    platform::pipe_mode::reject_remote_clients;
constexpr std::uint32_t later_open_mode =
    platform::pipe_open_mode::access_duplex | platform::pipe_open_mode::overlapped;
constexpr std::uint32_t first_open_mode =
    later_open_mode | platform::pipe_open_mode::first_pipe_instance;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> proxy_pipe_counter{0};

using platform::PipeStream;

IoError platform_failure(const platform::Error& error) {
  if (error.cause != 0) return IoError::from_os(error.cause);
  const IoErrorKind kind = error.code == platform::win32_error::access_denied
                               ? IoErrorKind::PermissionDenied
                               : IoErrorKind::Other;
  return IoError::with_message(kind, platform::describe(error));
}

// An instance registered with the loop. Only the current user may open it: any other local
// account that could would make the program open a CONNECT as this user.
platform::Result<PipeStream> create_instance(const asio::any_io_executor& executor,
                                             const std::string& name, std::uint32_t open_mode) {
  const std::u16string wide(name.begin(), name.end());  // the name is ASCII
  auto instance = platform::create_named_pipe(
      wide, open_mode, pipe_mode, platform::pipe_unlimited_instances, pipe_buffer_size,
      pipe_buffer_size, 0, platform::PipeSecurity::current_user_only);
  if (!instance) return std::unexpected(instance.error());
  return PipeStream::serve(executor, std::move(*instance));
}

asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Both directions between a pipe connection and its tunnel.
struct PipeCopy {
  PipeStream& pipe;
  AuthenticatedTunnel& tunnel;
  std::vector<std::byte> to_tunnel = std::vector<std::byte>(copy_buffer_size);
  std::size_t to_tunnel_begin = 0, to_tunnel_end = 0;
  std::vector<std::byte> to_pipe = std::vector<std::byte>(copy_buffer_size);
  std::size_t to_pipe_begin = 0, to_pipe_end = 0;
};

IoError write_zero() {
  return IoError::with_message(IoErrorKind::WriteZero, "write zero byte into writer");
}

asio::awaitable<std::expected<void, IoError>> pipe_to_tunnel(PipeCopy& copy) {
  for (;;) {
    while (copy.to_tunnel_begin < copy.to_tunnel_end) {
      auto written = co_await copy.tunnel.write_some(
          std::span(copy.to_tunnel)
              .subspan(copy.to_tunnel_begin, copy.to_tunnel_end - copy.to_tunnel_begin));
      if (!written) {
        if (co_await cancelled()) co_return std::expected<void, IoError>{};
        co_return std::unexpected(written.error());
      }
      if (*written == 0) co_return std::unexpected(write_zero());
      copy.to_tunnel_begin += *written;
    }
    auto [error, n] = co_await copy.pipe.read_some(std::span(copy.to_tunnel));
    if (error == asio::error::operation_aborted) co_return std::expected<void, IoError>{};
    if (error == asio::error::eof || (!error && n == 0)) {
      auto shut = co_await copy.tunnel.shutdown();
      if (!shut) co_return std::unexpected(shut.error());
      co_return std::expected<void, IoError>{};
    }
    if (error) co_return std::unexpected(IoError::from_os(error.value()));
    copy.to_tunnel_begin = 0;
    copy.to_tunnel_end = n;
  }
}

asio::awaitable<std::expected<void, IoError>> tunnel_to_pipe(PipeCopy& copy) {
  for (;;) {
    while (copy.to_pipe_begin < copy.to_pipe_end) {
      auto [error, n] = co_await copy.pipe.write_some(
          std::span(copy.to_pipe)
              .subspan(copy.to_pipe_begin, copy.to_pipe_end - copy.to_pipe_begin));
      if (error == asio::error::operation_aborted) co_return std::expected<void, IoError>{};
      if (error) co_return std::unexpected(IoError::from_os(error.value()));
      if (n == 0) co_return std::unexpected(write_zero());
      copy.to_pipe_begin += n;
    }
    auto read = co_await copy.tunnel.read_some(std::span(copy.to_pipe));
    if (!read) {
      if (co_await cancelled()) co_return std::expected<void, IoError>{};
      co_return std::unexpected(read.error());
    }
    // The pipe's writing side is left alone: the transport sees the end when the instance
    // closes.
    if (*read == 0) {
      co_return std::expected<void, IoError>{};
    }
    copy.to_pipe_begin = 0;
    copy.to_pipe_end = *read;
  }
}

asio::awaitable<std::expected<void, IoError>> copy_both_ways(PipeCopy& copy) {
  auto step = co_await run_both_directions(pipe_to_tunnel(copy), tunnel_to_pipe(copy));
  if (!step) co_return step;
  if (co_await cancelled()) {
    co_return std::unexpected(IoError::with_message(IoErrorKind::Other, "pipe copy cancelled"));
  }
  co_return std::expected<void, IoError>{};
}

struct PipeRoute {
  std::string proxy_url;
  utils::url::Url target;
  std::optional<std::chrono::milliseconds> time_limit;
  SharedTlsClientConfig tls;
};

asio::awaitable<std::expected<void, IoError>> serve_pipe_client(
    PipeStream& pipe, std::optional<AuthenticatedTunnel> first_tunnel, const PipeRoute& route) {
  std::optional<AuthenticatedTunnel> tunnel = std::move(first_tunnel);
  if (!tunnel) {
    auto opening =
        open_tunnel_within_limit(route.proxy_url, route.target, route.tls, route.time_limit);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    tunnel.emplace(std::move(*opened));
  }
  PipeCopy copy{pipe, *tunnel};
  co_return co_await copy_both_ways(copy);
}

asio::awaitable<void> pipe_client_task(PipeStream instance,
                                       std::optional<AuthenticatedTunnel> first_tunnel,
                                       PipeRoute route) {
  auto serving = serve_pipe_client(instance, std::move(first_tunnel), route);
  auto served = co_await std::move(serving);
  if (!served) {
    utils::events::emit("ulvan_http_client::windows_proxy_auth::pipe", utils::events::Level::Debug,
                        "Windows proxy pipe ended",
                        {{"message", served.error().display()},
                         {"kind", std::string(kind_name(served.error().kind()))}});
  }
}

}  // namespace

struct WindowsProxyPipe::AcceptTask {
  asio::cancellation_signal signal;
  bool stopped = false;
  bool done = false;
};

namespace {

// Waits for a client on the listening instance: true once one is connected.
asio::awaitable<bool> wait_for_client(PipeStream& listening,
                                      const WindowsProxyPipe::AcceptTask& task) {
  if (task.stopped) co_return false;
  auto connected = co_await listening.wait_for_client();
  if (!connected || task.stopped || co_await cancelled()) co_return false;
  co_return true;
}

asio::awaitable<void> pipe_accept_loop(std::shared_ptr<WindowsProxyPipe::AcceptTask> task,
                                       PipeStream listening,
                                       std::optional<AuthenticatedTunnel> first_tunnel,
                                       std::string name, PipeRoute route) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (!co_await wait_for_client(listening, *task)) break;
    PipeStream connected = std::move(listening);
    auto next = create_instance(executor, name, later_open_mode);
    if (!next) break;
    listening = std::move(*next);
    asio::co_spawn(executor, pipe_client_task(std::move(connected), std::move(first_tunnel), route),
                   asio::detached);
    first_tunnel.reset();
  }
  // The listening instance, an untaken first tunnel and the copies go with the frame.
}

}  // namespace

WindowsProxyPipe& WindowsProxyPipe::operator=(WindowsProxyPipe&& other) noexcept {
  if (this != &other) {
    WindowsProxyPipe closing(std::move(*this));
    path_ = std::move(other.path_);
    accept_task_ = std::move(other.accept_task_);
  }
  return *this;
}

WindowsProxyPipe::~WindowsProxyPipe() {
  if (!accept_task_ || accept_task_->done) return;
  accept_task_->stopped = true;
  accept_task_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::expected<AuthenticatedTunnel, IoError>> open_tunnel_within_limit(
    std::string proxy_url, utils::url::Url target, SharedTlsClientConfig tls,
    std::optional<std::chrono::milliseconds> time_limit) {
  // Awaitables are made apart from their co_await: GCC 12 mishandles temporaries around a
  // co_await inside a call.
  const auto executor = co_await asio::this_coro::executor;
  auto opening = open_authenticated_tunnel(std::move(proxy_url), std::move(target), std::move(tls));
  const auto now = asio::steady_timer::clock_type::now();
  if (!time_limit || *time_limit > asio::steady_timer::clock_type::time_point::max() - now) {
    auto opened = co_await std::move(opening);
    co_return opened;
  }
  asio::steady_timer deadline(executor, now + *time_limit);
  auto waiting = deadline.async_wait(use);
  auto outcome = co_await (std::move(opening) || std::move(waiting));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(
      IoError::with_message(IoErrorKind::TimedOut, "proxy authentication timed out"));
}

asio::awaitable<std::expected<WindowsProxyPipe, IoError>> start_proxy_auth_pipe(
    std::optional<std::chrono::milliseconds> time_limit, std::string proxy_url,
    utils::url::Url target, HttpClientSettings settings) {
  auto parsed = utils::url::parse(proxy_url);
  if (!parsed) {
    co_return std::unexpected(IoError::with_inner(
        IoErrorKind::Other, share_error(MessageError(std::string(describe(parsed.error()))))));
  }
  SharedTlsClientConfig tls;
  if (parsed->scheme() == "https") {
    auto explicit_config = build_explicit_tls_config(settings);
    if (!explicit_config) co_return std::unexpected(explicit_config.error());
    if (*explicit_config) tls = std::move(**explicit_config);
  }
  auto opening = open_tunnel_within_limit(proxy_url, target, tls, time_limit);
  auto tunnel = co_await std::move(opening);
  if (!tunnel) co_return std::unexpected(tunnel.error());

  const std::uint64_t n = proxy_pipe_counter.fetch_add(1, std::memory_order_seq_cst);
  const std::uint32_t pid = platform::get_current_process_id();
  std::string name =
      "\\\\.\\pipe\\ulvan-proxy-auth-" + std::to_string(pid) + "-" + std::to_string(n);
  const auto executor = co_await asio::this_coro::executor;
  auto first = create_instance(executor, name, first_open_mode);
  if (!first) co_return std::unexpected(platform_failure(first.error()));

  auto task = std::make_shared<WindowsProxyPipe::AcceptTask>();
  PipeRoute route{std::move(proxy_url), std::move(target), time_limit, std::move(tls)};
  asio::co_spawn(
      executor,
      pipe_accept_loop(task, std::move(*first), std::move(*tunnel), name, std::move(route)),
      asio::bind_cancellation_slot(task->signal.slot(),
                                   [task](std::exception_ptr) { task->done = true; }));
  co_return WindowsProxyPipe(std::move(name), std::move(task));
}

}  // namespace http_client
