#include "http-client/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http_client {

namespace asio = boost::asio;

Wakeup::Wakeup(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void Wakeup::signal(const std::weak_ptr<Wakeup>& wakeup) {
  const auto alive = wakeup.lock();
  if (!alive) return;
  asio::post(alive->timer_.get_executor(), [wakeup] {
    if (const auto waiter = wakeup.lock()) {
      waiter->signalled_ = true;
      waiter->timer_.cancel();
    }
  });
}

asio::awaitable<bool> Wakeup::wait() {
  for (;;) {
    if (signalled_) {
      signalled_ = false;
      co_return true;
    }
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (signalled_) continue;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace http_client
