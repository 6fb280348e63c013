#pragma once
// A coroutine's wait for a signal that may come from any thread: the signal is posted to the
// waiter's executor, so the waiter's state is touched on its own (single-threaded) loop only.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace http_client {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor);

  // From any thread: wakes the waiting coroutine, or makes its next wait return at once.
  // Nothing happens when the waiter is gone.
  static void signal(const std::weak_ptr<Wakeup>& wakeup);

  // Waits for a signal; false when the wait was cancelled instead (the race that held it
  // dropped it).
  boost::asio::awaitable<bool> wait();

 private:
  boost::asio::steady_timer timer_;
  bool signalled_ = false;
};

}  // namespace http_client
