#include "utils/runtime.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "test-support/run_in_child.hpp"

namespace {

TEST(Runtime, NoDescriptorsLeftGivesTheSystemsError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own to check memory";
#endif
  const int status = test_support::run_in_child([] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    while (::dup(0) >= 0) {
    }
    if (errno != EMFILE) return 11;
    const auto runtime = utils::make_runtime();
    if (runtime) return 12;
    return runtime.error() == platform::error_from_errno(EMFILE) ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
