/*
 * Checks the volume queries in the order a caller chains them: a path gives its mount point, the
 * mount point gives the volume name, and a path gives the disk space. Handles from open_entry then
 * feed the final path and reparse tag queries. The first test holds on both systems, while the
 * later ones need a tmpfs mount, st_dev or symbolic links and are built only for POSIX. Text
 * results come back in caller-supplied buffers, so the tests also cover what happens when one is
 * too small.
 */
#include "platform/volumes.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "test-support/temp_dir.hpp"
#ifndef _WIN32
#include "test-support/tmpfs.hpp"
#endif

namespace {

namespace fs = std::filesystem;

// The text before the first NUL.
std::u16string text_of(std::span<const char16_t> buffer) {
  // With no NUL, find gives npos and substr keeps the whole buffer, so an unterminated result
  // shows up as overlong text instead of a read past the end.
  const std::u16string_view units(buffer.data(), buffer.size());
  return std::u16string(units.substr(0, units.find(u'\0')));
}

// Asks for no data access, as the handles serve only metadata queries. Windows opens a directory
// only with backup_semantics. On failure the test is marked failed but goes on with an empty
// handle.
platform::Handle open_entry(const fs::path& path, std::uint32_t flags) {
  auto handle = platform::create_file(path, platform::access::none, platform::share::read,
                                      platform::Disposition::open_existing,
                                      platform::file_flag::backup_semantics | flags);
  EXPECT_TRUE(handle) << platform::describe(handle.error());
  return handle ? std::move(*handle) : platform::Handle();
}

// What both systems agree on for the volume of an ordinary directory.
TEST(Volumes, ADirectoryLiesOnANamedVolumeWithRoomAndItsFinalPathIsItself) {
  test_support::TempDir dir;
  std::vector<char16_t> path(32768, u'\0');
  ASSERT_TRUE(platform::get_volume_path_name(dir.path(), path));
  const std::u16string mount_point = text_of(path);
  ASSERT_FALSE(mount_point.empty());
  EXPECT_TRUE(mount_point.ends_with(u"/") || mount_point.ends_with(u"\\"));
  const std::u16string directory = dir.path().u16string();
  // The last separator is left out of the comparison, so a directory that is itself the mount
  // point still matches: "/tmp/" is compared as "/tmp". For "/" nothing remains to compare.
  EXPECT_EQ(directory.substr(0, mount_point.size() - 1),
            mount_point.substr(0, mount_point.size() - 1))
      << "the mount point lies above the directory";

  std::array<char16_t, 64> name{};
  ASSERT_TRUE(platform::get_volume_name_for_volume_mount_point(mount_point, name));
  const std::u16string volume = text_of(name);
  EXPECT_TRUE(volume.starts_with(u"\\\\?\\Volume{") && volume.ends_with(u"}\\"));
  // One unit can't hold even a lone separator and its NUL, so this fails on whatever volume the
  // directory lies.
  std::array<char16_t, 1> short_path{};
  EXPECT_EQ(platform::get_volume_path_name(dir.path(), short_path),
            platform::fail(platform::win32_error::filename_exced_range));

  const auto space = platform::get_disk_free_space(dir.path());
  ASSERT_TRUE(space) << platform::describe(space.error());
  EXPECT_GT(space->total_bytes, 0u);
  // Each free figure is held only against the total, since a quota can make the caller's share
  // differ from the volume's free space.
  EXPECT_LE(space->free_bytes_available_to_caller, space->total_bytes);
  EXPECT_LE(space->total_free_bytes, space->total_bytes);

  const platform::Handle handle = open_entry(dir.path(), 0);
  const auto final_path = platform::get_final_path_name(handle);
  ASSERT_TRUE(final_path) << platform::describe(final_path.error());
#ifdef _WIN32
  // The normalised form is the verbatim one.
  EXPECT_EQ(final_path->wstring(), L"\\\\?\\" + fs::path(dir.path()).make_preferred().wstring());
#else
  // canonical is needed because the temporary directory may itself be reached through a symbolic
  // link, which the final path has resolved.
  EXPECT_EQ(*final_path, fs::canonical(dir.path()));
#endif
  const auto tag = platform::get_file_attribute_tag(handle);
  ASSERT_TRUE(tag);
  // Tests one bit, as Windows may set other attributes on the directory as well.
  EXPECT_TRUE(tag->attributes & platform::file_attribute::directory);
  EXPECT_EQ(tag->reparse_tag, platform::reparse_tag::none);
}

#ifndef _WIN32
// The POSIX stand-in's own forms: mount points of tmpfs, names from st_dev, symbolic links.
std::u16string utf16(const std::string& ascii) {
  // Widens byte by byte, which is right for ASCII only; a multi-byte UTF-8 character would turn
  // into several wrong units.
  return std::u16string(ascii.begin(), ascii.end());
}

// Builds the expected name from the device number as 16 zero-padded hex digits: st_dev 0x2a gives
// \\?\Volume{000000000000002a}\. That is 11 + 16 + 2 = 29 characters, whatever the device.
std::string volume_name_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  char name[64];
  std::snprintf(name, sizeof name, "\\\\?\\Volume{%016llx}\\",
                static_cast<unsigned long long>(st.st_dev));
  return name;
}

TEST(Volumes, AMountedVolumeHasItsMountPointNameAndSize) {
  test_support::ScopedTmpfs volume(8 * 1024 * 1024);
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  // Two levels below the mount, so the lookup has to climb past a and b to find the mount point.
  const fs::path inner = volume.path() / "a" / "b";
  fs::create_directories(inner);

  std::vector<char16_t> path(32768, u'\0');
  ASSERT_TRUE(platform::get_volume_path_name(inner, path));
  const std::u16string mount_point = text_of(path);
  EXPECT_EQ(mount_point, utf16(volume.path().string() + "/"));

  std::array<char16_t, 64> name{};
  // The filler shows how far the call writes: the name takes units 0 to 28, the NUL unit 29, and
  // unit 30 must still be x.
  name.fill(u'x');
  ASSERT_TRUE(platform::get_volume_name_for_volume_mount_point(mount_point, name));
  const std::u16string expected = utf16(volume_name_of(volume.path()));
  EXPECT_EQ(text_of(name), expected);
  EXPECT_EQ(name[expected.size() + 1], u'x');  // the units after the NUL are left alone

  const auto space = platform::get_disk_free_space(inner);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->total_bytes, 8u * 1024 * 1024);
  // Free equals total because the fresh tmpfs holds only directories, which use none of its data
  // blocks.
  EXPECT_EQ(space->free_bytes_available_to_caller, 8u * 1024 * 1024);
}

TEST(Volumes, RefusesWhatIsNoMountPointAndBuffersTooSmall) {
  test_support::TempDir dir;
  std::vector<char16_t> path(32768, u'\0');
  ASSERT_TRUE(platform::get_volume_path_name(dir.path(), path));
  std::array<char16_t, 64> name{};
  // The same mount point succeeds here with 64 units, so the refusal with 29 further down comes
  // from the buffer's size alone.
  EXPECT_TRUE(platform::get_volume_name_for_volume_mount_point(text_of(path), name));

  const fs::path inner = dir.path() / "inner";
  fs::create_directory(inner);
  if (utf16(inner.string() + "/") != text_of(path)) {
    EXPECT_EQ(platform::get_volume_name_for_volume_mount_point(utf16(inner.string()), name),
              platform::fail(platform::win32_error::not_a_reparse_point));
  }
  std::array<char16_t, 29> short_name{};  // the name is 29 units, with no room for the NUL
  EXPECT_EQ(platform::get_volume_name_for_volume_mount_point(text_of(path), short_name),
            platform::fail(platform::win32_error::filename_exced_range));
  std::array<char16_t, 1> short_path{};
  EXPECT_EQ(platform::get_volume_path_name(dir.path(), short_path),
            platform::fail(platform::win32_error::filename_exced_range));
  // The parent exists and has a mount point, yet a missing path is an error and isn't answered on
  // the parent's behalf.
  EXPECT_EQ(platform::get_volume_path_name(dir.path() / "missing", path).error().code,
            platform::win32_error::file_not_found);
  // The explicit length keeps the NUL inside the string. Without it the path would end at "/tm",
  // and a C call given these bytes would ask about that other path.
  EXPECT_EQ(platform::get_disk_free_space(std::string("/tm\0p", 5)),
            platform::fail(platform::win32_error::invalid_name));
}

TEST(Volumes, FinalPathsAndReparseTagsOfLinks) {
  test_support::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directory(real);
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);

  // The temporary handle lives until the end of the full expression, so it is still open during
  // the query.
  const auto followed = platform::get_final_path_name(open_entry(link, 0));
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, fs::canonical(real));

  const auto directory = platform::get_file_attribute_tag(open_entry(link, 0));
  ASSERT_TRUE(directory);
  // Without open_reparse_point the link is followed, and the attributes are exactly those of the
  // directory behind it.
  EXPECT_EQ(directory->attributes, platform::file_attribute::directory);
  EXPECT_EQ(directory->reparse_tag, platform::reparse_tag::none);

  const auto own =
      platform::get_file_attribute_tag(open_entry(link, platform::file_flag::open_reparse_point));
  ASSERT_TRUE(own);
  // Opened as itself, the link reports only the reparse point attribute, without the directory
  // bit, although its target is a directory.
  EXPECT_EQ(own->attributes, platform::file_attribute::reparse_point);
  EXPECT_EQ(own->reparse_tag, platform::reparse_tag::symlink);
  // This bit marks tags whose entry stands for another named one, so code can recognise links
  // without listing each tag.
  EXPECT_NE(own->reparse_tag & platform::reparse_tag::name_surrogate_bit, 0u);
}

#endif

}  // namespace
