/*
 * Checks how the setup program opens a file for itself alone, both for its lock and for the
 * partial download. While one handle is open, a second open fails with Busy, and closing the
 * handle or ending the process frees the file again. Links and fifos at the name are refused with
 * Location, while an ordinary file keeps its bytes and a missing one is created empty. Several
 * tests need a second process to observe the lock, to bound a wait or to run without privileges.
 */
#include "release-setup/install_lock.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
#include <string>

#include "platform/files.hpp"
#ifdef _WIN32
#include "platform/process.hpp"
#endif
#include "test-support/files.hpp"
#ifndef _WIN32
#include "test-support/run_in_child.hpp"
#endif
#include "test-support/temp_dir.hpp"
#ifdef _WIN32
#include "test-support/test_dialog.hpp"
#endif
#include "test-support/wine.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class InstallLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable for the unprivileged child.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  // Owner rights are added back so that the temporary directory can be removed afterwards.
  void TearDown() override { fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add); }

  test_support::TempDir temp_;
  // Initialized from temp_, so it has to be declared after it.
  const fs::path dir_ = temp_.path();
};

#ifdef _WIN32
// Sharing modes hold between handles of one process too; the scripted dialog looks on from
// another process.
TEST_F(InstallLockTest, HeldLockGivesBusyAndKeepsOtherProcessesOutUntilClosed) {
  const fs::path lock = dir_ / "install-consent.lock";
  test_support::TestSystemRoot root;
  // Asks a separate process whether the lock can be taken. A probe that fails to start, exits with
  // an error or records anything but one result gives "no probe", so it can never be mistaken for
  // "free".
  auto probe = [&] {
    root.set_scenario("probe-lock KIV_LOCK\n");
    auto child = platform::start_process(
        platform::ProcessStart{.program = root.dialog_host(),
                               .environment = {root.scenario_entry(), {"KIV_LOCK", lock.string()}},
                               .input = platform::Stdio::null,
                               .output = platform::Stdio::null});
    if (!child || platform::wait_for_exit(child->process) != 0u) return std::string("no probe");
    const auto probes = root.record().lock_probes;
    return probes.size() == 1 ? probes[0] : std::string("no probe");
  };
  {
    auto held = open_exclusive_file(lock);
    ASSERT_TRUE(held);
    EXPECT_EQ(probe(), "held");
    auto second = open_exclusive_file(lock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), SetupFailure::Busy);
  }
  // The inner scope has closed the first handle by now, so this checks the release and not just a
  // second attempt.
  EXPECT_EQ(probe(), "free");
  EXPECT_TRUE(open_exclusive_file(lock)) << "the lock of a run that ended opens again";
}
#else
// The child takes the lock and keeps it while the parent tries. One pipe reports that the lock is
// held, the other keeps the child alive until the parent closes its end, so no step depends on
// timing.
TEST_F(InstallLockTest, HeldLockGivesBusyInAnotherProcessUntilItEnds) {
  const fs::path lock = dir_ / "install-consent.lock";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = open_exclusive_file(lock);
    const char state = held ? 'y' : 'n';
    (void)::write(ready[1], &state, 1);
    // The read blocks until the parent closes the write end and then returns at end of file. That
    // works only because the child has closed its own copy of that end.
    char done;
    (void)::read(release[0], &done, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char state = 0;
  // Waiting for this byte makes sure the child has tried the lock before the parent does.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'y');

  auto second = open_exclusive_file(lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SetupFailure::Busy);

  ::close(release[1]);
  // The child has to be gone before the next open, because its exit is what releases the lock.
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);
  EXPECT_TRUE(open_exclusive_file(lock)) << "the lock of a run that ended opens again";
}
#endif

// An open through a link would lock or create a file somewhere else. The hard link comes first
// because that check also runs under Wine, where the rest is skipped.
TEST_F(InstallLockTest, LinksAtTheNameGiveLocationAndTheTargetIsNeverOpened) {
  write_file(dir_ / "linked", "two names");
  fs::create_hard_link(dir_ / "linked", dir_ / "second-name");
  auto second_name = open_exclusive_file(dir_ / "second-name");
  ASSERT_FALSE(second_name);
  EXPECT_EQ(second_name.error(), SetupFailure::Location);

  if (test_support::running_under_wine()) {
    GTEST_SKIP() << "Wine has no reparse points: its links are the Unix ones below";
  }
  write_file(dir_ / "target", "keep");
  fs::create_directory(dir_ / "directory");
  fs::create_symlink(dir_ / "target", dir_ / "to-file");
  // Nothing exists at "absent", so an open that followed this link would create it.
  fs::create_symlink(dir_ / "absent", dir_ / "dangling");
  fs::create_directory_symlink(dir_ / "directory", dir_ / "to-directory");

  for (const char* name : {"to-file", "dangling", "to-directory"}) {
    auto opened = open_exclusive_file(dir_ / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), SetupFailure::Location) << name;
  }
  EXPECT_EQ(read_file(dir_ / "target"), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "absent")) << "a dangling link's target is not created";
  // No lock was left on the target through the link.
  EXPECT_TRUE(open_exclusive_file(dir_ / "target"));
}

#ifndef _WIN32
// The download would write into a fifo at the partial file's name; its open must not wait
// for a reader either. (Windows names are never fifos.)
TEST_F(InstallLockTest, FifoAtTheNameGivesLocationWithoutWaiting) {
  test_support::make_fifo(dir_ / "setup-abc.partial");
  // Opening a fifo can block until the other end is opened, so the attempt runs in a child with a
  // limit and a blocked open fails the test instead of hanging it.
  const int status = test_support::run_in_child_within(10, [&] {
    auto opened = open_exclusive_file(dir_ / "setup-abc.partial");
    return opened ? 0 : static_cast<int>(code_of(opened.error()));
  });
  EXPECT_EQ(status, code_of(SetupFailure::Location)) << "0: opened, 255: the open waited";
}

#endif

TEST_F(InstallLockTest, ExistingFileKeepsItsBytesAndMissingOneIsCreatedEmpty) {
  const fs::path partial = dir_ / "setup-abc.partial";
  write_file(partial, "first bytes");
  {
    // The handle is held only in this scope, and the content is read through it because the file
    // is locked against others.
    auto opened = open_exclusive_file(partial);
    ASSERT_TRUE(opened);
    // The buffer is larger than the 11 bytes written, so the comparison would also show anything
    // added after them.
    std::array<std::byte, 32> buffer{};
    auto n = platform::read(*opened, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *n), "first bytes")
        << "opened at position 0, not truncated";
  }
  const fs::path fresh = dir_ / "fresh.partial";
  // The temporary result closes the file at the end of the statement.
  ASSERT_TRUE(open_exclusive_file(fresh));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

TEST_F(InstallLockTest, OpenErrorsGoThroughTheFailureRule) {
  // A missing parent directory is reported as Other, unlike the denied permission below, which
  // gives Location.
  auto missing_parent = open_exclusive_file(dir_ / "absent" / "install-consent.lock");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error(), SetupFailure::Other);

#ifndef _WIN32
  // File modes bind an unprivileged child.
  const fs::path locked_dir = dir_ / "read-only";
  fs::create_directory(locked_dir);
  // Without write permission on the directory no new name can be created in it, while the child
  // can still enter it.
  fs::permissions(locked_dir, fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // A privileged user is not bound by file modes, so the open has to be tried without those
  // rights. Its failure code comes back as the exit status, with 0 for a successful open.
  const int status = test_support::run_as_unprivileged([&] {
    auto opened = open_exclusive_file(locked_dir / "install-consent.lock");
    return opened ? 0 : static_cast<int>(code_of(opened.error()));
  });
  EXPECT_EQ(status, code_of(SetupFailure::Location)) << "permission denied";
#endif
}

}  // namespace
}  // namespace release_setup
