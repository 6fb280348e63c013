#pragma once
// The package variants of the product: the profile's surface and the install flavour's
// selector.

#include <cstdint>

namespace release_setup::versions {

enum class Surface : std::uint8_t { Terminal = 0, Desktop = 1 };

}  // namespace release_setup::versions
