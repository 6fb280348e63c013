#pragma once
// A step's time limit, as the other side of a race with the step itself.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace release_setup {

// Completes after `limit`; the race that holds it drops it when the other side wins.
boost::asio::awaitable<void> expiry(std::chrono::steady_clock::duration limit);

}  // namespace release_setup
