#pragma once
// Release versions: three numbers of at most five digits, "1.2.3".

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace release_versions {

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // Part by part, major first.
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// Exactly three dot-separated parts, each "0" or 1 to 5 digits without a leading zero;
// anything else (signs, blanks, suffixes) gives nothing.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

}  // namespace release_versions
