/*
 * Reads registry values through get_registry_value and checks the data, type, size and error code
 * that come back. The RegistryValues tests store through TestRegistryKey and run on both back
 * ends. The RegistryTest fixture is for POSIX only and writes value files itself, below a
 * temporary profile that USERPROFILE points to while the test runs. Most reads go through
 * read_value, which prefills the buffer and keeps everything the call reported. Reads that could
 * use up memory or wait forever run in a child process, so that the test can judge them by exit
 * status.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "test-support/files.hpp"
#ifndef _WIN32
#include "test-support/run_in_child.hpp"
#endif
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_registry_key.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedVariable;

// Names the same key that the fixture's tests store under as "Software/Varnu/Test". The two
// spellings have to stay in step, or the reads end in file_not_found.
const std::u16string key = u"Software\\Varnu\\Test";

// What one read reported. data keeps the full length of the buffer, and size may be larger than it
// after more_data, so data may be cut to size only once the result is good.
struct Read {
  Result<void> result;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::vector<std::byte> data;
};

// Fills the buffer with 0xAA, so that a test can tell bytes the call wrote from bytes it left
// alone. size goes in as the capacity in bytes and comes out as the size of the value.
Read read_value(const std::u16string& subkey, const std::u16string& name, std::uint32_t flags,
                std::uint32_t buffer_size = 64) {
  Read r;
  r.data.assign(buffer_size, std::byte{0xAA});
  r.size = buffer_size;
  r.result = get_registry_value(RegistryRoot::current_user, subkey, name, flags, &r.type,
                                r.data.data(), &r.size);
  return r;
}

// Builds the expected bytes of a string: each unit with its low byte first, then a two-byte
// terminator. U+00E9 becomes E9 00 00 00, and "abcd" takes 4 * 2 + 2 = 10 bytes.
std::vector<std::byte> utf16_bytes(std::u16string_view text) {
  std::vector<std::byte> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<std::byte>(unit & 0xFF));
    out.push_back(static_cast<std::byte>(unit >> 8));
  }
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
  return out;
}

// What RegGetValueW does with the values the system keeps, the same on both back ends.
TEST(RegistryValues, ComeBackAsStoredWithTheirTypeAndSize) {
  const test_support::TestRegistryKey values;
  // The text holds a character of one UTF-16 unit and one that needs a surrogate pair.
  values.set_string(u"Version", registry_type::sz, u"1.4.0 \u00E9\U0001F600");
  // 258 is 0x0102, so the stored bytes are 2, 1, 0, 0 and a wrong byte order would show.
  values.set_dword(u"Count", 258);
  const std::byte binary[] = {std::byte{0}, std::byte{0xFF}, std::byte{0x10}};
  values.set(u"Blob", registry_type::binary, binary);
  struct Case {
    const char16_t* name;
    std::uint32_t flags;
    std::uint32_t type;
    std::vector<std::byte> data;
  };
  const Case cases[] = {
      {u"Version", registry_flag::rt_reg_sz, registry_type::sz,
       utf16_bytes(u"1.4.0 \u00E9\U0001F600")},
      {u"Count",
       registry_flag::rt_reg_dword,
       registry_type::dword,
       {std::byte{2}, std::byte{1}, std::byte{0}, std::byte{0}}},
      {u"Blob",
       registry_flag::rt_reg_binary,
       registry_type::binary,
       {binary[0], binary[1], binary[2]}},
      {u"Count",
       registry_flag::rt_any,
       registry_type::dword,
       {std::byte{2}, std::byte{1}, std::byte{0}, std::byte{0}}},
  };
  for (const Case& c : cases) {
    // Narrows each unit to a char, which is enough for the ASCII names in the table.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    Read r = read_value(values.path(), c.name, c.flags);
    ASSERT_TRUE(r.result) << describe(r.result.error());
    EXPECT_EQ(r.type, c.type);
    // Has to stop the test on a mismatch: the next line uses size as an offset into the buffer.
    ASSERT_EQ(r.size, c.data.size());
    EXPECT_EQ(std::vector<std::byte>(r.data.begin(), r.data.begin() + r.size), c.data);
  }
}

TEST(RegistryValues, AbsentOrOtherTypesOrShortBuffersFailWithWindowsCodes) {
  const test_support::TestRegistryKey values;
  values.set_string(u"Version", registry_type::sz, u"abcd");
  values.set_dword(u"Count", 1);
  struct Case {
    const char* label;
    std::u16string subkey;
    const char16_t* name;
    std::uint32_t flags;
    std::uint32_t code;
  };
  // A missing key and a missing value give the same code, so a caller cannot tell them apart. A
  // value of another type is reported as such and not as absent.
  const Case cases[] = {
      {"missing key", values.path() + u"\\Absent", u"Version", registry_flag::rt_reg_sz,
       win32_error::file_not_found},
      {"missing value", values.path(), u"Absent", registry_flag::rt_reg_sz,
       win32_error::file_not_found},
      {"string asked of a dword", values.path(), u"Count", registry_flag::rt_reg_sz,
       win32_error::unsupported_type},
      {"dword asked of a string", values.path(), u"Version", registry_flag::rt_reg_dword,
       win32_error::unsupported_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Read r = read_value(c.subkey, c.name, c.flags);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().code, c.code);
  }

  // "abcd" and its terminator are 10 bytes: one short gives the size needed and no data.
  Read small = read_value(values.path(), u"Version", registry_flag::rt_reg_sz, 9);
  ASSERT_FALSE(small.result);
  EXPECT_EQ(small.result.error().code, win32_error::more_data);
  EXPECT_EQ(small.size, 10u);
  // The capacity is zero, yet the call succeeds, because without a buffer it is only a question
  // for the size.
  std::uint32_t size = 0;
  ASSERT_TRUE(get_registry_value(RegistryRoot::current_user, values.path(), u"Version",
                                 registry_flag::rt_reg_sz, nullptr, nullptr, &size));
  EXPECT_EQ(size, 10u) << "a null buffer asks for the size";
  EXPECT_TRUE(read_value(values.path(), u"Version", registry_flag::rt_reg_sz, 10).result);
}

TEST(RegistryValues, ExpandableStringsAreExpandedUnlessAskedNotTo) {
  const test_support::TestRegistryKey values;
  ScopedVariable set("KIV_REGISTRY_TEST", "expanded");
  values.set_string(u"Path", registry_type::expand_sz, u"%KIV_REGISTRY_TEST%\\x");

  // Asked for as a plain string, the value arrives with its variable replaced, and the reported
  // type is sz, not the stored expand_sz.
  Read expanded = read_value(values.path(), u"Path", registry_flag::rt_reg_sz, 128);
  ASSERT_TRUE(expanded.result) << describe(expanded.result.error());
  EXPECT_EQ(expanded.type, registry_type::sz);
  EXPECT_EQ(std::vector<std::byte>(expanded.data.begin(), expanded.data.begin() + expanded.size),
            utf16_bytes(u"expanded\\x"));

  // With noexpand the value keeps its stored type, which the string flag alone does not admit.
  // Adding rt_reg_expand_sz, as below, returns the text with its percent signs.
  Read refused =
      read_value(values.path(), u"Path", registry_flag::rt_reg_sz | registry_flag::noexpand);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().code, win32_error::unsupported_type);
  Read kept = read_value(values.path(), u"Path",
                         registry_flag::rt_reg_expand_sz | registry_flag::noexpand, 128);
  ASSERT_TRUE(kept.result);
  EXPECT_EQ(kept.type, registry_type::expand_sz);
  EXPECT_EQ(std::vector<std::byte>(kept.data.begin(), kept.data.begin() + kept.size),
            utf16_bytes(u"%KIV_REGISTRY_TEST%\\x"));
}

#ifndef _WIN32
// The POSIX hive's file form.
class RegistryTest : public ::testing::Test {
 protected:
  // Stores a value file under <profile>/.registry/HKEY_CURRENT_USER.
  void store(const fs::path& root, const std::string& key, const std::string& name,
             const std::string& content) {
    // Subkeys are directories and each value is a file named after it. create_directories accepts
    // a path that already exists, so a test can store into the same key again.
    const fs::path dir = root / ".registry" / "HKEY_CURRENT_USER" / key;
    fs::create_directories(dir);
    test_support::write_file(dir / name, content);
  }
  void store(const std::string& key, const std::string& name, const std::string& content) {
    store(profile_, key, name, content);
  }

  // The order of these members matters: profile_ is built from temp_, and user_profile_ from
  // profile_. Destruction runs the other way, so the variable is restored before the directory
  // object goes.
  test_support::TempDir temp_;
  const fs::path profile_ = temp_.path();
  ScopedVariable user_profile_{"USERPROFILE", profile_.string()};
};

TEST_F(RegistryTest, ValueFilesDecodeAsWindowsDeliversThem) {
  struct Case {
    const char* label;
    std::string content;
    std::uint32_t flags;
    std::uint32_t type;
    std::vector<std::byte> data;
  };
  // A value file is a type name, a line feed and the data. A final line feed belongs to a string
  // but is ignored after a dword. The multi-string needs its length of 18 (13 for the type line, 5
  // for the data), since a plain literal would end at the first zero. ED A0 80 decodes to the lone
  // unit D800, which is kept.
  const std::vector<Case> cases = {
      {"string", "REG_SZ\n1.4.0", registry_flag::rt_reg_sz, registry_type::sz,
       utf16_bytes(u"1.4.0")},
      {"trailing line feed is data", "REG_SZ\nab\n", registry_flag::rt_reg_sz, registry_type::sz,
       utf16_bytes(u"ab\n")},
      {"empty string", "REG_SZ\n", registry_flag::rt_reg_sz, registry_type::sz, utf16_bytes(u"")},
      {"non-BMP character", "REG_SZ\n\xF0\x9F\x98\x80", registry_flag::rt_reg_sz, registry_type::sz,
       utf16_bytes(u"\U0001F600")},
      {"unpaired surrogate kept", "REG_SZ\n\xED\xA0\x80", registry_flag::rt_reg_sz,
       registry_type::sz, utf16_bytes(std::u16string(1, char16_t{0xD800}))},
      {"dword with final line feed",
       "REG_DWORD\n258\n",
       registry_flag::rt_reg_dword,
       registry_type::dword,
       {std::byte{2}, std::byte{1}, std::byte{0}, std::byte{0}}},
      {"binary",
       "REG_BINARY\n00fF10",
       registry_flag::rt_reg_binary,
       registry_type::binary,
       {std::byte{0}, std::byte{0xFF}, std::byte{0x10}}},
      {"multi-string", std::string("REG_MULTI_SZ\na\0bc\0", 18), registry_flag::rt_reg_multi_sz,
       registry_type::multi_sz, utf16_bytes(std::u16string(u"a\0bc\0", 5))},
      {"no type", "REG_NONE\n01", registry_flag::rt_reg_none, registry_type::none, {std::byte{1}}},
      {"any type",
       "REG_DWORD\n1",
       registry_flag::rt_any,
       registry_type::dword,
       {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case stores under the same value name, so the key needs no clearing between them.
    store("Software/Varnu/Test", "Value", c.content);
    Read r = read_value(key, u"Value", c.flags);
    ASSERT_TRUE(r.result) << describe(r.result.error());
    EXPECT_EQ(r.type, c.type);
    ASSERT_EQ(r.size, c.data.size());
    EXPECT_EQ(std::vector<std::byte>(r.data.begin(), r.data.begin() + r.size), c.data);
  }
}

TEST_F(RegistryTest, FailuresCarryWindowsCodes) {
  struct Case {
    const char* label;
    std::string content;  // empty: no value file
    std::u16string subkey;
    std::uint32_t flags;
    std::uint32_t code;
  };
  // A wrong type gives unsupported_type; content that cannot be decoded gives invalid_data. ED A0
  // BD ED B8 80 spells D83D DE00, a full pair that has to be written as one four-byte sequence,
  // although a lone half is accepted. C0 AF is a two-byte form of "/", and 4294967296 is one more
  // than 32 bits can hold.
  const std::vector<Case> cases = {
      {"missing key", "", u"Software\\Varnu\\Absent", registry_flag::rt_reg_sz,
       win32_error::file_not_found},
      {"missing value", "", key, registry_flag::rt_reg_sz, win32_error::file_not_found},
      {"key path climbing out of the hive", "", u"Software\\..\\..\\..", registry_flag::rt_reg_sz,
       win32_error::file_not_found},
      {"other type", "REG_DWORD\n1", key, registry_flag::rt_reg_sz, win32_error::unsupported_type},
      {"multi-string when a string is asked", std::string("REG_MULTI_SZ\na\0", 15), key,
       registry_flag::rt_reg_sz, win32_error::unsupported_type},
      {"no type when a string is asked", "REG_NONE\n00", key, registry_flag::rt_reg_sz,
       win32_error::unsupported_type},
      {"expandable string when not expanding", "REG_EXPAND_SZ\nx", key,
       registry_flag::rt_reg_sz | registry_flag::noexpand, win32_error::unsupported_type},
      {"string that is not WTF-8", "REG_SZ\n\xFF", key, registry_flag::rt_reg_sz,
       win32_error::invalid_data},
      {"surrogate pair spelt as two halves", "REG_SZ\n\xED\xA0\xBD\xED\xB8\x80", key,
       registry_flag::rt_reg_sz, win32_error::invalid_data},
      {"overlong form", "REG_SZ\n\xC0\xAF", key, registry_flag::rt_reg_sz,
       win32_error::invalid_data},
      {"dword out of range", "REG_DWORD\n4294967296", key, registry_flag::rt_reg_dword,
       win32_error::invalid_data},
      {"no type line", "REG_SZ", key, registry_flag::rt_reg_sz, win32_error::invalid_data},
  };
  // Where the climbing key path would lead: a value there must stay out of reach.
  test_support::write_file(profile_ / "Value", "REG_SZ\noutside the hive");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the value of the previous case, so that an empty content really means no file. The
    // key is then created again: "missing value" must fail on the value, not the key, and the
    // climbing path needs an existing Software to pass through.
    fs::remove_all(profile_ / ".registry");
    fs::create_directories(profile_ / ".registry" / "HKEY_CURRENT_USER" / "Software" / "Varnu" /
                           "Test");
    if (!c.content.empty()) store("Software/Varnu/Test", "Value", c.content);
    Read r = read_value(c.subkey, u"Value", c.flags);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().code, c.code);
  }
}

TEST_F(RegistryTest, SmallBufferGivesMoreDataWithTheSizeNeeded) {
  store("Software/Varnu/Test", "Value", "REG_SZ\nabcd");
  // Nine bytes would hold all four characters but only half of the terminator, and that already
  // counts as too short.
  Read small = read_value(key, u"Value", registry_flag::rt_reg_sz, 9);
  ASSERT_FALSE(small.result);
  EXPECT_EQ(small.result.error().code, win32_error::more_data);
  EXPECT_EQ(small.size, 10u);
  EXPECT_EQ(small.data[0], std::byte{0xAA}) << "nothing is written into a short buffer";

  std::uint32_t size = 0;
  ASSERT_TRUE(get_registry_value(RegistryRoot::current_user, key, u"Value",
                                 registry_flag::rt_reg_sz, nullptr, nullptr, &size));
  EXPECT_EQ(size, 10u) << "a null buffer asks for the size";
  // Ten bytes are just enough, which fixes the limit from the other side.
  EXPECT_TRUE(read_value(key, u"Value", registry_flag::rt_reg_sz, 10).result);
}

// Values of more than one read: sequences cut by a read boundary, and sizes beyond the
// buffer counted exactly.
TEST_F(RegistryTest, LongValuesAreReadInPiecesAndMeasuredExactly) {
  struct Case {
    const char* label;
    std::string character;
    std::u16string units;
  };
  const Case cases[] = {
      {"two-byte sequences", "\xC3\xA9", u"\u00E9"},
      {"four-byte sequences", "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    std::u16string expected;
    // The comma makes both appends the loop's body. The expected sizes are 50,000 * 2 + 2 =
    // 100,002 bytes for the first case and 50,000 * 4 + 2 = 200,002 for the second.
    for (int i = 0; i < 50'000; ++i) text += c.character, expected += c.units;
    // The type line is 7 bytes long, so two-byte characters start at odd offsets and four-byte
    // ones at 3 past a multiple of four. A read that stops at a multiple of four therefore cuts a
    // character in either case.
    store("Software/Varnu/Test", "Value", "REG_SZ\n" + text);
    const auto needed = static_cast<std::uint32_t>(utf16_bytes(expected).size());

    Read small = read_value(key, u"Value", registry_flag::rt_reg_sz, 128);
    ASSERT_FALSE(small.result);
    EXPECT_EQ(small.result.error().code, win32_error::more_data);
    EXPECT_EQ(small.size, needed);
    // A buffer of exactly the size reported by the short read has to be enough.
    Read whole = read_value(key, u"Value", registry_flag::rt_reg_sz, needed);
    ASSERT_TRUE(whole.result) << describe(whole.result.error());
    EXPECT_EQ(whole.size, needed);
    EXPECT_TRUE(whole.data == utf16_bytes(expected));
  }
}

// A value's size is a 32-bit count: a file whose text could need more is no value, and a
// long one is never held in memory whole. Both files are sparse, so the disk holds nothing.
TEST_F(RegistryTest, OversizedValueFilesAreRefusedAndLargeOnesNeverHeldWhole) {
  const fs::path dir = profile_ / ".registry/HKEY_CURRENT_USER/Software/Varnu/Test";
  fs::create_directories(dir);
  test_support::write_file(dir / "Huge", "REG_SZ\n");
  // Less the 7 bytes of the type line, 2^31 + 63 zero bytes of text remain. As UTF-16 with a
  // terminator they would need 2^32 + 128 bytes, more than the size can express.
  fs::resize_file(dir / "Huge", (std::uint64_t{1} << 31) + 70);
  Read huge = read_value(key, u"Huge", registry_flag::rt_reg_sz, 128);
  ASSERT_FALSE(huge.result);
  EXPECT_EQ(huge.result.error().code, win32_error::invalid_data);

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  constexpr std::uint64_t data_size = 48u << 20;
  test_support::write_file(dir / "Large", "REG_SZ\n");
  // The 7 is the length of "REG_SZ\n", so exactly data_size bytes of text follow it.
  fs::resize_file(dir / "Large", 7 + data_size);
  // The limit is set in a child, so it does not bind the tests that run afterwards. Status 3 means
  // that the limit could not be set.
  const int status = test_support::run_in_child([&] {
    // Room for the buffers of a read, not for the value.
    if (!test_support::limit_address_space_growth(24u << 20)) return 3;
    Read large = read_value(key, u"Large", registry_flag::rt_reg_sz, 128);
    if (large.result || large.result.error().code != win32_error::more_data) return 1;
    // Each zero byte of the file becomes one two-byte unit, and the terminator adds 2: 2 *
    // 50,331,648 + 2 = 100,663,298. The growth allowed is only half of the file's text.
    return large.size == 2 * data_size + 2 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: not more data, 2: wrong size, 254: out of memory";
#endif
}

TEST_F(RegistryTest, ValuePathsThatAreNoFilesAreRefusedWithoutWaiting) {
  const fs::path dir = profile_ / ".registry/HKEY_CURRENT_USER/Software/Varnu/Test";
  fs::create_directories(dir);
  // Opening a fifo to read normally waits for a writer, and this one never gets any. The device
  // below has the opposite trouble: it opens at once, but its data never ends.
  test_support::make_fifo(dir / "Idle");
  test_support::make_fifo(dir / "Fifo");
  fs::create_symlink("/dev/zero", dir / "Device");
  // A writer holds the second fifo open with a whole value in it: still no value file.
  const int writer = ::open((dir / "Fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string_view value = "REG_SZ\n1.4.0";
  ASSERT_EQ(::write(writer, value.data(), value.size()), static_cast<ssize_t>(value.size()));
  for (const char16_t* name : {u"Idle", u"Fifo", u"Device"}) {
    // The time limit turns a read that hangs into a status, so the test run itself is not held up.
    const int status = test_support::run_in_child_within(10, [&] {
      Read r = read_value(key, name, registry_flag::rt_reg_sz);
      // Only invalid_data counts as success; a refusal with another code is told apart from a
      // value that was read.
      return r.result ? 1 : r.result.error().code == win32_error::invalid_data ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "1: read, 2: another error, 255: the read waited";
  }
  ::close(writer);
}

TEST_F(RegistryTest, ExpandableStringIsExpandedFromTheEnvironment) {
  ScopedVariable set("KIV_REGISTRY_TEST", "/expanded");
  ScopedVariable unset("KIV_REGISTRY_UNSET", nullptr);
  // Three outcomes in one text: the set variable becomes "/expanded", the unset one stays as
  // written with its percent signs, and the single percent sign at the end is plain text.
  store("Software/Varnu/Test", "Value",
        "REG_EXPAND_SZ\n%KIV_REGISTRY_TEST%/x %KIV_REGISTRY_UNSET% 100%");
  Read r = read_value(key, u"Value", registry_flag::rt_reg_sz, 128);
  ASSERT_TRUE(r.result) << describe(r.result.error());
  EXPECT_EQ(r.type, registry_type::sz);
  EXPECT_EQ(std::vector<std::byte>(r.data.begin(), r.data.begin() + r.size),
            utf16_bytes(u"/expanded/x %KIV_REGISTRY_UNSET% 100%"));
}

TEST_F(RegistryTest, HiveFollowsHomeWhenUserProfileIsNotAbsolute) {
  const test_support::TempDir home_dir;
  const fs::path home = home_dir.path();
  // Both profiles hold the same value name with different text, so the text that comes back shows
  // which hive was read.
  store(home, "Software/Varnu/Test", "Value", "REG_SZ\nhome");
  store("Software/Varnu/Test", "Value", "REG_SZ\nprofile");
  {
    // Replaces the absolute path set by the fixture for this block only. The relative one must not
    // be used as a profile, which leaves HOME to decide.
    ScopedVariable relative("USERPROFILE", "relative/profile");
    ScopedVariable home_variable("HOME", home.c_str());
    Read r = read_value(key, u"Value", registry_flag::rt_reg_sz);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(std::vector<std::byte>(r.data.begin(), r.data.begin() + r.size),
              utf16_bytes(u"home"));
  }
}

#endif

}  // namespace
}  // namespace platform
