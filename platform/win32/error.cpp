#include "platform/error.hpp"

namespace platform {

// Libraries on Windows report system error codes themselves.
Error error_from_system_code(int code) {
  return Error{static_cast<std::uint32_t>(code), 0};
}

}  // namespace platform
