/*
 * Checks two coroutine helpers: a permit that one holder has at a time, and a call that moves
 * blocking work to another thread. In each test the coroutines are spawned detached and nothing in
 * them runs until context.run(), which returns when the loop has no work left, so the checks after
 * it see the final state. Coroutines write to locals captured by reference, which works because
 * those locals outlive run(). Races use the || operator, where the index of the result tells which
 * side finished first.
 */
#include "http-client/async_permit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/blocking.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The timer lives in the coroutine frame, so it lasts until the wait ends or the losing side of a
// || race is cancelled.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncPermit, WaitersAreServedInArrivalOrder) {
  asio::io_context context;
  const auto permit = AsyncPermit::create();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await permit->acquire();
          EXPECT_TRUE(guard.has_value());
          order.push_back(i);
          co_await pause(5ms);  // held across a wait: the others queue
          order.push_back(i);
        },
        asio::detached);
  }
  context.run();
  // Equal neighbours mean that no one else got in while the permit was held, and the rising
  // numbers mean first come, first served. Overlapping holders would give something like 0, 1, 2,
  // 0, 1, 2.
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_FALSE(permit->held());
}

TEST(AsyncPermit, AbandonedWaiterLeavesTheQueue) {
  asio::io_context context;
  const auto permit = AsyncPermit::create();
  std::optional<AsyncPermit::Guard> held;
  bool later_got_it = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        held = co_await permit->acquire();
        // This waiter gives up when its timer fires first.
        auto raced = co_await (permit->acquire() || pause(5ms));
        // Index 1 is the pause. Index 0 would mean a second guard was handed out while `held`
        // still had the first.
        EXPECT_EQ(raced.index(), 1u);
        held.reset();  // the abandoned waiter must not swallow the permit
        // The guard is a temporary that dies at the end of this statement, which is why the permit
        // is free again when the test ends.
        later_got_it = (co_await permit->acquire()).has_value();
      },
      asio::detached);
  context.run();
  EXPECT_TRUE(later_got_it);
  EXPECT_FALSE(permit->held());
}

TEST(AsyncPermit, ReleaseFromABlockingTaskWakesTheNextWaiter) {
  asio::io_context context;
  const auto permit = AsyncPermit::create();
  std::vector<std::string> steps;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // The permit travels into the task, which gives it back on its own thread.
        auto acquired = co_await permit->acquire();
        // Shared ownership keeps the lambda copyable, and lets its const call operator reset the
        // guard it points to.
        auto guard = std::make_shared<std::optional<AsyncPermit::Guard>>(std::move(acquired));
        EXPECT_TRUE(guard->has_value());
        const auto executor = co_await asio::this_coro::executor;
        asio::post(blocking_pool(executor), [guard] {
          std::this_thread::sleep_for(10ms);
          guard->reset();
        });
        co_return;
      },
      asio::detached);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // The ten seconds are only an upper bound: a lost wake-up shows as "timed out" instead of
        // hanging the test.
        auto guard = co_await (permit->acquire() || pause(10s));
        steps.push_back(guard.index() == 0 ? "acquired" : "timed out");
      },
      asio::detached);
  context.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"acquired"}));
}

TEST(RunBlocking, ResultComesBackOnTheLoopThread) {
  asio::io_context context;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id task_thread, resumed_thread;
  std::optional<std::expected<int, BlockingTaskFailure>> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        result = co_await run_blocking([&] {
          task_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_thread = std::this_thread::get_id();
      },
      asio::detached);
  context.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_NE(task_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(RunBlocking, ThrowingTaskIsAFailureValue) {
  asio::io_context context;
  std::optional<std::expected<int, BlockingTaskFailure>> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // The return type is spelled out because a body that only throws would be deduced as void.
        result = co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
      },
      asio::detached);
  context.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text, "boom");
}

TEST(RunBlocking, AbandonedCallerLeavesTheTaskRunningToItsEnd) {
  asio::io_context context;
  // Atomic because the task's thread writes it while the loop thread reads it.
  std::atomic<bool> finished = false;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto raced = co_await (run_blocking([&] {
                                 std::this_thread::sleep_for(50ms);
                                 finished = true;
                                 return 0;
                               }) ||
                               pause(5ms));
        winner = raced.index();
        EXPECT_FALSE(finished);  // the race did not wait for the task
      },
      asio::detached);
  context.run();
  EXPECT_EQ(winner, 1u);
  // Waits up to 200 times 5 ms, one second, for the task. The task writes `finished` by reference,
  // so the test must not return before that.
  for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace http_client
