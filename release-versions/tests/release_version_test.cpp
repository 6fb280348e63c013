#include "release-versions/release_version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace release_versions {
namespace {

TEST(ReleaseVersionTest, GrammarAcceptsExactlyThreePlainNumbers) {
  struct Case {
    std::string text;
    std::optional<ReleaseVersion> expected;
  };
  const Case cases[] = {
      {"0.0.0", ReleaseVersion{0, 0, 0}},
      {"1.2.3", ReleaseVersion{1, 2, 3}},
      {"10.20.30", ReleaseVersion{10, 20, 30}},
      {"99999.99999.99999", ReleaseVersion{99999, 99999, 99999}},
      {"100000.0.0", std::nullopt},
      {"1.2.123456", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2.03", std::nullopt},
      {"1.2.00", std::nullopt},
      {"1.2", std::nullopt},
      {"1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"..", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.3\n", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {std::string("1.2.3\0", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_release_version(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(ReleaseVersionTest, OrderComparesPartsAsNumbersMajorFirst) {
  auto v = [](const char* text) { return *parse_release_version(text); };
  EXPECT_GT(v("1.10.0"), v("1.9.99999"));
  EXPECT_GT(v("2.0.0"), v("1.99999.99999"));
  EXPECT_GT(v("1.2.10"), v("1.2.9"));
  EXPECT_LT(v("1.3.9"), v("1.4.0"));
  EXPECT_EQ(v("1.2.3"), v("1.2.3"));
}

}  // namespace
}  // namespace release_versions
