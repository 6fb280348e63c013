#pragma once
// The program's asynchronous runtime: one io_context, run on the main thread only, with its
// I/O driver and timer queue up from the start. Blocking work does not run on it: the HTTP
// client keeps blocking-task threads tied to this io_context that hand results back to it.

#include <expected>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "platform/error.hpp"

namespace utils {

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() { return io_context_; }
  boost::asio::io_context::executor_type executor() { return io_context_.get_executor(); }

 private:
  boost::asio::io_context io_context_;
};

// The runtime, or the system's error when it cannot be built (out of descriptors or memory).
std::expected<std::unique_ptr<Runtime>, platform::Error> make_runtime();

}  // namespace utils
