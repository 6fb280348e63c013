#include "platform/files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
#include <string>

#include "test-support/files.hpp"
#ifndef _WIN32
#include "test-support/run_in_child.hpp"
#endif
#include "test-support/temp_dir.hpp"
#include "test-support/wine.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class FilesTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    write_file(path, content);
    return path;
  }

  test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

constexpr std::uint32_t read_write = access::read | access::write;

// Wine keeps symbolic links as they are on the Unix side: no reparse point shows.
#define SKIP_WITHOUT_REPARSE_POINTS()                                                \
  if (test_support::running_under_wine()) {                                          \
    GTEST_SKIP() << "Wine has no reparse points: its links are the Unix ones below"; \
  }

TEST_F(FilesTest, ExclusiveOpenExcludesEveryOtherSharingOpen) {
  const fs::path path = write("f", "x");
  auto first = create_file(path, read_write, share::none, Disposition::open_always);
  ASSERT_TRUE(first) << describe(first.error());
  for (std::uint32_t mode : {share::none, share::read}) {
    auto second = create_file(path, access::read, mode, Disposition::open_existing);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, win32_error::sharing_violation);
  }
  const auto sharing_all = create_file(
      path, access::read, share::read | share::write | share::remove, Disposition::open_existing);
#ifdef _WIN32
  // The holder shares nothing: nobody else opens the file, whatever they would share.
  ASSERT_FALSE(sharing_all);
  EXPECT_EQ(sharing_all.error().code, win32_error::sharing_violation);
#else
  // Sharing everything takes no lock at all.
  EXPECT_TRUE(sharing_all);
#endif
  first->reset();
  EXPECT_TRUE(create_file(path, read_write, share::none, Disposition::open_existing));
}

TEST_F(FilesTest, ReadersSharingReadCoexistButKeepWritersOut) {
  const fs::path path = write("f", "content");
  auto a = create_file(path, access::read, share::read, Disposition::open_existing);
  auto b = create_file(path, access::read, share::read, Disposition::open_existing);
  ASSERT_TRUE(a && b);
  auto writer = create_file(path, read_write, share::none, Disposition::truncate_existing);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().code, win32_error::sharing_violation);
  EXPECT_EQ(read_file(path), "content") << "a refused open must not truncate";
}

TEST_F(FilesTest, DispositionsCreateTruncateAndRefuse) {
  const fs::path path = write("f", "old");
  auto exists = create_file(path, read_write, share::none, Disposition::create_new);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().code, win32_error::file_exists);

  ASSERT_TRUE(create_file(path, read_write, share::none, Disposition::open_always));
  EXPECT_EQ(read_file(path), "old");
  ASSERT_TRUE(create_file(path, read_write, share::none, Disposition::create_always));
  EXPECT_EQ(read_file(path), "");

  auto missing =
      create_file(dir_ / "missing", access::read, share::read, Disposition::open_existing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win32_error::file_not_found);
  auto no_parent =
      create_file(dir_ / "no" / "such" / "file", read_write, share::none, Disposition::open_always);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code, win32_error::path_not_found);
}

TEST_F(FilesTest, OpenReparsePointOpensTheLinkItselfAndNeverItsTarget) {
  SKIP_WITHOUT_REPARSE_POINTS();
  const fs::path target = write("target", "secret");
  fs::create_symlink(target, dir_ / "link");
  fs::create_symlink(dir_ / "absent", dir_ / "dangling");

  auto link = create_file(dir_ / "link", read_write, share::none, Disposition::open_always,
                          file_flag::open_reparse_point);
  ASSERT_TRUE(link) << describe(link.error());
  auto info = get_file_information(*link);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->attributes & file_attribute::reparse_point);
  std::array<std::byte, 8> buffer{};
  EXPECT_FALSE(read(*link, buffer)) << "reads through a link handle are refused";
  EXPECT_FALSE(write_all(*link, "x"));
  // The link handle takes no lock, so the target stays free.
  EXPECT_TRUE(create_file(target, read_write, share::none, Disposition::open_existing));

  ASSERT_TRUE(create_file(dir_ / "dangling", read_write, share::none, Disposition::open_always,
                          file_flag::open_reparse_point));
  EXPECT_FALSE(fs::exists(dir_ / "absent")) << "a dangling link's target is not created";
  auto created = create_file(dir_ / "dangling", read_write, share::none, Disposition::create_new,
                             file_flag::open_reparse_point);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, win32_error::file_exists);

  // Without the flag the link is followed.
  auto followed = create_file(dir_ / "link", access::read, share::read, Disposition::open_existing);
  ASSERT_TRUE(followed);
  EXPECT_FALSE(get_file_information(*followed)->attributes & file_attribute::reparse_point);
}

TEST_F(FilesTest, InformationReportsLinksSizeAndDirectories) {
  const fs::path path = write("f", "12345");
  fs::create_hard_link(path, dir_ / "second");
  auto file = create_file(path, access::read, share::read, Disposition::open_existing);
  ASSERT_TRUE(file) << describe(file.error());
  auto info = get_file_information(*file);
  ASSERT_TRUE(info) << describe(info.error());
  EXPECT_EQ(info->link_count, 2u);
  EXPECT_EQ(info->size, 5u);
#ifdef _WIN32
  // Windows marks every new file for archiving (FILE_ATTRIBUTE_ARCHIVE).
  EXPECT_EQ(info->attributes, 0x20u);
#else
  EXPECT_EQ(info->attributes, file_attribute::normal);
#endif
  // Every open is checked before its handle is used: a failed one must say so, not crash.
  auto second = create_file(dir_ / "second", access::read, share::read, Disposition::open_existing);
  ASSERT_TRUE(second) << describe(second.error());
  auto second_info = get_file_information(*second);
  ASSERT_TRUE(second_info) << describe(second_info.error());
  EXPECT_EQ(info->file_index, second_info->file_index);

  auto plain = create_file(dir_, access::read, share::read, Disposition::open_existing);
  ASSERT_FALSE(plain) << "a directory needs backup semantics";
  EXPECT_EQ(plain.error().code, win32_error::access_denied);
  auto directory = create_file(dir_, access::read, share::read | share::write | share::remove,
                               Disposition::open_existing, file_flag::backup_semantics);
  ASSERT_TRUE(directory) << describe(directory.error());
  auto directory_info = get_file_information(*directory);
  ASSERT_TRUE(directory_info) << describe(directory_info.error());
  EXPECT_TRUE(directory_info->attributes & file_attribute::directory);
}

#ifndef _WIN32
// Descriptors and fifos are POSIX's: Windows handles are not inherited unless made so, and a
// name on Windows is never a fifo.
TEST_F(FilesTest, EveryDescriptorIsCloseOnExec) {
  fs::create_symlink(dir_ / "x", dir_ / "link");
  for (const fs::path& path : {dir_ / "new", dir_ / "link"}) {
    auto file = create_file(path, read_write, share::none, Disposition::open_always,
                            file_flag::open_reparse_point);
    ASSERT_TRUE(file);
    EXPECT_TRUE(::fcntl(static_cast<int>(file->native()), F_GETFD) & FD_CLOEXEC) << path;
  }
}

// A fifo would wait for a writer and a device is no file: either is refused at once, and a
// fifo's peer never learns of the attempt.
TEST_F(FilesTest, FifosAndDevicesAreRefusedWithoutWaiting) {
  test_support::make_fifo(dir_ / "fifo");
  struct Open {
    const char* label;
    std::uint32_t access;
    std::uint32_t share;
    Disposition disposition;
    std::uint32_t flags;
  };
  const Open opens[] = {
      {"reader", access::read, share::read | share::write | share::remove,
       Disposition::open_existing, file_flag::none},
      {"writer", access::write, share::none, Disposition::open_existing, file_flag::none},
      {"exclusive without following links", read_write, share::none, Disposition::open_always,
       file_flag::open_reparse_point},
  };
  for (const fs::path& path : {dir_ / "fifo", fs::path("/dev/zero")}) {
    for (const Open& open : opens) {
      SCOPED_TRACE(path.string() + ", " + open.label);
      const int status = test_support::run_in_child_within(10, [&] {
        auto file = create_file(path, open.access, open.share, open.disposition, open.flags);
        return file ? 1 : file.error().code == win32_error::access_denied ? 0 : 2;
      });
      EXPECT_EQ(status, 0) << "1: opened, 2: another error, 255: the open waited";
    }
  }
}

#endif

TEST_F(FilesTest, MetadataOpenNeedsNoPermissionAndTakesNoLock) {
  const fs::path path = write("f", "x");
  auto held = create_file(path, read_write, share::none, Disposition::open_existing);
  ASSERT_TRUE(held);
  fs::permissions(path, fs::perms::none);
  auto metadata = create_file(path, access::none, share::none, Disposition::open_existing);
  ASSERT_TRUE(metadata) << describe(metadata.error());
  EXPECT_EQ(get_file_information(*metadata)->size, 1u);

  SKIP_WITHOUT_REPARSE_POINTS();
  fs::create_symlink(dir_, dir_ / "dirlink");
  auto link = create_file(dir_ / "dirlink", access::none, share::none, Disposition::open_existing,
                          file_flag::open_reparse_point | file_flag::backup_semantics);
  ASSERT_TRUE(link);
  EXPECT_TRUE(get_file_information(*link)->attributes & file_attribute::reparse_point);
}

TEST_F(FilesTest, MoveReplacesOnlyWhenAsked) {
  const fs::path from = write("from", "new");
  const fs::path to = write("to", "old");
  auto refused = move_file(from, to, move_flag::none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win32_error::already_exists);
  EXPECT_EQ(read_file(to), "old");
  ASSERT_TRUE(move_file(from, to, move_flag::replace_existing));
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));

  auto gone = move_file(from, to, move_flag::replace_existing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, win32_error::file_not_found);
  auto no_directory = move_file(to, dir_ / "absent" / "to", move_flag::replace_existing);
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error().code, win32_error::path_not_found);
}

TEST_F(FilesTest, DeleteRemovesFilesAndLinksButNotDirectories) {
  const fs::path target = write("target", "x");
  if (!test_support::running_under_wine()) {
    fs::create_symlink(target, dir_ / "link");
    ASSERT_TRUE(delete_file(dir_ / "link"));
    EXPECT_TRUE(fs::exists(target));
  }
  ASSERT_TRUE(delete_file(target));
  EXPECT_FALSE(fs::exists(target));

  auto missing = delete_file(target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win32_error::file_not_found);
  fs::create_directory(dir_ / "sub");
  auto directory = delete_file(dir_ / "sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, win32_error::access_denied);
}

TEST_F(FilesTest, DirectoriesAreCreatedWithTheirParents) {
  auto single = platform::create_directory(dir_ / "a" / "b");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().code, win32_error::path_not_found);

  ASSERT_TRUE(platform::create_directories(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(platform::create_directories(dir_ / "a" / "b")) << "existing ones are fine";
  auto again = platform::create_directory(dir_ / "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, win32_error::already_exists);

  write("file", "x");
  auto over_file = platform::create_directories(dir_ / "file" / "sub");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().code, win32_error::already_exists);
}

TEST_F(FilesTest, AttributesNeedAnExistingName) {
  const fs::path path = write("f", "x");
  EXPECT_TRUE(set_file_attributes(path, file_attribute::temporary));
  EXPECT_TRUE(set_file_attributes(path, file_attribute::normal));
  auto missing = set_file_attributes(dir_ / "absent", file_attribute::normal);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win32_error::file_not_found);
}

}  // namespace
}  // namespace platform
