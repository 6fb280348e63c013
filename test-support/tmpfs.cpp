#include "test-support/tmpfs.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace test_support {

ScopedTmpfs::ScopedTmpfs(std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", directory_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
      0) {
    mounted_ = true;
  } else {
    reason_ = std::string("cannot mount a tmpfs for a second volume: ") + std::strerror(errno);
  }
}

ScopedTmpfs::~ScopedTmpfs() {
  // Detached, so a file a test left open cannot keep the mount; the directory goes after.
  if (mounted_) ::umount2(directory_.path().c_str(), MNT_DETACH);
}

}  // namespace test_support
