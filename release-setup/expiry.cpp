#include "release-setup/expiry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace release_setup {

boost::asio::awaitable<void> expiry(std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace release_setup
