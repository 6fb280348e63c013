#pragma once
// The release of the product already installed for the current user, as its uninstall
// registration tells.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "release-setup/setup_codes.hpp"

namespace release_setup {

// "DisplayVersion" of the uninstall key named by `registration` under HKEY_CURRENT_USER: none when
// the key or value is missing (not installed), the text unchanged otherwise, and Conflict for
// anything that is not a string of at most 63 UTF-16 units.
std::expected<std::optional<std::string>, SetupFailure> installed_display_version(
    std::string_view registration);

}  // namespace release_setup
