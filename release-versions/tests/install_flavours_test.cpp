#include "release-versions/install_flavours.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace release_versions {
namespace {

using namespace std::string_literals;

InstallFlavours flavours(std::optional<std::string> terminal, std::optional<std::string> desktop) {
  InstallFlavours table;
  table.setup_names = {std::move(terminal), std::move(desktop)};
  return table;
}

TEST(InstallFlavoursTest, ArtifactPathNamesTheFlavoursSetupProgram) {
  EXPECT_EQ(setup_artifact_path(Surface::Desktop, "1.2.3"),
            "/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe");
  EXPECT_EQ(setup_artifact_path(Surface::Terminal, "10.0.99999"),
            "/kiv-code/10.0.99999/win32-x64/KivCode-Setup-10.0.99999.exe");
}

TEST(InstallFlavoursTest, NoPathForABadVersionOrAnUnknownFlavour) {
  for (Surface flavour : {Surface::Terminal, Surface::Desktop}) {
    EXPECT_EQ(setup_artifact_path(flavour, "1.2"), std::nullopt);
    EXPECT_EQ(setup_artifact_path(flavour, "1.2.3/../x"), std::nullopt);
  }
  EXPECT_EQ(setup_artifact_path(static_cast<Surface>(2), "1.2.3"), std::nullopt);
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
  // The members the program does not read travel all the same: compare them all.
  EXPECT_EQ(nlohmann::json::parse(INSTALL_FLAVOURS_JSON), nlohmann::json::parse(R"table({
    "terminal": {"id": "Varnu.KivCode", "displayName": "Kiv Code (Terminal)",
                 "previousShortcuts": ["Kiv Code"], "setupName": "KivCode-Setup",
                 "installer": "ulvan-cli/scripts/install.ps1", "archiveParameter": "Source"},
    "desktop": {"id": "Varnu.KivCode.Desktop", "displayName": "Kiv Code (Desktop)",
                "previousShortcuts": [], "setupName": "KivCode-Desktop-Setup",
                "installer": "wrappers/desktop/install.ps1", "archiveParameter": "Archive"}})table"));
  EXPECT_EQ(build_install_flavours(INSTALL_FLAVOURS_JSON),
            flavours("KivCode-Setup", "KivCode-Desktop-Setup"));
}

TEST(InstallFlavoursTest, TableIsReadStrictly) {
  const std::string valid = R"({"terminal":{"setupName":"T"},"desktop":{"setupName":"D"}})";
  struct Case {
    const char* label;
    std::string text;
    std::optional<InstallFlavours> expected;
  };
  const InstallFlavours both = flavours("T", "D");
  const Case cases[] = {
      {"valid", valid, both},
      {"white space after the value", valid + " \t\r\n", both},
      {"other members and entries skipped",
       R"({"x":[{"y":1}],"terminal":{"id":[],"setupName":"T","setupNames":1},)"
       R"("desktop":{"setupName":"D"}})",
       both},
      {"setupName not a string leaves that flavour out",
       R"({"terminal":{"setupName":1},"desktop":{"setupName":"D"}})", flavours(std::nullopt, "D")},
      {"an entry not an object leaves that flavour out",
       R"({"terminal":"T","desktop":{"setupName":"D"}})", flavours(std::nullopt, "D")},
      {"flavours missing", R"({"other":{"setupName":"X"}})", flavours(std::nullopt, std::nullopt)},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, std::nullopt},
      {"trailing NUL", valid + "\0"s, std::nullopt},
      {"trailing text", valid + " x", std::nullopt},
      {"not JSON", R"({"terminal": )", std::nullopt},
      {"not an object", R"(["terminal"])", std::nullopt},
      {"flavour repeated", valid.substr(0, valid.size() - 1) + R"(,"desktop":{"setupName":"E"}})",
       std::nullopt},
      {"setupName repeated", R"({"terminal":{"setupName":"T","setupName":"T"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto table = build_install_flavours(c.text);
    EXPECT_EQ(table, c.expected);
    const auto path = setup_artifact_path(table, Surface::Desktop, "0.0.1");
    if (c.expected && c.expected->setup_names[1]) {
      EXPECT_EQ(path, "/kiv-code/0.0.1/win32-x64/" + *c.expected->setup_names[1] + "-0.0.1.exe");
    } else {
      EXPECT_EQ(path, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace release_versions
