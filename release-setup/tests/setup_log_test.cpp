/*
 * Checks that open_setup_log makes a new file that others may use while it is open, and that a log
 * that cannot be opened or written costs one notice on stderr and a false result. The two
 * reporting helpers take the result of the open or the write directly, so failures can be passed
 * in without a real disk error.
 */
#include "release-setup/setup_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "test-support/files.hpp"
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;

class SetupLogTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(SetupLogTest, LogIsANewFileSharedWithEveryone) {
  const fs::path log = dir_ / "setup-1a2b.jsonl";
  auto opened = open_setup_log(log);
  ASSERT_TRUE(opened) << platform::describe(opened.error());
  ASSERT_TRUE(platform::write_all(*opened, "{\"a\":1}\n"));
  // The dialog reads and the setup program appends while the program holds it.
  auto reader = platform::create_file(
      log, platform::access::read | platform::access::write,
      platform::share::read | platform::share::write | platform::share::remove,
      platform::Disposition::open_existing);
  EXPECT_TRUE(reader);
  // A handle that shares everything takes no lock, so the probe is what tells sharing apart.
  EXPECT_EQ(test_support::probe_locks(log), (test_support::LockProbe{true, true}))
      << "the program's handle keeps nobody out";
  // Both opened and reader are still open here. Windows refuses a delete unless each open handle
  // shares it, so reader needs share::remove as well.
  EXPECT_TRUE(platform::delete_file(log)) << "it may be deleted meanwhile";
}

TEST_F(SetupLogTest, ExistingNameOrLinkIsNeverReused) {
  test_support::write_file(dir_ / "existing.jsonl", "someone else's");
  // The link's target does not exist, so fs::exists would call this name free and a plain create
  // could follow the link and make the target. The open must fail on the link itself.
  fs::create_symlink(dir_ / "target.jsonl", dir_ / "dangling.jsonl");
  for (const char* name : {"existing.jsonl", "dangling.jsonl"}) {
    auto opened = open_setup_log(dir_ / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().code, platform::win32_error::file_exists) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "target.jsonl"));
  EXPECT_EQ(test_support::read_file(dir_ / "existing.jsonl"), "someone else's");
}

TEST_F(SetupLogTest, UnavailableLogPrintsTheNoticeOnce) {
  ::testing::internal::CaptureStderr();
  // The parent directory is never created, which makes the open fail. Comparing the whole captured
  // text also catches a notice printed twice.
  EXPECT_FALSE(setup_log_or_unavailable(open_setup_log(dir_ / "absent" / "setup.jsonl")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "setup_progress_unavailable\n");

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(setup_log_or_unavailable(open_setup_log(dir_ / "setup.jsonl")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SetupLogTest, FailedWriteGivesFalseAfterTheNotice) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(report_log_write({}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(report_log_write(platform::fail(platform::win32_error::disk_full)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "setup_progress_unavailable\n");
}

}  // namespace
}  // namespace release_setup
