#include "release-setup/dialog/dialog_script.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Nothing when the bytes are not well-formed UTF-16LE.
std::optional<std::string> utf16le_to_utf8(const std::string& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  auto unit = [&bytes](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, cp);
  }
  return out;
}

TEST(DialogScript, TheEmbeddedLineDecodesToTheSourceText) {
  EXPECT_EQ(release_setup::DIALOG_SCRIPT.find_first_of("\r\n"), std::string_view::npos);
  const auto utf16 = utils::base64_decode(release_setup::DIALOG_SCRIPT);
  ASSERT_TRUE(utf16) << "not canonical padded standard base64";
  const auto text = utf16le_to_utf8(*utf16);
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
  EXPECT_EQ(release_setup::DIALOG_COMMAND,
            "& ([ScriptBlock]::Create([Text.Encoding]::Unicode.GetString([Convert]::"
            "FromBase64String([Console]::ReadLine())))) | Out-Null");
  EXPECT_EQ(release_setup::DIALOG_COMMAND.size(), 124u);
}

}  // namespace
