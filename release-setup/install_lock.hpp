#pragma once
// The files of one installation attempt that no one else may touch meanwhile: the install
// lock and the partial download.

#include <expected>
#include <filesystem>

#include "platform/handle.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup {

// Opens or creates the file for reading and writing with no sharing at all, never following
// a link at its name and never truncating it. Held elsewhere gives Busy; a link or reparse
// point, a second hard link or unreadable information gives Location; other errors go
// through failure_from_io.
std::expected<platform::Handle, SetupFailure> open_exclusive_file(
    const std::filesystem::path& path);

}  // namespace release_setup
