// What killed runs left in the consent directory is removed, and nothing else.

#include "release-setup/stale_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test-support/files.hpp"
#ifndef _WIN32
#include "test-support/run_in_child.hpp"
#endif
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

std::string partial_name(char digit) {
  return "setup-" + std::string(64, digit) + ".partial";
}

class StaleFilesTest : public ::testing::Test {
 protected:
  // A launch directory as a run leaves it when killed during the launch.
  void launch_directory(const std::string& name) {
    fs::create_directory(dir_ / name);
    write_file(dir_ / name / "install-consent", "license\nterms\n1700000000\n");
    write_file(dir_ / name / "KivCode-Setup-1.2.3.exe", "MZ package");
  }

  test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path keep_ = dir_ / partial_name('a');
};

TEST_F(StaleFilesTest, LaunchDirectoriesAndOtherReleasesPartialFilesGoTheRestStays) {
  const char* removed[] = {".tmpAbC123", ".tmp000000", ".tmpzzzzzz"};
  for (const char* name : removed) launch_directory(name);
  write_file(dir_ / partial_name('b'), "an older release's first bytes");
  write_file(dir_ / partial_name('0'), "");

  // This run's partial file, and names that are not quite ours.
  std::vector<std::string> kept = {
      partial_name('a'),
      ".tmpAbC12",                                   // five characters
      ".tmpAbC1234",                                 // seven
      ".tmpAb-123",                                  // not a letter or digit
      "tmpAbC1234",                                  // no dot
      "setup-" + std::string(63, 'b') + ".partial",  // short digest
      "setup-" + std::string(64, 'b') + ".partial.old",
      "setup-18c2d4e5f6a7b8c9.jsonl",  // a setup log
      "install-consent",
      "install-consent.lock",
      "Varnu.KivCode.highest",
  };
#ifndef _WIN32
  // Names of another case (on Windows the same names as those removed).
  kept.push_back(".TMPAbC123");
  kept.push_back("setup-" + std::string(64, 'C') + ".partial");
  launch_directory(".TMPAbC123");
#endif
  launch_directory(".tmpAbC12");
  launch_directory(".tmpAbC1234");
  launch_directory(".tmpAb-123");
  launch_directory("tmpAbC1234");
  for (const std::string& name : kept) {
    if (!fs::exists(dir_ / name)) write_file(dir_ / name, "kept");
  }
  // A file with a launch directory's name, and a directory with a partial file's.
  write_file(dir_ / ".tmpFiLe01", "kept");
  fs::create_directory(dir_ / partial_name('c'));
  write_file(dir_ / partial_name('c') / "inside", "kept");

  EXPECT_TRUE(remove_stale_setup_files(dir_, keep_));
  for (const char* name : removed) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_FALSE(fs::exists(dir_ / partial_name('b')));
  EXPECT_FALSE(fs::exists(dir_ / partial_name('0')));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(test_support::read_file(dir_ / partial_name('a')), "kept");
  EXPECT_TRUE(fs::exists(dir_ / ".tmpAbC12" / "KivCode-Setup-1.2.3.exe"));
  EXPECT_TRUE(fs::exists(dir_ / ".tmpFiLe01"));
  EXPECT_TRUE(fs::exists(dir_ / partial_name('c') / "inside"));
}

TEST_F(StaleFilesTest, NothingToRemoveIsNoFailureAMissingDirectoryIs) {
  EXPECT_TRUE(remove_stale_setup_files(dir_, keep_));
  EXPECT_FALSE(remove_stale_setup_files(dir_ / "missing", keep_));
}

#ifndef _WIN32
// A link with our naming is not ours: neither it nor what it points to is touched.
TEST_F(StaleFilesTest, LinksAreLeftAloneWithWhatTheyPointTo) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  write_file(elsewhere / "precious", "kept");
  write_file(elsewhere / "file", "kept");
  fs::create_directory_symlink(elsewhere, dir_ / ".tmpLiNk00");
  fs::create_symlink(elsewhere / "file", dir_ / partial_name('d'));

  EXPECT_TRUE(remove_stale_setup_files(dir_, keep_));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".tmpLiNk00"));
  EXPECT_TRUE(fs::is_symlink(dir_ / partial_name('d')));
  EXPECT_EQ(test_support::read_file(elsewhere / "precious"), "kept");
  EXPECT_EQ(test_support::read_file(elsewhere / "file"), "kept");
}

// What cannot be removed is reported, and the rest is removed all the same.
TEST_F(StaleFilesTest, AFailedRemovalIsReportedAndTheRestStillGoes) {
  launch_directory(".tmpStUcK0");
  write_file(dir_ / partial_name('e'), "stale");
  // Writable for the unprivileged child, except the stuck directory's inside.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(dir_ / ".tmpStUcK0", fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  const int status = test_support::run_as_unprivileged(
      [&] { return remove_stale_setup_files(dir_, keep_) ? 1 : 0; });
  fs::permissions(dir_ / ".tmpStUcK0", fs::perms::owner_all);
  ASSERT_NE(status, 250) << "could not drop privileges";
  EXPECT_EQ(status, 0) << "the failed removal was not reported";
  EXPECT_TRUE(fs::exists(dir_ / ".tmpStUcK0" / "KivCode-Setup-1.2.3.exe"));
  EXPECT_FALSE(fs::exists(dir_ / partial_name('e')));
}
#endif

}  // namespace
}  // namespace release_setup
