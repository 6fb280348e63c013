#include "release-versions/install_flavours.hpp"

#include <cstddef>

#include "release-versions/release_version.hpp"
#include "utils/json_reader.hpp"

namespace release_versions {

namespace {

std::optional<Surface> flavour_named(std::string_view key) {
  if (key == "terminal") return Surface::Terminal;
  if (key == "desktop") return Surface::Desktop;
  return std::nullopt;
}

// Gives false for a repeated "setupName"; a value of another shape leaves the name absent.
bool read_flavour(utils::JsonCursor& cursor, std::optional<std::string>& setup_name) {
  if (!cursor.enter_object()) {
    cursor.skip_value();
    return true;
  }
  bool seen = false;
  while (const auto key = cursor.next_key()) {
    if (*key != "setupName") {
      cursor.skip_value();
      continue;
    }
    if (seen) return false;
    seen = true;
    setup_name = cursor.read_string();
    if (!setup_name) cursor.skip_value();
  }
  return true;
}

}  // namespace

std::optional<InstallFlavours> build_install_flavours(std::string_view text) {
  const auto document = utils::parse_json(text);
  if (!document) return std::nullopt;
  utils::JsonCursor cursor(*document);
  if (!cursor.enter_object()) return std::nullopt;
  InstallFlavours table;
  std::array<bool, 2> seen{};
  while (const auto key = cursor.next_key()) {
    const auto flavour = flavour_named(*key);
    if (!flavour) {
      cursor.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(*flavour);
    if (seen[index]) return std::nullopt;
    seen[index] = true;
    if (!read_flavour(cursor, table.setup_names[index])) return std::nullopt;
  }
  return table;
}

std::optional<std::string> setup_artifact_path(const std::optional<InstallFlavours>& table,
                                               Surface flavour, std::string_view version) {
  if (!parse_release_version(version)) return std::nullopt;
  if (!table) return std::nullopt;
  const auto index = static_cast<std::size_t>(flavour);
  if (index >= table->setup_names.size()) return std::nullopt;
  const auto& setup_name = table->setup_names[index];
  if (!setup_name) return std::nullopt;

  std::string path = "/kiv-code/";
  path.append(version);
  path += "/win32-x64/";
  path += *setup_name;
  path += '-';
  path.append(version);
  path += ".exe";
  return path;
}

std::optional<std::string> setup_artifact_path(Surface flavour, std::string_view version) {
  // Built once, on first use; a static local makes concurrent first calls wait for it.
  static const std::optional<InstallFlavours> INSTALL_FLAVOURS =
      build_install_flavours(INSTALL_FLAVOURS_JSON);
  return setup_artifact_path(INSTALL_FLAVOURS, flavour, version);
}

}  // namespace release_versions
