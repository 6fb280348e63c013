#pragma once
// The program's asynchronous runtime: one io_context, run on the main thread only, and a few
// blocking-task threads, started on first use, for work that must not stall the loop. A
// blocking task's result is handed back on the loop, so callers never leave the main thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/error.hpp"

namespace utils {

class Runtime {
 public:
  static constexpr std::size_t blocking_threads = 4;

  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() { return io_context_; }
  boost::asio::io_context::executor_type executor() { return io_context_.get_executor(); }

  // Runs `task` on a blocking-task thread; the awaiting coroutine resumes on the loop.
  template <class Task>
  boost::asio::awaitable<std::invoke_result_t<Task&>> run_blocking(Task task) {
    co_return co_await boost::asio::co_spawn(blocking_pool().get_executor(),
                                             invoke(std::move(task)), boost::asio::use_awaitable);
  }

 private:
  template <class Task>
  static boost::asio::awaitable<std::invoke_result_t<Task&>> invoke(Task task) {
    co_return task();
  }

  boost::asio::thread_pool& blocking_pool();

  boost::asio::io_context io_context_;
  // Destroyed first: blocking tasks that have started are waited for, the others dropped.
  std::optional<boost::asio::thread_pool> blocking_pool_;
};

// The runtime, or the system's error when it cannot be built (out of descriptors or memory).
std::expected<std::unique_ptr<Runtime>, platform::Error> make_runtime();

}  // namespace utils
