#pragma once
// Runs part of a test in a forked child, for what must not touch the test process (resource
// limits, dropped privileges) or must happen in another process.

#include <functional>

namespace test_support {

// The child's exit status is `body`'s result; 254 when it threw, 255 when the child did not
// exit normally.
int run_in_child(const std::function<int()>& body);

// The same, with the child ended after `seconds` (giving 255), for a body that could wait
// forever when the code under test is wrong.
int run_in_child_within(unsigned seconds, const std::function<int()>& body);

// In a child: lets the address space grow by `bytes` at most from now on, so that an
// allocation beyond it fails. False when the limit could not be set.
bool limit_address_space_growth(unsigned long bytes);

// The same, with the child as nobody when the tests run as root, so that file modes are
// enforced; 250 when the child could not drop its privileges.
int run_as_unprivileged(const std::function<int()>& body);

}  // namespace test_support
