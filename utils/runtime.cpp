#include "utils/runtime.hpp"

#include <new>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace utils {

// One thread runs the loop: the hint lets the io_context skip its locking. A first timer
// brings up the I/O driver and the timer queue now, so that a system that cannot give them
// fails here and not in the middle of the flow.
Runtime::Runtime() : io_context_(1) {
  boost::asio::steady_timer start_drivers(io_context_);
}

std::expected<std::unique_ptr<Runtime>, platform::Error> make_runtime() {
  try {
    return std::make_unique<Runtime>();
  } catch (const boost::system::system_error& error) {
    const auto& category = error.code().category();
    if (category == boost::system::system_category() ||
        category == boost::system::generic_category()) {
      return std::unexpected(platform::error_from_system_code(error.code().value()));
    }
    return platform::fail(platform::win32_error::invalid_function);
  } catch (const std::bad_alloc&) {
    return platform::fail(platform::win32_error::not_enough_memory);
  }
}

}  // namespace utils
