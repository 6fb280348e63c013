#pragma once
// The setup log: a JSON-lines file that the dialog tails and the started setup program
// appends to. Losing it costs only the progress display, never the run.

#include <filesystem>
#include <optional>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace release_setup {

// Creates the log as a new file (an existing name, link or not, is an error), shared for
// reading, writing and deletion with everyone.
platform::Result<platform::Handle> open_setup_log(const std::filesystem::path& path);

// The handle, or none after the notice "setup_progress_unavailable" on standard error.
std::optional<platform::Handle> setup_log_or_unavailable(platform::Result<platform::Handle> opened);

// True for a successful write; false after the same notice, upon which logging stops.
bool report_log_write(const platform::Result<void>& written);

}  // namespace release_setup
