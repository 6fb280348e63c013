#include "release-versions/release_version.hpp"

namespace release_versions {
namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.empty() || part.size() > 5) return std::nullopt;
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : part) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  return value;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  for (std::size_t index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.');
    const bool last = index == 2;
    // The third part must run to the end; the first two must end at a dot.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = parse_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[index] = *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

}  // namespace release_versions
