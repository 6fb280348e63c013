#include "release-setup/installed_version.hpp"

#include <array>
#include <cstddef>

#include "platform/registry.hpp"
#include "utils/utf.hpp"

namespace release_setup {

std::expected<std::optional<std::string>, SetupFailure> installed_display_version(
    std::string_view registration) {
  return installed_display_version(
      registration,
      [](const std::u16string& subkey, std::span<std::byte> buffer, std::uint32_t& size) {
        return platform::get_registry_value(
            platform::RegistryRoot::current_user, subkey, u"DisplayVersion",
            platform::registry_flag::rt_reg_sz | platform::registry_flag::subkey_wow6464key,
            nullptr, buffer.data(), &size);
      });
}

std::expected<std::optional<std::string>, SetupFailure> installed_display_version(
    std::string_view registration, const DisplayVersionRead& read_value) {
  const auto registration_units = utils::utf16_from_utf8(registration);
  if (!registration_units) return std::unexpected(SetupFailure::Conflict);
  const std::u16string subkey =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + *registration_units;

  // 64 UTF-16 units with the terminator: the longest version read is 63 units.
  std::array<std::byte, 128> buffer{};
  std::uint32_t size = buffer.size();
  const auto read = read_value(subkey, buffer, size);
  if (!read) {
    if (read.error().code == platform::win32_error::file_not_found) return std::nullopt;
    return std::unexpected(SetupFailure::Conflict);
  }

  // The call's own promise of a terminated string is checked, not trusted.
  if (size < 2 || size > buffer.size() + 1) return std::unexpected(SetupFailure::Conflict);
  const std::size_t units = size / 2;
  auto unit_at = [&](std::size_t index) {
    return static_cast<char16_t>(static_cast<unsigned>(buffer[2 * index]) |
                                 static_cast<unsigned>(buffer[2 * index + 1]) << 8);
  };
  if (unit_at(units - 1) != u'\0') return std::unexpected(SetupFailure::Conflict);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < units; ++i) text.push_back(unit_at(i));
  auto version = utils::utf8_from_utf16(text);
  if (!version) return std::unexpected(SetupFailure::Conflict);
  return std::optional<std::string>(std::move(*version));
}

}  // namespace release_setup
