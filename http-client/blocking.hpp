#pragma once
// Blocking work (proxy lookups, transport construction) on the blocking-task threads of the
// calling loop's runtime. The result comes back on the loop; a caller that stops waiting
// leaves the task to run to its end.

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http-client/wakeup.hpp"

namespace http_client {

// A blocking task that ended without a result: it threw, or its caller stopped waiting.
struct BlockingTaskFailure {
  std::string text;
  bool cancelled = false;  // the caller stopped waiting; the task may still run
};

// The blocking-task threads that belong to the execution context of `executor`, started on
// first use and joined when that context is destroyed.
boost::asio::thread_pool& blocking_pool(const boost::asio::any_io_executor& executor);

template <class Task>
boost::asio::awaitable<std::expected<std::invoke_result_t<Task&>, BlockingTaskFailure>>
run_blocking(Task task) {
  using Result = std::expected<std::invoke_result_t<Task&>, BlockingTaskFailure>;
  struct Shared {
    std::mutex mutex;
    std::optional<Result> result;
    std::weak_ptr<Wakeup> wakeup;
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto wakeup = std::make_shared<Wakeup>(executor);
  const auto shared = std::make_shared<Shared>();
  shared->wakeup = wakeup;
  boost::asio::post(blocking_pool(executor), [shared, task = std::move(task)]() mutable {
    std::optional<Result> result;
    try {
      result.emplace(task());
    } catch (const std::exception& error) {
      result.emplace(std::unexpected(BlockingTaskFailure{error.what()}));
    } catch (...) {
      result.emplace(std::unexpected(BlockingTaskFailure{"unknown failure"}));
    }
    std::weak_ptr<Wakeup> waiter;
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      waiter = shared->wakeup;
    }
    Wakeup::signal(waiter);
  });
  for (;;) {
    const bool signalled = co_await wakeup->wait();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->result) co_return std::move(*shared->result);
    }
    if (!signalled) co_return std::unexpected(BlockingTaskFailure{"task cancelled", true});
  }
}

}  // namespace http_client
