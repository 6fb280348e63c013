#include "utils/ascii.hpp"

#include <gtest/gtest.h>

namespace {

// The letters' neighbours in the code table and bytes of UTF-8 stay as they are.
TEST(Ascii, LowersOnlyTheLettersAToZ) {
  struct Case {
    std::string text, lowered;
  };
  const Case cases[] = {{"", ""},
                        {"Content-Type", "content-type"},
                        {"@AZ[`az{", "@az[`az{"},
                        {"\xC3\x84X", "\xC3\x84x"},
                        {std::string("A\0B", 3), std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::ascii_lower(c.text), c.lowered);
  }
}

TEST(Ascii, ComparesIgnoringTheCaseOfAToZOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {{"GZip", "gzip", true},         {"", "", true},    {"gzip", "gzi", false},
                        {"gzi", "gzip", false},         {"@", "`", false}, {"[", "{", false},
                        {"\xC3\x84", "\xC3\xA4", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(utils::ascii_iequals(c.a, c.b), c.equal);
  }
}

// Only spaces and tabs are blanks here; what lies between them stays as it was.
TEST(Ascii, TrimsSpacesAndTabsAtBothEnds) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {{"", ""},
                        {" \t \t", ""},
                        {"\tgzip \t", "gzip"},
                        {"a \t b", "a \t b"},
                        {"\r\nx\n", "\r\nx\n"},
                        {"\xC2\xA0x", "\xC2\xA0x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(utils::trim_blanks(c.text), c.trimmed);
  }
}

}  // namespace
