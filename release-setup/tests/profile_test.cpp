/*
 * Pins down parse_profile from both sides: texts that must yield one fixed Profile, and texts that
 * must fail with one exact JsonReadError. Many inputs come from profile_with, which builds a valid
 * object around one varied piece, so that a single deviation decides the result. The two
 * table-driven tests run their cases through a loop that names the case in a failure message.
 */
#include "release-setup/profile.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using release_setup::parse_profile;
using release_setup::Profile;
using release_versions::Surface;
using utils::JsonReadError;

// The expected value for the embedded text, profile_with and shipped_array alike; a change to a
// field here has to be made in those texts too.
const Profile shipped{
    .manifest = "https://download.varnu.example/kiv-code/latest.json",
    .surface = Surface::Desktop,
    .registration = "Varnu.KivCode.Desktop",
    .arguments = {"--quiet", "--accept-install-terms", "--online"},
    .receipt = "install-consent",
};

TEST(Profile, TheEmbeddedTextReadsAsTheShippedProfile) {
  // Comparing parsed values alone would miss a changed shortcut or download_url, because Profile
  // has no field for them. The text comparison below catches those, as well as changes in spacing
  // or order.
  EXPECT_EQ(parse_profile(release_setup::PRODUCT_PROFILE_JSON), shipped);
  // One line, a blank after every colon and comma, the eight members in their order.
  EXPECT_EQ(
      release_setup::PRODUCT_PROFILE_JSON,
      R"x({"product": "Kiv Code", "manifest": "https://download.varnu.example/kiv-code/)x"
      R"x(latest.json", "download_url": "https://www.varnu.example/ko/download", )x"
      R"x("arguments": ["--quiet", "--accept-install-terms", "--online"], "receipt": )x"
      R"x("install-consent", "surface": "desktop", "registration": "Varnu.KivCode.Desktop", )x"
      R"x("shortcut": "Kiv Code (Desktop)"})x");
}

// The five fields of the shipped profile, with `surface` written as given.
std::string profile_with(const std::string& extra, const std::string& surface = "\"desktop\"") {
  // Both parameters are pasted in as raw JSON. A non-empty extra needs its own trailing comma, as
  // in "x": 1, and a surface given as a string needs its quotes.
  return R"({"manifest": "https://download.varnu.example/kiv-code/latest.json", )" + extra +
         R"("surface": )" + surface +
         R"(, "registration": "Varnu.KivCode.Desktop", )"
         R"("arguments": ["--quiet", "--accept-install-terms", "--online"], )"
         R"("receipt": "install-consent"})";
}

// Without keys, position alone assigns the fields: manifest, surface, registration, arguments,
// receipt.
const std::string shipped_array =
    R"(["https://download.varnu.example/kiv-code/latest.json", "desktop", )"
    R"("Varnu.KivCode.Desktop", ["--quiet", "--accept-install-terms", "--online"], )"
    R"("install-consent"])";

TEST(Profile, ReadsTheFiveFieldsAndSkipsAnyOtherMember) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"nested skipped value",
       profile_with(R"("extra": [{"a": [{"b": {"c": [1, -2, 3.5e10, null]}}]}, "x"], )")},
      {"skipped values of every kind",
       profile_with(R"("n": null, "t": true, "f": 1e-5, "s": "", )")},
      {"skipped values beyond a double or without text",
       profile_with(R"("big": [1e400, -1E+999, {"\ud800": "\udc00"}], )")},
      {"a repeated unknown key is skipped each time", profile_with(R"("x": 1, "x": 2, )")},
      {"wrong-case key names no field", profile_with(R"("Receipt": 5, )")},
      {"trailing line end and blanks", profile_with("") + "\r\n \t"},
      {"object form of the surface", profile_with("", R"({"desktop": null})")},
      {"array form", shipped_array},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_profile(c.text), shipped);
  }
  const auto escaped = parse_profile(R"({"m\u0061nifest": "u", "surface": "terminal", )"
                                     R"("registration": "", "arguments": [], "receipt": ""})");
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(escaped, (Profile{.manifest = "u",
                              .surface = Surface::Terminal,
                              .registration = "",
                              .arguments = {},
                              .receipt = ""}));
}

TEST(Profile, RefusesWhatTheReadingRulesRefuse) {
  struct Case {
    const char* name;
    std::string text;
    JsonReadError error;
  };
  // The surface object needs exactly one member with a null value, so {"desktop": 0} is a type
  // error while {"server": null} has the right shape and an unknown name. In the wrongly ordered
  // array, "m" lands in the surface position, hence UnknownVariant.
  const Case cases[] = {
      {"capitalised surface word", profile_with("", "\"Desktop\""), JsonReadError::UnknownVariant},
      {"key \"Surface\" leaves surface missing",
       R"({"manifest": "m", "Surface": "desktop", "registration": "r", "arguments": [], )"
       R"("receipt": "c"})",
       JsonReadError::MissingField},
      {"receipt twice with equal values", profile_with(R"("receipt": "install-consent", )"),
       JsonReadError::RepeatedField},
      {"second object", profile_with("") + " {}", JsonReadError::Malformed},
      {"stray comma", profile_with("") + ",", JsonReadError::Malformed},
      {"number among the arguments",
       R"({"manifest": "m", "surface": "desktop", "registration": "r", "arguments": ["a", 1], )"
       R"("receipt": "c"})",
       JsonReadError::UnexpectedType},
      {"null arguments",
       R"({"manifest": "m", "surface": "desktop", "registration": "r", "arguments": null, )"
       R"("receipt": "c"})",
       JsonReadError::UnexpectedType},
      {"number as manifest",
       R"({"manifest": 1, "surface": "desktop", "registration": "r", "arguments": [], )"
       R"("receipt": "c"})",
       JsonReadError::UnexpectedType},
      {"null registration",
       R"({"manifest": "m", "surface": "desktop", "registration": null, "arguments": [], )"
       R"("receipt": "c"})",
       JsonReadError::UnexpectedType},
      {"surface object with a value", profile_with("", R"({"desktop": 0})"),
       JsonReadError::UnexpectedType},
      {"surface object with two members",
       profile_with("", R"({"desktop": null, "terminal": null})"), JsonReadError::UnexpectedType},
      {"empty surface object", profile_with("", "{}"), JsonReadError::UnexpectedType},
      {"surface object naming no variant", profile_with("", R"({"server": null})"),
       JsonReadError::UnknownVariant},
      {"four-element array", R"(["m", "desktop", "r", []])", JsonReadError::WrongLength},
      {"six-element array", R"(["m", "desktop", "r", [], "c", "x"])", JsonReadError::WrongLength},
      {"array in the wrong order", R"(["desktop", "m", "r", [], "c"])",
       JsonReadError::UnknownVariant},
      {"not an object or array", R"("desktop")", JsonReadError::UnexpectedType},
      {"byte-order mark", "\xEF\xBB\xBF" + profile_with(""), JsonReadError::ByteOrderMark},
      {"malformed skipped value", profile_with(R"("extra": [1,], )"), JsonReadError::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto profile = parse_profile(c.text);
    // error() has meaning only after a failed parse, so a wrongly accepted text ends the test here
    // and later cases do not run. A mere mismatch of codes below lets the loop go on.
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error(), c.error);
  }
}

}  // namespace
