#include "utils/utf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf8, WellFormedTextConvertsToUtf16AndBack) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ASCII", "1.4.0", u"1.4.0"},
      {"NUL is a character", "a\0b"s, u"a\0b"s},
      {"U+007F", "\x7F", u"\x7F"},
      {"U+0080", "\xC2\x80", u"\x0080"},
      {"U+07FF", "\xDF\xBF", u"\x07FF"},
      {"U+0800", "\xE0\xA0\x80", u"\x0800"},
      {"U+D7FF", "\xED\x9F\xBF", u"\xD7FF"},
      {"U+E000", "\xEE\x80\x80", u"\xE000"},
      {"U+FFFF", "\xEF\xBF\xBF", u"\xFFFF"},
      {"U+10000", "\xF0\x90\x80\x80", u"\U00010000"},
      {"U+1F600", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"mixed", "1.4.0-\xC3\xA9\xF0\x9F\x98\x80", u"1.4.0-\u00E9\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(utils::is_utf8(c.utf8));
    EXPECT_EQ(utils::utf16_from_utf8(c.utf8), c.utf16);
    EXPECT_EQ(utils::utf8_from_utf16(c.utf16), c.utf8);
  }
}

TEST(Utf8, MalformedTextIsRefused) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"lone continuation byte", "\x80"},
      {"last continuation byte", "a\xBF"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong U+007F", "\xC1\xBF"},
      {"overlong U+07FF", "\xE0\x9F\xBF"},
      {"overlong U+FFFF", "\xF0\x8F\xBF\xBF"},
      {"first lead surrogate", "\xED\xA0\x80"},
      {"last trail surrogate", "\xED\xBF\xBF"},
      {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80"},
      {"U+110000", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte F8", "\xF8\x88\x80\x80\x80"},
      {"byte FE", "\xFE"},
      {"byte FF", "2.0.\xFF"},
      {"two-byte sequence cut", "\xC3"},
      {"three-byte sequence cut", "\xE2\x82"},
      {"four-byte sequence cut", "\xF0\x9F\x98"},
      {"ASCII instead of the second byte", "\xC3\x28"},
      {"ASCII instead of the third byte", "\xE2\x82\x28"},
      {"ASCII instead of the fourth byte", "\xF0\x9F\x98\x28"},
      {"lead byte instead of a continuation", "\xE2\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(utils::is_utf8(c.text));
    EXPECT_EQ(utils::utf16_from_utf8(c.text), std::nullopt);
    EXPECT_FALSE(utils::is_utf8("ok " + c.text + " ok")) << "in the middle of a text";
  }
}

TEST(Utf16, UnpairedSurrogatesGiveNothing) {
  struct Case {
    const char* what;
    std::u16string units;
  };
  const Case cases[] = {
      {"lone lead", u"\xD800"s},
      {"lone trail", u"\xDC00"s},
      {"lead at the end", u"1.4\xDBFF"s},
      {"lead before ASCII", u"\xD83D\x0061"s},
      {"two leads", u"\xD800\xD800"s},
      {"trail before lead", u"\xDC00\xD800"s},
      {"trail after a pair", u"\xD83D\xDE00\xDE00"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utils::utf8_from_utf16(c.units), std::nullopt);
  }
}

TEST(Utf8, SequenceLengthAtAPosition) {
  struct Case {
    std::string text;
    std::size_t at;
    std::size_t length;
  };
  const std::string grin = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"a", 0, 1},    {"\xC3\xA9", 0, 2},     {"x\xE2\x82\xAC", 1, 3}, {grin, 0, 4},
      {grin, 1, 0},  // inside a sequence
      {"\xC3", 0, 0}, {"\xED\xA0\x80", 0, 0}, {"\xC3\xA9x", 2, 1},     {"abc", 3, 0},  // at the end
      {"abc", 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::utf8_sequence_length(c.text, c.at), c.length)
        << testing::PrintToString(c.text) << " at " << c.at;
  }
}

TEST(Utf8, AppendWritesTheShortestForm) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  const Case cases[] = {
      {0x0, "\0"s},
      {0x24, "$"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    utils::append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.code_point);
    EXPECT_EQ(utils::utf8_sequence_length(out, 1), c.bytes.size());
  }
}

}  // namespace
