#pragma once
// Runs part of a test in a forked child, for what must not touch the test process (resource
// limits, dropped privileges) or must happen in another process.

#include <functional>

namespace test_support {

// The child's exit status is `body`'s result; 255 when the child did not exit normally.
int run_in_child(const std::function<int()>& body);

// The same, with the child as nobody when the tests run as root, so that file modes are
// enforced; 250 when the child could not drop its privileges.
int run_as_unprivileged(const std::function<int()>& body);

}  // namespace test_support
