#pragma once
// The package variants of the product: the profile's surface and the install flavour's
// selector.

#include <cstdint>

namespace release_versions {

// The profile names only terminal and desktop, the two install flavours; the two others pick
// the desktop entry's Windows updater packages in the release manifest.
enum class Surface : std::uint8_t { Terminal = 0, Desktop = 1, DesktopNsis = 2, DesktopMsi = 3 };

}  // namespace release_versions
