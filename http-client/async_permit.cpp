/*
 * Hands a single permit from one coroutine to the next. acquire takes it at once when it is free,
 * otherwise it queues a waiter and sleeps on its wakeup; release passes the permit straight to the
 * first waiter still alive. held_ stays true across that handover, so a newcomer cannot slip in
 * between. The mutex guards held_, the queue and the granted flags.
 */
#include "http-client/async_permit.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "http-client/wakeup.hpp"

namespace http_client {

namespace asio = boost::asio;

AsyncPermit::Guard& AsyncPermit::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The permit owned so far goes back first; overwriting owner_ alone would leave it held with
    // nobody to release it.
    if (owner_) owner_->release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

AsyncPermit::Guard::~Guard() {
  if (owner_) owner_->release();
}

std::shared_ptr<AsyncPermit> AsyncPermit::create() {
  return std::shared_ptr<AsyncPermit>(new AsyncPermit());
}

bool AsyncPermit::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void AsyncPermit::release() {
  std::lock_guard lock(mutex_);
  while (!queue_.empty()) {
    const std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    if (next->wakeup.expired()) continue;  // its task is gone without leaving the queue
    next->granted = true;
    Wakeup::signal(next->wakeup);
    return;
  }
  held_ = false;
}

asio::awaitable<std::optional<AsyncPermit::Guard>> AsyncPermit::acquire() {
  const auto self = shared_from_this();
  // The executor first: GCC 12 mishandles temporaries around a co_await inside a call.
  const auto executor = co_await asio::this_coro::executor;
  const auto wakeup = std::make_shared<Wakeup>(executor);
  const auto waiter = std::make_shared<Waiter>();
  waiter->wakeup = wakeup;
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Guard(self);
    }
    queue_.push_back(waiter);
  }
  for (;;) {
    const bool signalled = co_await wakeup->wait();
    bool pass_on = false;
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) {
        if (signalled) co_return Guard(self);
        pass_on = true;  // granted while the wait was being cancelled
      } else if (!signalled) {
        std::erase(queue_, waiter);
        co_return std::nullopt;
      }
    }
    if (pass_on) {
      // release locks the same non-recursive mutex, so this call has to wait until the block above
      // has unlocked it.
      release();
      co_return std::nullopt;
    }
  }
}

}  // namespace http_client
