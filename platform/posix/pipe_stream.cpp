#include "platform/pipe_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace platform {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// A descriptor the socket only borrows: released, never closed, however the scope ends.
struct Borrowed {
  Socket& socket;
  ~Borrowed() {
    boost::system::error_code ignored;
    socket.release(ignored);
  }
};
}  // namespace

// Before its client: the instance, whose listening socket is watched; then the connection.
struct PipeStream::Impl {
  asio::any_io_executor executor;
  NamedPipeInstance instance;
  Socket connection;
  explicit Impl(const asio::any_io_executor& executor) : executor(executor), connection(executor) {}
};

PipeStream::PipeStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeStream::PipeStream(PipeStream&&) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&&) noexcept = default;
PipeStream::~PipeStream() = default;

Result<PipeStream> PipeStream::serve(const asio::any_io_executor& executor,
                                     NamedPipeInstance instance) {
  auto impl = std::make_unique<Impl>(executor);
  impl->instance = std::move(instance);
  return PipeStream(std::move(impl));
}

Result<PipeStream> PipeStream::open_client(const asio::any_io_executor& executor,
                                           std::u16string_view name) {
  auto handle = open_named_pipe(name);
  if (!handle) return std::unexpected(handle.error());
  auto impl = std::make_unique<Impl>(executor);
  boost::system::error_code error;
  impl->connection.assign(asio::local::stream_protocol(), static_cast<int>(handle->native()),
                          error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  (void)handle->release();
  return PipeStream(std::move(impl));
}

asio::awaitable<Result<void>> PipeStream::wait_for_client() {
  Impl& impl = *impl_;
  for (;;) {
    if (impl.connection.is_open()) co_return Result<void>{};
    auto connected = connect_named_pipe(impl.instance);
    if (!connected) co_return std::unexpected(connected.error());
    if (*connected) {
      Handle connection = impl.instance.release_connection();
      boost::system::error_code error;
      impl.connection.assign(asio::local::stream_protocol(), static_cast<int>(connection.native()),
                             error);
      if (error) co_return std::unexpected(error_from_errno(error.value()));
      (void)connection.release();
      co_return Result<void>{};
    }
    // Readiness of the name's listening socket, which stays the instance's, also when this
    // frame is destroyed unresumed (the loop shutting down).
    Socket watch(impl.executor);
    boost::system::error_code error;
    watch.assign(asio::local::stream_protocol(), static_cast<int>(impl.instance.handle()), error);
    if (error) co_return std::unexpected(error_from_errno(error.value()));
    const Borrowed borrowed{watch};
    auto [wait_error] = co_await watch.async_wait(Socket::wait_read, use);
    if (wait_error) co_return std::unexpected(error_from_errno(wait_error.value()));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(error_from_errno(ECANCELED));
    }
  }
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> PipeStream::read_some(
    std::span<std::byte> buffer) {
  auto [error, n] = co_await impl_->connection.async_read_some(asio::buffer(buffer), use);
  if (!error && n == 0 && !buffer.empty()) error = asio::error::eof;
  co_return std::pair{error, n};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> PipeStream::write_some(
    std::span<const std::byte> bytes) {
  auto [error, n] = co_await impl_->connection.async_write_some(asio::buffer(bytes), use);
  co_return std::pair{error, n};
}

void PipeStream::close() {
  boost::system::error_code ignored;
  impl_->connection.close(ignored);
  impl_->instance = NamedPipeInstance();
}

bool PipeStream::is_open() const {
  return impl_ != nullptr && (impl_->connection.is_open() || impl_->instance.state() != nullptr);
}

}  // namespace platform
