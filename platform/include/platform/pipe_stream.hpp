#pragma once
// Named-pipe connections driven by the program's Asio loop: the server's wait for the client
// of an instance (ConnectNamedPipe in overlapped mode) and the reads and writes of a connected
// instance or of a client's open. On Windows the handle is an overlapped one of the loop's I/O
// completion port; on POSIX the Unix domain stream socket of the loop's reactor.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.hpp"
#include "platform/named_pipe.hpp"

namespace platform {

class PipeStream {
 public:
  PipeStream(PipeStream&&) noexcept;
  PipeStream& operator=(PipeStream&&) noexcept;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream();

  // Registers a server instance with the loop of `executor`; a failed registration closes
  // the instance.
  static Result<PipeStream> serve(const boost::asio::any_io_executor& executor,
                                  NamedPipeInstance instance);
  // The client's open for reading and writing (CreateFileW, overlapped), registered. A name
  // with no free server instance gives 2 (231 on Windows while every instance is busy).
  static Result<PipeStream> open_client(const boost::asio::any_io_executor& executor,
                                        std::u16string_view name);

  // Waits until a client has connected to the instance (one that connected before the call
  // counts). Dropping the wait (cancellation) leaves the instance as it was.
  boost::asio::awaitable<Result<void>> wait_for_client();

  // A read of 0 bytes does not happen: the end of the stream (the other end closed) is
  // boost::asio::error::eof, as a broken pipe is.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::byte> buffer);
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(
      std::span<const std::byte> bytes);

  // Closes the handle now; pending operations end with operation_aborted.
  void close();
  bool is_open() const;

  struct Impl;

 private:
  explicit PipeStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
