#include "utils/runtime.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "test-support/run_in_child.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, BlockingTaskRunsOffTheLoopWhichKeepsRunningAndResumesTheCaller) {
  auto runtime = utils::make_runtime();
  ASSERT_TRUE(runtime);
  const auto loop_thread = std::this_thread::get_id();
  std::promise<void> timer_fired;
  std::optional<bool> task_saw_timer;
  std::optional<std::thread::id> task_thread;
  std::optional<std::thread::id> resumed_on;

  // The task blocks until a timer on the loop has fired: run inline, it would never see it.
  auto flow = [&]() -> asio::awaitable<void> {
    auto fired = timer_fired.get_future();
    const auto [saw, thread] = co_await (*runtime)->run_blocking([&fired] {
      const bool ready = fired.wait_for(10s) == std::future_status::ready;
      return std::pair{ready, std::this_thread::get_id()};
    });
    task_saw_timer = saw;
    task_thread = thread;
    resumed_on = std::this_thread::get_id();
    co_await (*runtime)->run_blocking([] {});  // a task without a result
  };
  auto timer = [&]() -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 10ms);
    co_await wait.async_wait(asio::use_awaitable);
    timer_fired.set_value();
  };
  asio::co_spawn((*runtime)->io_context(), flow(), asio::detached);
  asio::co_spawn((*runtime)->io_context(), timer(), asio::detached);
  (*runtime)->io_context().run();

  ASSERT_TRUE(task_saw_timer) << "the loop ended before the task's result came back";
  EXPECT_TRUE(*task_saw_timer) << "the loop stalled while the task blocked";
  EXPECT_NE(*task_thread, loop_thread);
  EXPECT_EQ(*resumed_on, loop_thread);
}

TEST(Runtime, NoDescriptorsLeftGivesTheSystemsError) {
  const int status = test_support::run_in_child([] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    while (::dup(0) >= 0) {
    }
    if (errno != EMFILE) return 11;
    const auto runtime = utils::make_runtime();
    if (runtime) return 12;
    return runtime.error() == platform::error_from_errno(EMFILE) ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
