#pragma once
// The process environment. Names compare exactly on POSIX (Windows ignores their case).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using EnvironmentBlock = std::vector<std::pair<std::string, std::string>>;

// The variable's value as stored (it may be empty, and on POSIX need not be UTF-8);
// nothing when it is not set.
std::optional<std::string> get_environment_variable(std::string_view name);

// Every variable of this process, in the order the system lists them.
EnvironmentBlock current_environment();

// Whether two names name one variable here: exactly equal on POSIX, equal without regard to
// ASCII case on Windows.
bool same_environment_name(std::string_view a, std::string_view b);

}  // namespace platform
