#include "platform/posix/posix_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform::posix {

Error error_for_path(int err, const std::filesystem::path& path) {
  if (err == ENOENT) {
    const std::filesystem::path parent = path.parent_path();
    struct stat st {};
    if (!parent.empty() && parent != path &&
        (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return {win32_error::path_not_found, err};
    }
  }
  if (err == ENOEXEC) return {win32_error::bad_exe_format, err};
  return error_from_errno(err);
}

int open_without_waiting(const std::filesystem::path& path, int flags, mode_t mode) {
  return retry_interrupted(
      [&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode); });
}

}  // namespace platform::posix
