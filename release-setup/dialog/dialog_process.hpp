#pragma once
// Starting the dialog process and the two things said on its channel outside the messages:
// the script line and the signal bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/environment.hpp"
#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup {

// The system's Windows PowerShell: the system directory (at most 259 UTF-16 units) joined
// with "WindowsPowerShell/v1.0/powershell.exe".
std::expected<std::filesystem::path, IoError> dialog_host_path();

// The dialog's start: the eight arguments, standard input and output piped, standard error
// inherited, no window, and `environment` with the three setup variables set in it.
platform::ProcessStart dialog_process_start(const std::filesystem::path& dialog_host,
                                            const std::filesystem::path& own_program,
                                            platform::EnvironmentBlock environment);

// Writes the first input line: the embedded script and LF.
platform::Result<void> send_dialog_script(const platform::Handle& dialog_input);

// One `SetupSignal` byte, or nothing at the end of the stream.
platform::Result<std::optional<std::uint8_t>> read_dialog_signal(
    const platform::Handle& dialog_output);

}  // namespace release_setup
