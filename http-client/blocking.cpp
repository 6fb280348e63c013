/*
 * Keeps one pool of four threads per execution context, registered as an Asio service, so
 * executors of the same context share it and the context's shutdown stops and joins it.
 */
#include "http-client/blocking.hpp"

#include <boost/asio/execution_context.hpp>

namespace http_client {

namespace asio = boost::asio;

namespace {

constexpr std::size_t blocking_threads = 4;

class BlockingTasks final : public asio::execution_context::service {
 public:
  using key_type = BlockingTasks;
  static inline asio::execution_context::id id;

  explicit BlockingTasks(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  asio::thread_pool& pool() {
    std::lock_guard lock(mutex_);
    // Built on the first request, so a context that never runs blocking work starts no threads;
    // the lock keeps two first callers from building it twice.
    if (!pool_) pool_.emplace(blocking_threads);
    return *pool_;
  }

 private:
  // Before the loop goes: tasks that have started finish, queued ones are dropped.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (pool_) {
      pool_->stop();
      pool_->join();
    }
  }

  std::mutex mutex_;
  std::optional<asio::thread_pool> pool_;
};

}  // namespace

asio::thread_pool& blocking_pool(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<BlockingTasks>(context).pool();
}

}  // namespace http_client
