#pragma once
// Starting the dialog process: its program, arguments, pipes and environment.

#include <expected>
#include <filesystem>

#include "platform/environment.hpp"
#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup::dialog {

// The system's Windows PowerShell: the system directory (at most 259 UTF-16 units) joined
// with "WindowsPowerShell/v1.0/powershell.exe".
std::expected<std::filesystem::path, IoError> dialog_host_path();

// The dialog's start: the eight arguments, standard input and output piped, standard error
// inherited, no window, and `environment` with the three setup variables set in it.
platform::ProcessStart dialog_process_start(const std::filesystem::path& dialog_host,
                                            const std::filesystem::path& own_program,
                                            platform::EnvironmentBlock environment);

}  // namespace release_setup::dialog
