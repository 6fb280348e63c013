#pragma once
// The embedded product profile: where the release manifest lies, which package variant to
// pick, the uninstall registration, the setup program's arguments and the receipt name.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "release-versions/surface.hpp"
#include "utils/json_reader.hpp"

namespace release_setup {

struct Profile {
  std::string manifest;
  release_versions::Surface surface = release_versions::Surface::Terminal;
  std::string registration;
  std::vector<std::string> arguments;
  std::string receipt;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The profile text compiled into the program.
extern const std::string_view PRODUCT_PROFILE_JSON;

// An object with the five fields (other keys skipped), or an array of the five in order.
// The error is for diagnostics only.
std::expected<Profile, utils::JsonReadError> parse_profile(std::string_view text);

}  // namespace release_setup
