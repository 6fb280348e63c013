#pragma once
// The install-flavour table embedded in the program, and the download path of a flavour's
// setup program.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "release-versions/surface.hpp"

namespace release_versions {

// The embedded table text (resources/install_flavours.json).
extern const std::string_view INSTALL_FLAVOURS_JSON;

// What the program reads of the table: each flavour's "setupName", absent when the flavour
// is missing, is not an object or has no string there. The other members travel unread.
struct InstallFlavours {
  std::array<std::optional<std::string>, 2> setup_names;  // by `Surface`
  friend bool operator==(const InstallFlavours&, const InstallFlavours&) = default;
};

// The table read strictly from a text: one JSON object and nothing but white space after it,
// without a byte-order mark, "terminal", "desktop" and "setupName" each at most once; absent
// otherwise.
std::optional<InstallFlavours> build_install_flavours(std::string_view text);

// "/kiv-code/<version>/win32-x64/<setupName>-<version>.exe" for a release version, from the
// process-wide table built on first use; nothing when the version does not parse or the
// table has no setup name for the flavour.
std::optional<std::string> setup_artifact_path(Surface flavour, std::string_view version);

// The same from a given table, for callers that hold their own.
std::optional<std::string> setup_artifact_path(const std::optional<InstallFlavours>& table,
                                               Surface flavour, std::string_view version);

}  // namespace release_versions
