#pragma once
// The release of the product already installed for the current user, as its uninstall
// registration tells.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup {

// "DisplayVersion" of the uninstall key named by `registration` under HKEY_CURRENT_USER: none when
// the key or value is missing (not installed), the text unchanged otherwise, and Conflict for
// anything that is not a string of at most 63 UTF-16 units.
std::expected<std::optional<std::string>, SetupFailure> installed_display_version(
    std::string_view registration);

// The registry read behind it, as RegGetValueW answers: `size` holds the buffer's size on
// entry and the byte count on return. Tests put buffers here that the system never gives.
using DisplayVersionRead = std::function<platform::Result<void>(
    const std::u16string& subkey, std::span<std::byte> buffer, std::uint32_t& size)>;
std::expected<std::optional<std::string>, SetupFailure> installed_display_version(
    std::string_view registration, const DisplayVersionRead& read);

}  // namespace release_setup
