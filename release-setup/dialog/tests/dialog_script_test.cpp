#include "release-setup/dialog/dialog_script.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release-setup/profile.hpp"
#include "release-setup/setup_codes.hpp"
#include "test-support/test_dialog.hpp"
#include "utils/base64.hpp"

namespace {

constexpr std::string_view config_marker = "__KIV_DIALOG_CONFIG__";

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string resource(std::string_view name) {
  return read(std::filesystem::path(__FILE__).parent_path().parent_path() / "resources" / name);
}

// The script as the build joined it from its files, before the configuration is written in.
std::string script_source() {
  return read(KIV_DIALOG_SCRIPT_SOURCE);
}

std::string embedded_script() {
  const auto utf16 = utils::base64_decode(release_setup::dialog::DIALOG_SCRIPT);
  if (!utf16) return {};
  return test_support::utf16le_to_utf8(*utf16).value_or("");
}

// The lines of the script between the line that opens `head` and the next line "}".
std::string block(const std::string& script, const std::string& head) {
  const auto start = script.find("\n" + head);
  if (start == std::string::npos) return {};
  const auto end = script.find("\n}\n", start);
  return script.substr(start, end - start);
}

TEST(DialogScript, TheEmbeddedLineIsOneLineOfStandardBase64) {
  EXPECT_EQ(release_setup::dialog::DIALOG_SCRIPT.find_first_of("\r\n"), std::string_view::npos);
  EXPECT_TRUE(utils::base64_decode(release_setup::dialog::DIALOG_SCRIPT))
      << "not canonical padded standard base64";
  EXPECT_FALSE(embedded_script().empty()) << "not UTF-16LE";
}

TEST(DialogScript, TheSourceHasNoByteOrderMarkAndLfLineEnds) {
  const std::string source = script_source();
  ASSERT_FALSE(source.empty());
  EXPECT_FALSE(source.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(source.find('\r'), std::string::npos);
}

// The embedded script is the source with its one configuration marker replaced by the display
// configuration: the program's own profile, an empty version and the consent texts.
TEST(DialogScript, TheEmbeddedScriptCarriesTheProgramsProfile) {
  const std::string source = script_source();
  const std::string embedded = embedded_script();
  const auto at = source.find(config_marker);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(source.find(config_marker, at + 1), std::string::npos);
  const auto tail = source.size() - at - config_marker.size();
  ASSERT_GT(embedded.size(), at + tail);
  EXPECT_EQ(embedded.substr(0, at), source.substr(0, at));
  EXPECT_EQ(embedded.substr(embedded.size() - tail), source.substr(at + config_marker.size()));

  const auto config_text = utils::base64_decode(embedded.substr(at, embedded.size() - tail - at));
  ASSERT_TRUE(config_text);
  auto config = nlohmann::ordered_json::parse(*config_text);
  const auto profile = nlohmann::ordered_json::parse(release_setup::PRODUCT_PROFILE_JSON);
  ASSERT_TRUE(profile.is_object());

  EXPECT_EQ(config["version"], "");
  EXPECT_EQ(config["documents"],
            (nlohmann::ordered_json{
                {"labels", nlohmann::ordered_json::parse(resource("consent_labels.json"))}}));
  config.erase("version");
  config.erase("documents");
  EXPECT_EQ(config.dump(), profile.dump()) << "members and their order";
  EXPECT_EQ(config["surface"], "desktop");
  EXPECT_EQ(config["shortcut"], "Kiv Code (Desktop)");
}

// The C# check compiles the support classes' own file; the script must compile the same text.
TEST(DialogScript, ItsSupportClassesAreTheirFileWordForWord) {
  const std::string classes = resource("setup_dialog/support_classes.cs");
  ASSERT_FALSE(classes.empty());
  EXPECT_NE(script_source().find("\n$supportSource = @'\n" + classes + "'@\n"), std::string::npos);
}

TEST(DialogScript, TheCommandReadsDecodesAndRunsOneLine) {
  EXPECT_EQ(release_setup::dialog::DIALOG_COMMAND,
            "& ([ScriptBlock]::Create([Text.Encoding]::Unicode.GetString([Convert]::"
            "FromBase64String([Console]::ReadLine())))) | Out-Null");
  EXPECT_EQ(release_setup::dialog::DIALOG_COMMAND.size(), 124u);
}

// Every number the program can send as "exit" has the same name in the dialog, and the
// dialog names no number the program does not know.
TEST(DialogScript, ItsSetupCodeTableIsTheProgramsTable) {
  const std::string reasons = block(script_source(), "function Get-SetupReasons");
  ASSERT_FALSE(reasons.empty());
  std::map<int, std::string> script_table;
  const std::regex entry(R"(\n\s*(\d+) = '([a-z_]+)')");
  for (auto it = std::sregex_iterator(reasons.begin(), reasons.end(), entry);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(script_table.emplace(std::stoi((*it)[1]), (*it)[2]).second) << (*it)[1];
  }

  using release_setup::SetupFailure;
  const auto other = release_setup::reason_name(SetupFailure::Other);
  std::map<int, std::string> program_table;
  for (int number = 1; number < 256; ++number) {
    const auto name = release_setup::reason_name(static_cast<SetupFailure>(number));
    // A number outside the enumeration has no name (or falls back to the first one).
    if (number == release_setup::code_of(SetupFailure::Other) || (!name.empty() && name != other)) {
      program_table.emplace(number, std::string(name));
    }
  }
  ASSERT_EQ(program_table.size(), 18u);
  EXPECT_EQ(script_table, program_table);

  // The finer codes count as names of that table.
  const std::string finer = block(script_source(), "function Get-SetupCodeName");
  const std::regex mapping(R"('([a-z_]+)' \{ return '([a-z_]+)' \})");
  int mappings = 0;
  for (auto it = std::sregex_iterator(finer.begin(), finer.end(), mapping);
       it != std::sregex_iterator(); ++it, ++mappings) {
    bool known = false;
    for (const auto& [number, name] : program_table) known = known || name == (*it)[2];
    EXPECT_TRUE(known) << (*it)[1] << " counts as " << (*it)[2];
  }
  EXPECT_EQ(mappings, 8);
}

TEST(DialogScript, ItsOwnExitCodesAreTheProgramsCodes) {
  const std::regex exits(R"(\$DialogExit = @\{ Cancelled = (\d+); NoResult = (\d+) \})");
  std::smatch match;
  const std::string source = script_source();
  ASSERT_TRUE(std::regex_search(source, match, exits));
  EXPECT_EQ(std::stoi(match[1]), release_setup::cancelled_code);
  EXPECT_EQ(std::stoi(match[2]), release_setup::code_of(release_setup::SetupFailure::Other));
}

}  // namespace
