#pragma once
// What the POSIX stand-ins share: the retry of calls a signal interrupts, the errno rule for
// paths, and the open that never waits.

#include <sys/types.h>

#include <cerrno>
#include <filesystem>

#include "platform/error.hpp"

namespace platform::posix {

// Repeats a call that fails with EINTR; any other result is returned as it is.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The errno of a call on `path` as a Windows code: ENOENT is 2 when the last component is
// missing and 3 when a directory above it is, as Windows tells the two apart; ENOEXEC is a
// program that cannot run (193).
Error error_for_path(int err, const std::filesystem::path& path);

// open(2), close-on-exec, that never blocks: a fifo opens at once instead of waiting for a
// peer, and a device does not wait for its line. The caller checks what it opened, since
// only regular files and directories stand for Windows files. -1 with errno on failure.
int open_without_waiting(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace platform::posix
