#pragma once
// The install-flavour table embedded in the program, and the download path of a flavour's
// setup program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace release_setup {

// The embedded table text (resources/install_flavours.json).
extern const std::string_view INSTALL_FLAVOURS_JSON;

// Flavour selectors, numbered as the profile's surface.
inline constexpr std::uint8_t flavour_terminal = 0;
inline constexpr std::uint8_t flavour_desktop = 1;

// "/kiv-code/<version>/win32-x64/<setupName>-<version>.exe" for a release version, from the
// process-wide table built on first use; nothing when the version does not parse, the
// selector names no flavour or the table has no string "setupName" for it.
std::optional<std::string> setup_artifact_path(std::uint8_t flavour, std::string_view version);

// The same from a given table, and the table as built from a text (absent when the text is
// not one JSON value), for callers that hold their own.
std::optional<nlohmann::json> build_install_flavours(std::string_view text);
std::optional<std::string> setup_artifact_path(const std::optional<nlohmann::json>& table,
                                               std::uint8_t flavour, std::string_view version);

}  // namespace release_setup
