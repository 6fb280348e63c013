#pragma once
// Coroutines run to completion on one loop for the whole test program: the clients that a
// test builds outside `run_on_loop` hold timers of this loop, so it must outlive them.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test_support {

inline boost::asio::io_context& test_loop() {
  static boost::asio::io_context context(1);
  return context;
}

// Runs `task` on the loop until it is done; what it throws is thrown again here.
template <class T>
T run_on_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context& context = test_loop();
  context.restart();
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace test_support
