#pragma once
// The channel to the dialog process: lines to its standard input (the script, then the
// messages) and single signal bytes from its standard output.

#include <cstdint>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup::dialog {

// `SetupSignal`: the bytes the dialog writes on its standard output.
enum class SetupSignal : std::uint8_t {
  Consent = 1,              // consent given: start the download
  KoreanWindow = 2,         // the window is shown with a Korean interface
  OtherLanguageWindow = 3,  // the window is shown in any other interface language
};

// The language of the dialog's interface, as far as the setup cares: Korean, or any other.
enum class InterfaceLanguage : std::uint8_t { Korean, Other };

// The language a first signal reports; none for a byte that reports no shown window.
std::optional<InterfaceLanguage> language_of(std::uint8_t signal);

// Writes the first input line: the embedded script and LF.
platform::Result<void> send_dialog_script(const platform::Handle& dialog_input);

// One signal byte, or nothing at the end of the stream.
platform::Result<std::optional<std::uint8_t>> read_dialog_signal(
    const platform::Handle& dialog_output);

// The program's ends of the dialog's two pipes, both owned by the program body.
struct DialogChannel {
  const platform::Handle& input;
  const platform::Handle& output;

  // `send_dialog_message` on the input.
  std::expected<void, SetupFailure> send(const nlohmann::json& message) const;
  // `read_dialog_signal` on the output.
  platform::Result<std::optional<std::uint8_t>> read_signal() const;
};

}  // namespace release_setup::dialog
