#include "platform/error.hpp"

#include <cerrno>

namespace platform {

// Both back ends: on Windows too the C runtime's errno values reach us from libraries.
Error error_from_errno(int err, bool directory) {
  using namespace win32_error;
  switch (err) {
    case EACCES:
    case EPERM:
    case EISDIR:
      return {access_denied, err};
    case ENOSPC:
      return {disk_full, err};
#ifdef EDQUOT
    case EDQUOT:
      return {disk_quota_exceeded, err};
#endif
    case ENOENT:
      return {file_not_found, err};
    case ENOTDIR:
      return {path_not_found, err};
    case EEXIST:
      return {directory ? already_exists : file_exists, err};
    case EPIPE:
      return {broken_pipe, err};
    case EWOULDBLOCK:
      return {sharing_violation, err};
    default:
      return {posix_other_base + static_cast<std::uint32_t>(err), err};
  }
}

std::string describe(const Error& error) {
  std::string text = "win32 error " + std::to_string(error.code);
  if (error.cause != 0) text += " (errno " + std::to_string(error.cause) + ")";
  return text;
}

}  // namespace platform
