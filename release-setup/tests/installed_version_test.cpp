/*
 * Checks how an uninstall registration's DisplayVersion becomes a version text, an empty optional
 * or SetupFailure::Conflict. The fixture's tests lay out registry keys as directories and values
 * as files below a temporary profile that USERPROFILE names, then call the lookup with the
 * registration's name alone. The last test passes its own read function as well, so that it picks
 * the bytes, the byte count and the result the lookup sees. Expectations compare the whole Lookup,
 * which keeps "not installed" apart from "cannot tell".
 */
#include "release-setup/installed_version.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class InstalledVersionTest : public ::testing::Test {
 protected:
  fs::path key() const {
    return profile_ /
           ".registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/"
           "Uninstall/Varnu.KivCode.Desktop";
  }

  // The order of these three members matters: the path is read from the directory and the variable
  // from the path, and on destruction the variable goes before the directory it names.
  test_support::TempDir temp_;
  const fs::path profile_ = temp_.path();
  test_support::ScopedVariable user_profile_{"USERPROFILE", profile_.string()};
};

using Lookup = std::expected<std::optional<std::string>, SetupFailure>;

TEST_F(InstalledVersionTest, DisplayVersionDecidesWhatIsInstalled) {
  const Lookup conflict = std::unexpected(SetupFailure::Conflict);
  struct Case {
    const char* label;
    std::optional<std::string> content;  // none: the key exists without the value
    Lookup expected;
  };
  // The limit counts UTF-16 units, not bytes: 64 units with the terminator leave 63 for the text.
  // The emoji takes four bytes here but two units, so 61 + 2 = 63 still fits and 62 + 2 = 64 does
  // not.
  const Case cases[] = {
      {"no value", std::nullopt, std::nullopt},
      {"version", "REG_SZ\n1.4.0", "1.4.0"},
      {"text kept unchanged", "REG_SZ\n1.4.0 ", "1.4.0 "},
      {"line feed is part of the value", "REG_SZ\n1.4.0\n", "1.4.0\n"},
      {"empty text", "REG_SZ\n", ""},
      {"non-ASCII", "REG_SZ\n1.4.0-\xC3\xA9\xF0\x9F\x98\x80", "1.4.0-\xC3\xA9\xF0\x9F\x98\x80"},
      {"63 units", "REG_SZ\n" + std::string(63, '9'), std::string(63, '9')},
      {"64 units", "REG_SZ\n" + std::string(64, '9'), conflict},
      {"61 units and a pair", "REG_SZ\n" + std::string(61, '9') + "\xF0\x9F\x98\x80",
       std::string(61, '9') + "\xF0\x9F\x98\x80"},
      {"62 units and a pair", "REG_SZ\n" + std::string(62, '9') + "\xF0\x9F\x98\x80", conflict},
      {"number", "REG_DWORD\n140", conflict},
      {"binary", "REG_BINARY\n312e", conflict},
      {"unpaired surrogate", "REG_SZ\n1.\xED\xA0\x80", conflict},
      {"not WTF-8", "REG_SZ\n1.\xFF", conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case from a key without values, so that a case without content cannot find an
    // earlier DisplayVersion.
    fs::remove_all(profile_ / ".registry");
    fs::create_directories(key());
    if (c.content) write_file(key() / "DisplayVersion", *c.content);
    EXPECT_EQ(installed_display_version("Varnu.KivCode.Desktop"), c.expected);
  }
}

TEST_F(InstalledVersionTest, MissingKeyMeansNotInstalled) {
  EXPECT_EQ(installed_display_version("Varnu.KivCode.Desktop"), Lookup(std::nullopt));
  fs::create_directories(key());
  write_file(key() / "DisplayVersion", "REG_SZ\n1.0.0");
  // The name asked for is a prefix of the registered one, so a match on the beginning alone would
  // fail here.
  EXPECT_EQ(installed_display_version("Varnu.KivCode"), Lookup(std::nullopt))
      << "another registration's key";
}

TEST_F(InstalledVersionTest, DamagedValueIsAConflict) {
  // The stand-in's value file without its type line cannot be read.
  fs::create_directories(key());
  write_file(key() / "DisplayVersion", "1.4.0");
  EXPECT_EQ(installed_display_version("Varnu.KivCode.Desktop"),
            Lookup(std::unexpected(SetupFailure::Conflict)));
}

// What the call puts into the buffer is checked, not trusted: its byte count and terminator.
TEST(InstalledVersionBuffer, CountAndTerminatorAreChecked) {
  const Lookup conflict = std::unexpected(SetupFailure::Conflict);
  struct Case {
    const char* label;
    std::u16string units;  // written from the start of the buffer
    std::uint32_t size;    // the byte count the call reports
    platform::Result<void> result;
    Lookup expected;
  };
  // 63 digits and the terminator are 64 units, which fill the 128-byte buffer exactly.
  const std::u16string longest = std::u16string(63, u'9') + u'\0';
  // The count is cut to whole units and the last of them must be the terminator. 13 bytes give 6
  // units ending in it; 10 bytes give 5, ending in '0', a conflict although a terminator follows
  // in the buffer. 129 bytes still mean 64 units, while 130 claim more than the buffer holds.
  const Case cases[] = {
      {"terminated", std::u16string(u"1.4.0\0", 6), 12, {}, "1.4.0"},
      {"odd count, terminator at the last whole unit",
       std::u16string(u"1.4.0\0", 6),
       13,
       {},
       "1.4.0"},
      {"no terminator", u"1.4.0", 10, {}, conflict},
      {"terminator beyond the count", std::u16string(u"1.4.0\0", 6), 10, {}, conflict},
      {"no bytes", u"", 0, {}, conflict},
      {"one byte", std::u16string(u"\0", 1), 1, {}, conflict},
      {"whole buffer and one byte", longest, 129, {}, std::string(63, '9')},
      {"beyond the buffer", longest, 130, {}, conflict},
      {"value missing", u"", 0, platform::fail(platform::win32_error::file_not_found),
       std::nullopt},
      {"other failure", u"", 0, platform::fail(platform::win32_error::more_data), conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t offered = 0;
    const auto lookup = installed_display_version(
        "Varnu.KivCode.Desktop",
        [&](const std::u16string& subkey, std::span<std::byte> buffer, std::uint32_t& size) {
          EXPECT_EQ(
              subkey,
              u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnu.KivCode.Desktop");
          // The size goes both ways: the buffer's capacity on entry, the reported count on return.
          EXPECT_EQ(size, buffer.size());
          offered = buffer.size();
          // Writes the low byte of each unit first ('1' becomes 31 00) and stops at the buffer's
          // end, whatever count is reported.
          for (std::size_t i = 0; i < c.units.size() && 2 * i + 1 < buffer.size(); ++i) {
            buffer[2 * i] = static_cast<std::byte>(c.units[i] & 0xFF);
            buffer[2 * i + 1] = static_cast<std::byte>(c.units[i] >> 8);
          }
          size = c.size;
          return c.result;
        });
    // Also fails if the read function was never called, as the value then stays 0.
    EXPECT_EQ(offered, 128u);
    EXPECT_EQ(lookup, c.expected);
  }
}

}  // namespace
}  // namespace release_setup
