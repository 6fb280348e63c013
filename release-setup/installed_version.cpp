#include "release-setup/installed_version.hpp"

#include <array>
#include <cstddef>

#include "platform/registry.hpp"

namespace release_setup {
namespace {

std::optional<std::u16string> utf16_from_utf8(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t c = b0;
    char32_t minimum = 0;
    if (b0 >= 0x80) {
      if ((b0 & 0xE0) == 0xC0) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
      } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
      } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
      } else {
        return std::nullopt;
      }
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

// Strict UTF-16: an unpaired surrogate gives nothing.
std::optional<std::string> utf8_from_utf16(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, SetupFailure> installed_display_version(
    std::string_view registration) {
  const auto registration_units = utf16_from_utf8(registration);
  if (!registration_units) return std::unexpected(SetupFailure::Conflict);
  const std::u16string subkey =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + *registration_units;

  // 64 UTF-16 units with the terminator: the longest version read is 63 units.
  std::array<std::byte, 128> buffer{};
  std::uint32_t size = buffer.size();
  const auto read = platform::get_registry_value(
      platform::RegistryRoot::current_user, subkey, u"DisplayVersion",
      platform::registry_flag::rt_reg_sz | platform::registry_flag::subkey_wow6464key, nullptr,
      buffer.data(), &size);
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
  auto version = utf8_from_utf16(text);
  if (!version) return std::unexpected(SetupFailure::Conflict);
  return std::optional<std::string>(std::move(*version));
}

}  // namespace release_setup
