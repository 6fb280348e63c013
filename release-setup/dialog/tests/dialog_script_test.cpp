#include "release-setup/dialog/dialog_script.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "test-support/test_dialog.hpp"
#include "utils/base64.hpp"

namespace {

// The source as the later script issue fills it; read at test time, beside these tests.
std::string script_source() {
  const auto path =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "resources/setup_dialog.ps1";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DialogScript, TheEmbeddedLineDecodesToTheSourceText) {
  EXPECT_EQ(release_setup::dialog::DIALOG_SCRIPT.find_first_of("\r\n"), std::string_view::npos);
  const auto utf16 = utils::base64_decode(release_setup::dialog::DIALOG_SCRIPT);
  ASSERT_TRUE(utf16) << "not canonical padded standard base64";
  const auto text = test_support::utf16le_to_utf8(*utf16);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, script_source());
}

TEST(DialogScript, TheSourceHasNoByteOrderMarkAndLfLineEnds) {
  const std::string source = script_source();
  ASSERT_FALSE(source.empty());
  EXPECT_FALSE(source.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(source.find('\r'), std::string::npos);
}

TEST(DialogScript, TheCommandReadsDecodesAndRunsOneLine) {
  EXPECT_EQ(release_setup::dialog::DIALOG_COMMAND,
            "& ([ScriptBlock]::Create([Text.Encoding]::Unicode.GetString([Convert]::"
            "FromBase64String([Console]::ReadLine())))) | Out-Null");
  EXPECT_EQ(release_setup::dialog::DIALOG_COMMAND.size(), 124u);
}

}  // namespace
