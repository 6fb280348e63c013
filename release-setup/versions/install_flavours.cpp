#include "release-setup/versions/install_flavours.hpp"

#include "release-setup/versions/release_version.hpp"

namespace release_setup {

std::optional<nlohmann::json> build_install_flavours(std::string_view text) {
  // Without exceptions: a parse error gives a discarded value.
  nlohmann::json table = nlohmann::json::parse(text, nullptr, false);
  if (table.is_discarded()) return std::nullopt;
  return table;
}

std::optional<std::string> setup_artifact_path(const std::optional<nlohmann::json>& table,
                                               std::uint8_t flavour, std::string_view version) {
  if (!parse_release_version(version)) return std::nullopt;
  if (!table || !table->is_object()) return std::nullopt;
  const char* key = flavour == flavour_terminal  ? "terminal"
                    : flavour == flavour_desktop ? "desktop"
                                                 : nullptr;
  if (key == nullptr) return std::nullopt;
  const auto entry = table->find(key);
  if (entry == table->end() || !entry->is_object()) return std::nullopt;
  const auto setup_name = entry->find("setupName");
  if (setup_name == entry->end() || !setup_name->is_string()) return std::nullopt;

  std::string path = "/kiv-code/";
  path.append(version);
  path += "/win32-x64/";
  path += setup_name->get_ref<const std::string&>();
  path += '-';
  path.append(version);
  path += ".exe";
  return path;
}

std::optional<std::string> setup_artifact_path(std::uint8_t flavour, std::string_view version) {
  // Built once, on first use; a static local makes concurrent first calls wait for it.
  static const std::optional<nlohmann::json> INSTALL_FLAVOURS =
      build_install_flavours(INSTALL_FLAVOURS_JSON);
  return setup_artifact_path(INSTALL_FLAVOURS, flavour, version);
}

}  // namespace release_setup
