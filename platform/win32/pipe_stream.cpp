#include "platform/pipe_stream.hpp"

// Asio brings winsock2.h before windows.h, as both need.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <string>

#include "platform/win32/named_pipe_state.hpp"
#include "platform/win32/win32_support.hpp"

namespace platform {

namespace asio = boost::asio;

namespace {
constexpr auto use = asio::as_tuple(asio::use_awaitable);

boost::system::error_code system_error(DWORD code) {
  return boost::system::error_code(static_cast<int>(code), boost::system::system_category());
}

// The other end's close reads as the end of the stream, as on a socket.
boost::system::error_code portable(boost::system::error_code error) {
  if (error.category() == boost::system::system_category() &&
      (error.value() == ERROR_BROKEN_PIPE || error.value() == ERROR_HANDLE_EOF ||
       error.value() == ERROR_PIPE_NOT_CONNECTED)) {
    return asio::error::eof;
  }
  return error;
}

// The connect's own record, alive until its completion: a cancellation that comes after it
// has nothing left to cancel.
struct PendingConnect {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  OVERLAPPED* overlapped = nullptr;
};

}  // namespace

struct PipeStream::Impl {
  asio::windows::stream_handle handle;
  bool connected = false;
  explicit Impl(const asio::any_io_executor& executor) : handle(executor) {}
};

PipeStream::PipeStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeStream::PipeStream(PipeStream&&) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&&) noexcept = default;
PipeStream::~PipeStream() = default;

Result<PipeStream> PipeStream::serve(const asio::any_io_executor& executor,
                                     NamedPipeInstance instance) {
  NamedPipeInstance::State* state = instance.state();
  if (state == nullptr || state->pipe == INVALID_HANDLE_VALUE) {
    return fail(win32_error::invalid_handle);
  }
  if (state->pending) {
    // A wait begun through the plain calls ends first: its completion must not reach the
    // loop's completion port, which knows nothing of it.
    ::CancelIoEx(state->pipe, &state->overlapped);
    DWORD ignored = 0;
    const BOOL done = ::GetOverlappedResult(state->pipe, &state->overlapped, &ignored, TRUE);
    state->pending = false;
    if (done) state->connected = true;
  }
  auto impl = std::make_unique<Impl>(executor);
  impl->connected = state->connected;
  boost::system::error_code error;
  impl->handle.assign(state->pipe, error);
  if (error) return fail(static_cast<std::uint32_t>(error.value()));
  state->pipe = INVALID_HANDLE_VALUE;
  return PipeStream(std::move(impl));
}

Result<PipeStream> PipeStream::open_client(const asio::any_io_executor& executor,
                                           std::u16string_view name) {
  const std::wstring pipe_name(reinterpret_cast<const wchar_t*>(name.data()), name.size());
  HANDLE pipe = ::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return win32::fail_last();
  auto impl = std::make_unique<Impl>(executor);
  impl->connected = true;
  boost::system::error_code error;
  impl->handle.assign(pipe, error);
  if (error) {
    ::CloseHandle(pipe);
    return fail(static_cast<std::uint32_t>(error.value()));
  }
  return PipeStream(std::move(impl));
}

asio::awaitable<Result<void>> PipeStream::wait_for_client() {
  Impl& impl = *impl_;
  if (impl.connected) co_return Result<void>{};
  if (!impl.handle.is_open()) co_return fail(win32_error::invalid_handle);
  auto initiate = [&impl](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const auto pending = std::make_shared<PendingConnect>();
    auto finish = [pending, handler = std::move(handler)](boost::system::error_code error,
                                                          std::size_t) mutable {
      pending->overlapped = nullptr;
      std::move(handler)(error);
    };
    asio::windows::overlapped_ptr operation(impl.handle.get_executor(), std::move(finish));
    pending->pipe = impl.handle.native_handle();
    pending->overlapped = operation.get();
    if (slot.is_connected()) {
      slot.assign([pending](asio::cancellation_type) {
        if (pending->overlapped != nullptr) ::CancelIoEx(pending->pipe, pending->overlapped);
      });
    }
    // Overlapped, ConnectNamedPipe reports completion through the port, also when it
    // finishes at once; a client that is connected already is the one case it does not.
    if (::ConnectNamedPipe(pending->pipe, operation.get())) {
      operation.release();
      return;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      operation.release();
    } else if (error == ERROR_PIPE_CONNECTED) {
      operation.complete(boost::system::error_code(), 0);
    } else {
      operation.complete(system_error(error), 0);
    }
  };
  for (;;) {
    auto [error] = co_await asio::async_initiate<decltype(use), void(boost::system::error_code)>(
        initiate, use);
    if (!error) break;
    // A client that came and went before the wait: the instance waits for the next one.
    if (error.value() == ERROR_NO_DATA && error.category() == boost::system::system_category()) {
      ::DisconnectNamedPipe(impl.handle.native_handle());
      continue;
    }
    if (error == asio::error::operation_aborted) co_return fail(ERROR_OPERATION_ABORTED);
    co_return fail(static_cast<std::uint32_t>(error.value()));
  }
  impl.connected = true;
  co_return Result<void>{};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> PipeStream::read_some(
    std::span<std::byte> buffer) {
  auto [error, n] = co_await impl_->handle.async_read_some(asio::buffer(buffer), use);
  error = portable(error);
  if (!error && n == 0 && !buffer.empty()) error = asio::error::eof;
  co_return std::pair{error, n};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> PipeStream::write_some(
    std::span<const std::byte> bytes) {
  auto [error, n] = co_await impl_->handle.async_write_some(asio::buffer(bytes), use);
  if (error.category() == boost::system::system_category() &&
      (error.value() == ERROR_NO_DATA || error.value() == ERROR_PIPE_NOT_CONNECTED)) {
    error = asio::error::broken_pipe;
  }
  co_return std::pair{error, n};
}

void PipeStream::close() {
  boost::system::error_code ignored;
  impl_->handle.close(ignored);
}

bool PipeStream::is_open() const {
  return impl_ != nullptr && impl_->handle.is_open();
}

}  // namespace platform
