#include "release-setup/versions/install_flavours.hpp"

#include <gtest/gtest.h>

#include <string>

namespace release_setup {
namespace {

TEST(InstallFlavoursTest, ArtifactPathNamesTheFlavoursSetupProgram) {
  EXPECT_EQ(setup_artifact_path(flavour_desktop, "1.2.3"),
            "/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe");
  EXPECT_EQ(setup_artifact_path(flavour_terminal, "10.0.99999"),
            "/kiv-code/10.0.99999/win32-x64/KivCode-Setup-10.0.99999.exe");
}

TEST(InstallFlavoursTest, NoPathForABadVersionOrAnUnknownFlavour) {
  for (std::uint8_t flavour : {flavour_terminal, flavour_desktop}) {
    EXPECT_EQ(setup_artifact_path(flavour, "1.2"), std::nullopt);
    EXPECT_EQ(setup_artifact_path(flavour, "1.2.3/../x"), std::nullopt);
  }
  EXPECT_EQ(setup_artifact_path(2, "1.2.3"), std::nullopt);
}

TEST(InstallFlavoursTest, EmbeddedTableKeepsItsShapeAndMemberOrder) {
  EXPECT_EQ(INSTALL_FLAVOURS_JSON.size(), 499u);
  EXPECT_TRUE(INSTALL_FLAVOURS_JSON.ends_with("}\n"));
  // Each key found after the one before it: the entries and their members in their order.
  std::size_t at = 0;
  for (const char* entry : {"terminal", "desktop"}) {
    for (const char* key : {entry, "id", "displayName", "previousShortcuts", "setupName",
                            "installer", "archiveParameter"}) {
      at = INSTALL_FLAVOURS_JSON.find("\"" + std::string(key) + "\":", at);
      ASSERT_NE(at, std::string_view::npos) << entry << " " << key;
    }
  }
  const auto table = build_install_flavours(INSTALL_FLAVOURS_JSON);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, nlohmann::json::parse(R"table({
    "terminal": {"id": "Varnu.KivCode", "displayName": "Kiv Code (Terminal)",
                 "previousShortcuts": ["Kiv Code"], "setupName": "KivCode-Setup",
                 "installer": "ulvan-cli/scripts/install.ps1", "archiveParameter": "Source"},
    "desktop": {"id": "Varnu.KivCode.Desktop", "displayName": "Kiv Code (Desktop)",
                "previousShortcuts": [], "setupName": "KivCode-Desktop-Setup",
                "installer": "wrappers/desktop/install.ps1", "archiveParameter": "Archive"}})table"));
}

TEST(InstallFlavoursTest, BrokenTableGivesNoPathForAnyVersion) {
  struct Case {
    const char* label;
    const char* text;
  };
  const Case cases[] = {
      {"not JSON", "{\"terminal\": "},
      {"trailing text", "{} x"},
      {"setupName not a string", R"({"terminal":{"setupName":1},"desktop":{"setupName":null}})"},
      {"flavours missing", R"({"other":{"setupName":"X"}})"},
      {"not an object", R"(["terminal"])"},
  };
  for (const Case& c : cases) {
    const auto table = build_install_flavours(c.text);
    for (std::uint8_t flavour : {flavour_terminal, flavour_desktop}) {
      EXPECT_EQ(setup_artifact_path(table, flavour, "1.2.3"), std::nullopt) << c.label;
    }
  }
  EXPECT_EQ(setup_artifact_path(build_install_flavours(R"({"desktop":{"setupName":"D"}} )"),
                                flavour_desktop, "0.0.1"),
            "/kiv-code/0.0.1/win32-x64/D-0.0.1.exe")
      << "white space after the value is fine";
}

}  // namespace
}  // namespace release_setup
