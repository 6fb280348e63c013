#include "test-support/run_in_child.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace test_support {
namespace {

int exit_status_in_child(const std::function<int()>& body, bool unprivileged) {
  const pid_t pid = ::fork();
  if (pid < 0) return 255;
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        ::_exit(250);
      }
    }
    // An exception must not unwind into the test framework's copy in the child.
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(254);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace

int run_in_child(const std::function<int()>& body) {
  return exit_status_in_child(body, false);
}

int run_in_child_within(unsigned seconds, const std::function<int()>& body) {
  return run_in_child([&] {
    ::alarm(seconds);  // the default action ends the child
    return body();
  });
}

bool limit_address_space_growth(unsigned long bytes) {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  if (!(statm >> pages)) return false;
  const auto now = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{now + bytes, now + bytes};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

int run_as_unprivileged(const std::function<int()>& body) {
  return exit_status_in_child(body, true);
}

}  // namespace test_support
