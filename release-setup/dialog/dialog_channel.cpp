#include "release-setup/dialog/dialog_channel.hpp"

#include <array>
#include <cstddef>

#include "release-setup/dialog/dialog_script.hpp"
#include "release-setup/dialog/messages.hpp"

namespace release_setup::dialog {

std::optional<InterfaceLanguage> language_of(std::uint8_t signal) {
  switch (static_cast<SetupSignal>(signal)) {
    case SetupSignal::KoreanWindow:
      return InterfaceLanguage::Korean;
    case SetupSignal::OtherLanguageWindow:
      return InterfaceLanguage::Other;
    case SetupSignal::Consent:
      break;
  }
  return std::nullopt;
}

platform::Result<void> send_dialog_script(const platform::Handle& dialog_input) {
  if (auto written = platform::write_all(dialog_input, DIALOG_SCRIPT); !written) return written;
  return platform::write_all(dialog_input, "\n");
}

platform::Result<std::optional<std::uint8_t>> read_dialog_signal(
    const platform::Handle& dialog_output) {
  std::array<std::byte, 1> byte{};
  auto n = platform::read(dialog_output, byte);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::nullopt;
  return static_cast<std::uint8_t>(byte[0]);
}

std::expected<void, SetupFailure> DialogChannel::send(const nlohmann::json& message) const {
  return send_dialog_message(input, message);
}

platform::Result<std::optional<std::uint8_t>> DialogChannel::read_signal() const {
  return read_dialog_signal(output);
}

}  // namespace release_setup::dialog
