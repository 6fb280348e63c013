#pragma once
// An asynchronous lock with one permit: waiters are served in arrival order, a waiter that is
// abandoned leaves the queue, and the permit may be given back from any thread (a blocking
// task that owns it).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace http_client {

class Wakeup;

class AsyncPermit : public std::enable_shared_from_this<AsyncPermit> {
 public:
  // Owning the permit; gives it back when destroyed.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<AsyncPermit> owner) : owner_(std::move(owner)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

   private:
    std::shared_ptr<AsyncPermit> owner_;
  };

  static std::shared_ptr<AsyncPermit> create();

  // The permit, or nothing when the wait was cancelled.
  boost::asio::awaitable<std::optional<Guard>> acquire();

  // Whether the permit is held or handed to a waiter that has not taken it yet.
  bool held() const;

 private:
  AsyncPermit() = default;
  void release();

  struct Waiter {
    std::weak_ptr<Wakeup> wakeup;
    bool granted = false;
  };

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace http_client
