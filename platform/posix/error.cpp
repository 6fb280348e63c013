/*
 * Passes a system code on as an errno value, unchanged.
 */
#include "platform/error.hpp"

namespace platform {

Error error_from_system_code(int code) {
  return error_from_errno(code);
}

}  // namespace platform
