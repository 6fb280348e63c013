/*
 * Runs the consent code against real files in a temporary directory: the receipt that records the
 * accepted license and terms, and the floor file that holds the highest release version. Tests put
 * file contents in place, call the read, write or verdict functions, then check both the result
 * and what is left in the directory. The verdict joins the installed version, the floor and the
 * receipt, in that order of precedence. Cases that need a file size limit, fewer rights or a time
 * limit run in a child process and bring their result back as an exit status, which status_of
 * encodes.
 */
#include "release-setup/consent.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include "test-support/file_calls.hpp"
#endif
#include "test-support/files.hpp"
#ifndef _WIN32
#include "test-support/run_in_child.hpp"
#endif
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wine.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedVariable;
using test_support::write_file;

#ifndef _WIN32
using test_support::run_as_unprivileged;
using test_support::run_in_child;

// A child whose files cannot grow beyond `limit` bytes: its writes fail part way.
int exit_status_with_file_limit(rlim_t limit, const std::function<int()>& body) {
  // The limit is set in a child because it applies to the whole process and would break later
  // writes of the test program. SIGXFSZ must be ignored, or the first write over the limit would
  // kill the child instead of failing with an error the code can handle.
  return run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{limit, limit};
    // A status of its own, so a limit that could not be set is not taken for the body's 0 or 1.
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 251;
    return body();
  });
}
#endif

// A verdict as one exit status: the stop code, 100 below the floor, 200 + 2 * requirement +
// raise_floor to proceed.
int status_of(const ConsentVerdict& verdict) {
  if (const auto* s = std::get_if<ConsentVerdict::Stop>(&verdict.value)) {
    return code_of(s->code);
  }
  if (std::holds_alternative<ConsentVerdict::BelowFloor>(verdict.value)) return 100;
  const auto& p = std::get<ConsentVerdict::Proceed>(verdict.value);
  // Doubling leaves the lowest bit free for raise_floor, so the two parts cannot blur: a
  // requirement of value 1 gives 202, or 203 when the floor is to be raised. The sum has to stay
  // within 255 to survive as an exit status.
  return 200 + 2 * static_cast<int>(p.requirement) + (p.raise_floor ? 1 : 0);
}

ConsentVerdict proceed(ConsentRequirement requirement, bool raise_floor) {
  return {ConsentVerdict::Proceed{requirement, raise_floor}};
}
ConsentVerdict stop(SetupFailure code) {
  return {ConsentVerdict::Stop{code}};
}
const ConsentVerdict below_floor{ConsentVerdict::BelowFloor{}};

// Mode 0755: an unprivileged child can pass through and list the directory, so a denial in a test
// comes from what that test arranged.
constexpr fs::perms readable_dir = fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec;
// Mode 0555: files inside can still be reached, but a process without special rights can create,
// rename or remove nothing there.
constexpr fs::perms read_only_dir = fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;

// Each test starts with local_ present and consent_dir_ absent. Tests that need the second one
// create it themselves or through put().
class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set explicitly because the mode of a new directory depends on the umask.
    fs::permissions(root_, readable_dir);
    fs::create_directory(local_);
    fs::permissions(local_, readable_dir);
  }
  void TearDown() override {
    // Some tests leave these directories closed or read-only, which could keep temp_ from being
    // removed. local_ comes first, since consent_dir_ cannot be reached while its parent is
    // closed. Errors are ignored because consent_dir_ may not exist.
    for (const fs::path& dir : {local_, consent_dir_}) {
      std::error_code ignored;
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }

  // "L1" and "T1" are the license and terms on offer throughout, so a receipt that starts with
  // "L1\nT1\n" and has a valid third line needs no new consent.
  ConsentContext context(std::string_view version = "2.0.0") const {
    return {receipt_, "Varnu.KivCode.Desktop", version, "L1", "T1"};
  }
  fs::path floor_file() const { return consent_dir_ / "Varnu.KivCode.Desktop.highest"; }

  void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), readable_dir);
    write_file(path, content);
  }
  // Lists everything in the directory, so comparing with an exact list also reveals a leftover
  // temporary file. Sorted because directory iteration has no fixed order.
  std::vector<std::string> consent_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(consent_dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: the paths below are built from it in declaration order.
  test_support::TempDir temp_;
  const fs::path root_ = temp_.path();
  const fs::path local_ = root_ / "Local";
  const fs::path consent_dir_ = local_ / "Varnu";
  const fs::path receipt_ = consent_dir_ / "install-consent";
};

// An unset, empty or relative value gives an error, not a path relative to the current directory.
// What counts as absolute follows the platform, hence the two sets of cases.
TEST_F(ConsentTest, ReceiptPathNeedsAnAbsoluteLocalAppData) {
  struct Case {
    const char* value;  // null: unset
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
#ifdef _WIN32
      {"C:\\Users\\u\\AppData\\Local",
       fs::path("C:\\Users\\u\\AppData\\Local\\Varnu\\install-consent")},
      {"C:\\", fs::path("C:\\Varnu\\install-consent")},
      // Rooted on no drive, or on a drive's current directory: not absolute here.
      {"/home/user/AppData/Local", std::nullopt},
      {"C:Local", std::nullopt},
#else
      {"/home/user/AppData/Local", fs::path("/home/user/AppData/Local/Varnu/install-consent")},
      {"/", fs::path("/Varnu/install-consent")},
#endif
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"AppData\\Local", std::nullopt},
      {"relative/Local", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedVariable variable("LOCALAPPDATA", c.value);
    const auto path = default_receipt_path();
    if (c.expected) {
      ASSERT_TRUE(path) << c.value;
      EXPECT_EQ(*path, *c.expected);
    } else {
      ASSERT_FALSE(path) << (c.value ? c.value : "(unset)");
      EXPECT_EQ(describe(path.error()), "install_consent_directory_unavailable");
      EXPECT_EQ(failure_from_io(path.error()), SetupFailure::Other);
    }
  }
}

TEST_F(ConsentTest, ReceiptLinesDecideWhatStillNeedsConsent) {
  using enum ConsentRequirement;
  struct Case {
    std::string content;
    ConsentRequirement expected;
  };
  // A mismatch in one line asks for that part alone, but a malformed file asks for both even where
  // its first lines match. The third line must be an unsigned 64-bit decimal: 18446744073709551615
  // is the largest and passes, one more gives Both. A plus sign and leading zeros are accepted,
  // blanks and a minus are not. Bytes that are not UTF-8 spoil the whole file, so "L1\xFF" gives
  // Both where a plain mismatch would give License.
  const Case cases[] = {
      {"L1\nT1\n1700000000\n", Neither},
      {"L1\r\nT1\r\n1700000000\r\n", Neither},
      {"L1\nT1\n1700000000", Neither},
      {"L1\nT1\n+5\n", Neither},
      {"L1\nT1\n007\n", Neither},
      {"L1\nT1\n18446744073709551615\n", Neither},
      {"L1\nT2\n5\n", Terms},
      {"L2\nT1\n5\n", License},
      {"l1\nT1\n5\n", License},
      {"L1 \nT1\n5\n", License},
      {"L1\r\r\nT1\n5\n", License},  // only the CR right before the LF is a line end
      {"L2\nT2\n5\n", Both},
      {"L1\nT1\n5\n\n", Both},
      {"L1\nT1\n5\n\r\n", Both},
      {"L1\nT1\n\n", Both},
      {"L1\nT1\n", Both},
      {"L1\nT1", Both},
      {"", Both},
      {"L1\nT1\n-5\n", Both},
      {"L1\nT1\n+\n", Both},
      {"L1\nT1\n-\n", Both},
      {"L1\nT1\n5 \n", Both},
      {"L1\nT1\n 5\n", Both},
      {"L1\nT1\n5\r", Both},
      {"L1\nT1\n5x\n", Both},
      {"L1\nT1\n18446744073709551616\n", Both},
      {"L1\xFF\nT1\n5\n", Both},
      {"L1\nT1\xED\xA0\x80\n5\n", Both},
  };
  for (const Case& c : cases) {
    put(receipt_, c.content);
    const auto requirement = read_consent_receipt(receipt_, "L1", "T1");
    ASSERT_TRUE(requirement);
    EXPECT_EQ(*requirement, c.expected) << testing::PrintToString(c.content);
  }
}

TEST_F(ConsentTest, ReceiptOverTheReadLimitAsksForBoth) {
  // license line + LF + "T1\n" + "5\n": 256 bytes in all, then one more.
  const std::string fits(250, 'L');
  put(receipt_, fits + "\nT1\n5\n");
  // Guards the arithmetic above: if the file were not exactly at the limit, the next two checks
  // would say nothing about it.
  ASSERT_EQ(fs::file_size(receipt_), 256u);
  EXPECT_EQ(read_consent_receipt(receipt_, fits, "T1"), ConsentRequirement::Neither);

  // The receipt matches what is asked for, so its size alone causes Both. Cutting the 257 bytes to
  // 256 would drop just the last line feed, and a receipt without it is valid, so a reader that
  // truncated instead of refusing would answer Neither and fail here.
  const std::string over(251, 'L');
  put(receipt_, over + "\nT1\n5\n");
  EXPECT_EQ(read_consent_receipt(receipt_, over, "T1"), ConsentRequirement::Both);
}

TEST_F(ConsentTest, MissingReceiptOrDirectoryAsksForBoth) {
  // Absence is an answer and not an error, whether the file alone is absent or the directories
  // above it too.
  EXPECT_EQ(read_consent_receipt(receipt_, "L1", "T1"), ConsentRequirement::Both);
  EXPECT_EQ(read_consent_receipt(root_ / "absent" / "Varnu" / "install-consent", "L1", "T1"),
            ConsentRequirement::Both);
}

TEST_F(ConsentTest, WrittenReceiptReadsBackAndCreatesItsDirectory) {
  // The clock is read on both sides of the write, so the stored time can be checked against a
  // range without knowing it exactly.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(write_consent_receipt(receipt_, "L1", "T1"));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(read_consent_receipt(receipt_, "L1", "T1"), ConsentRequirement::Neither);
  EXPECT_EQ(consent_files(), std::vector<std::string>{"install-consent"});

  const std::string text = read_file(receipt_);
  ASSERT_TRUE(text.starts_with("L1\nT1\n") && text.ends_with("\n")) << text;
  // "L1\nT1\n" takes 6 bytes and the final line feed 1. A text of 17 bytes thus leaves the 10
  // digits of the time.
  const std::string seconds = text.substr(6, text.size() - 7);
  ASSERT_FALSE(seconds.empty());
  // Checked separately because std::stoll would quietly accept leading zeros.
  EXPECT_NE(seconds.front(), '0');
  // Cuts to whole seconds like the stored value. With fractions kept, a receipt written in the
  // same second as `before` would seem older than it.
  auto since_epoch = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(seconds), since_epoch(before));
  EXPECT_LE(std::stoll(seconds), since_epoch(after));

  // The second write replaces the first receipt. Only the license differs from what is then asked,
  // so the answer is License and not Both.
  ASSERT_TRUE(write_consent_receipt(receipt_, "L2", "T1"));
  EXPECT_EQ(read_consent_receipt(receipt_, "L1", "T1"), ConsentRequirement::License);
}

TEST_F(ConsentTest, FailedReceiptWriteKeepsTheOldReceiptAndNoTemporaryFile) {
#ifndef _WIN32
  put(receipt_, "OLD\nT1\n5\n");
  // With 4 bytes allowed, the new receipt breaks off after "L1\nT". The old content checked next
  // can survive only if the write went to another file first.
  const int status = exit_status_with_file_limit(
      4, [&] { return write_consent_receipt(receipt_, "L1", "T1") ? 0 : 1; });
  EXPECT_EQ(status, 1) << "a write cut short by the file size limit fails";
  EXPECT_EQ(read_file(receipt_), "OLD\nT1\n5\n");
  EXPECT_EQ(consent_files(), std::vector<std::string>{"install-consent"});
  // The file has to go before a directory can take its name.
  fs::remove(receipt_);
#endif

  // A move that cannot replace the target (a directory stands there).
  fs::create_directories(receipt_ / "inside");
  const auto moved = write_consent_receipt(receipt_, "L1", "T1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(failure_from_io(moved.error()), SetupFailure::Location);
  // The one name listed is now the directory itself, so the temporary file of the failed move has
  // been removed.
  EXPECT_EQ(consent_files(), std::vector<std::string>{"install-consent"});
}

#ifndef _WIN32
// The calls are recorded by wrapping the C library's, which the Windows build does not use.

// The receipt and the floor are replaced alike: a fresh temporary file beside the target is
// flushed to disk and then moved over it.
TEST_F(ConsentTest, ReplacementsFlushAFreshTemporaryFileBeforeMovingIt) {
  ASSERT_TRUE(fs::create_directory(consent_dir_));
  struct Case {
    const char* label;
    fs::path target;
    std::regex temporary;
    std::function<bool()> write;
  };
  // The two writers name their temporary files differently: the receipt uses the process id and a
  // number that does not start with 0, the floor uses ".tmp" and six letters or digits.
  const Case cases[] = {
      {"receipt", receipt_,
       std::regex("install-consent\\." + std::to_string(::getpid()) + "-[1-9][0-9]*\\.new"),
       [&] { return write_consent_receipt(receipt_, "L1", "T1").has_value(); }},
      {"floor", floor_file(), std::regex("\\.tmp[A-Za-z0-9]{6}"),
       [&] { return raise_release_floor(context()).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<fs::path> temporaries;
    // The second round writes over an existing target and supplies a second temporary name to
    // compare with the first.
    for (int round = 0; round < 2; ++round) {
      const test_support::FileCallLog log;
      ASSERT_TRUE(c.write());
      const auto calls = log.calls();
      ASSERT_FALSE(calls.empty());
      // The move has to be the last recorded call. Any fsync found in the same list therefore came
      // before it, which is how the order is proved without comparing positions.
      const test_support::FileCall& moved = calls.back();
      ASSERT_EQ(moved.call, "rename");
      EXPECT_EQ(moved.target, c.target);
      EXPECT_EQ(moved.path.parent_path(), consent_dir_);
      EXPECT_TRUE(std::regex_match(moved.path.filename().string(), c.temporary)) << moved.path;
      // Paths are compared in canonical form because the two calls may spell the same file
      // differently.
      const auto flushed = std::ranges::find_if(calls, [&](const test_support::FileCall& call) {
        return call.call == "fsync" &&
               fs::weakly_canonical(call.path) == fs::weakly_canonical(moved.path);
      });
      EXPECT_NE(flushed, calls.end()) << "the temporary file is flushed before it moves";
      temporaries.push_back(moved.path);
    }
    EXPECT_NE(temporaries[0], temporaries[1]) << "each write takes a fresh temporary name";
  }
}

// A failed flush removes the temporary file and leaves the old one. When the removal fails
// too, the receipt reports the removal (a file was left behind) and the floor its step.
TEST_F(ConsentTest, FailedReplacementRemovesTheTemporaryFileAndKeepsTheOld) {
  // Both lambdas reduce their result to 0 or a stop code. The receipt's error is an I/O error that
  // still has to be mapped by failure_from_io, while the floor's error is already a SetupFailure.
  const auto receipt = [&] {
    const auto written = write_consent_receipt(receipt_, "L1", "T1");
    return written ? 0 : static_cast<int>(code_of(failure_from_io(written.error())));
  };
  const auto floor = [&] {
    const auto raised = raise_release_floor(context());
    return raised ? 0 : static_cast<int>(code_of(raised.error()));
  };
  struct Case {
    const char* label;
    std::function<int()> write;
    fs::path target;
    bool removal_fails;
    SetupFailure expected;
  };
  const Case cases[] = {
      {"receipt", receipt, receipt_, false, SetupFailure::Disk},
      {"receipt, removal failing too", receipt, receipt_, true, SetupFailure::Location},
      {"floor", floor, floor_file(), false, SetupFailure::Disk},
      {"floor, removal failing too", floor, floor_file(), true, SetupFailure::Disk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the temporary file that a case with a failing removal leaves behind, which would
    // otherwise show up in the next case's listing.
    fs::remove_all(consent_dir_);
    put(c.target, "old");
    test_support::FileCallLog log;
    log.fail("fsync", ENOSPC);                        // storage full: 11
    if (c.removal_fails) log.fail("unlink", EACCES);  // permission denied: 16
    // With both calls failing, the receipt gives 16 for the unlink and the floor gives 11 for the
    // fsync.
    EXPECT_EQ(c.write(), code_of(c.expected));
    EXPECT_EQ(read_file(c.target), "old");
    // Not checked when the removal fails, because the temporary file is then still there.
    if (!c.removal_fails) {
      EXPECT_EQ(consent_files(), std::vector<std::string>{c.target.filename().string()});
    }
  }
}

#endif

TEST_F(ConsentTest, RequirementChecksInstalledThenFloorThenReceipt) {
  using enum SetupFailure;
  using enum ConsentRequirement;
  const std::string matching = "L1\nT1\n5\n";
  struct Case {
    const char* label;
    std::optional<std::string_view> installed;
    std::string_view version;
    std::optional<std::string> floor;
    std::optional<std::string> receipt;
    ConsentVerdict expected;
  };
  // Most rows carry a matching receipt, so the step named in the label decides the verdict. Rows
  // with two faults fix the order: installed "x" with floor "bad" gives Conflict, not Candidate.
  // The long floors sit at the read limit: "2.0.0" and 60 blanks make 65 bytes, one too many,
  // hence Candidate. 64 letters and a two-byte character make 66, and a read stopped at 65 keeps
  // half of that character, which is no UTF-8, hence Other.
  const Case cases[] = {
      {"nothing yet", std::nullopt, "2.0.0", std::nullopt, std::nullopt, proceed(Both, true)},
      {"matching receipt", std::nullopt, "2.0.0", std::nullopt, matching, proceed(Neither, true)},
      {"offer older than installed", "1.4.0", "1.3.9", std::nullopt, matching, stop(Older)},
      {"offer equal to installed", "1.4.0", "1.4.0", std::nullopt, matching,
       proceed(Neither, true)},
      {"installed not a version", "01.4.0", "1.4.0", std::nullopt, matching, stop(Conflict)},
      {"installed empty", "", "1.4.0", std::nullopt, matching, stop(Conflict)},
      {"installed with a blank", "1.4.0 ", "1.4.0", std::nullopt, matching, stop(Conflict)},
      {"offer not a version with installed", "1.4.0", "1.4", std::nullopt, matching,
       stop(Manifest)},
      {"offer not parsed without installed or floor", std::nullopt, "not a version", std::nullopt,
       matching, proceed(Neither, true)},
      {"installed wins over a bad floor", "2.0.0", "1.0.0", "bad", matching, stop(Older)},
      {"bad installed wins over a bad floor", "x", "1.0.0", "bad", matching, stop(Conflict)},
      {"below the floor", std::nullopt, "1.9.9", "2.0.0", matching, below_floor},
      {"at the floor", std::nullopt, "2.0.0", "2.0.0", matching, proceed(Neither, false)},
      {"above the floor", std::nullopt, "2.0.0", "1.0.0", matching, proceed(Neither, true)},
      {"floor with a line end", std::nullopt, "2.0.0", "2.0.0\n", matching, stop(Candidate)},
      {"empty floor file", std::nullopt, "2.0.0", "", matching, stop(Candidate)},
      {"floor over 64 bytes", std::nullopt, "2.0.0", "2.0.0" + std::string(60, ' '), matching,
       stop(Candidate)},
      {"floor not UTF-8", std::nullopt, "2.0.0", "2.0.\xFF", matching, stop(Other)},
      {"character cut at 65 bytes", std::nullopt, "2.0.0", std::string(64, 'a') + "\xC3\xA9",
       matching, stop(Other)},
      {"offer not a version with a floor", std::nullopt, "2.0", "1.0.0", matching, stop(Manifest)},
      {"floor equal but receipt differs", std::nullopt, "2.0.0", "2.0.0", "L1\nT0\n5\n",
       proceed(Terms, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case builds its directory anew, so a floor or receipt that the row leaves out is
    // really absent.
    fs::remove_all(consent_dir_);
    fs::create_directory(consent_dir_);
    if (c.floor) put(floor_file(), *c.floor);
    if (c.receipt) put(receipt_, *c.receipt);
    EXPECT_EQ(status_of(consent_requirement(context(c.version), c.installed)),
              status_of(c.expected));
  }
}

#ifndef _WIN32
// Neither file can be a fifo or a device: the read neither waits for a writer nor takes a
// device's bytes, it fails. (Windows names are never fifos.)
TEST_F(ConsentTest, ReceiptOrFloorThatIsNoFileIsAFailedRead) {
  struct Case {
    const char* label;
    fs::path path;
    bool fifo;  // else a link to a device
  };
  const Case cases[] = {
      {"receipt fifo", receipt_, true},
      {"floor fifo", floor_file(), true},
      {"receipt device", receipt_, false},
      {"floor device", floor_file(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(consent_dir_);
    // The receipt is valid before one path is replaced, so in the floor cases nothing but the
    // floor can cause the failure.
    put(receipt_, "L1\nT1\n5\n");
    fs::remove(c.path);
    if (c.fifo) {
      test_support::make_fifo(c.path);
    } else {
      // /dev/zero yields bytes without end, so reading it as if it were a file would find content
      // instead of an error.
      fs::create_symlink("/dev/zero", c.path);
    }
    // Opening a fifo for reading can block until a writer comes. The child's time limit turns such
    // a wait into a failed check instead of a test run that hangs.
    const int status = test_support::run_in_child_within(
        10, [&] { return status_of(consent_requirement(context(), std::nullopt)); });
    EXPECT_EQ(status, code_of(SetupFailure::Location)) << "255: the read waited";
  }
}

#endif

TEST_F(ConsentTest, FirstRunFindsNothingAndCreatesNothing) {
  // With no floor on disk the verdict asks for it to be raised, but working out the verdict must
  // not create even the directory.
  EXPECT_EQ(consent_requirement(context(), std::nullopt), proceed(ConsentRequirement::Both, true));
  EXPECT_FALSE(fs::exists(consent_dir_));

  // Neither the consent directory nor LOCALAPPDATA itself exist.
  ConsentContext deeper = context();
  deeper.receipt_path = root_ / "absent" / "Varnu" / "install-consent";
  // The installed 1.0.0 is older than the offered 2.0.0, so it does not stop the run and the
  // absent directories alone shape the answer.
  EXPECT_EQ(consent_requirement(deeper, "1.0.0"), proceed(ConsentRequirement::Both, true));
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(ConsentTest, LinkedConsentDirectoryOrPathWithoutParentGivesLocation) {
  ConsentContext bare = context();
  // A bare file name has no parent directory that could be checked.
  bare.receipt_path = "install-consent";
  EXPECT_EQ(consent_requirement(bare, std::nullopt), stop(SetupFailure::Location));

  if (test_support::running_under_wine()) {
    GTEST_SKIP() << "Wine has no reparse points: its links are the Unix ones below";
  }
  fs::create_directory(root_ / "elsewhere");
  // The link leads to a real, writable directory, so it is refused for being a link and not
  // because its target cannot be used.
  fs::create_directory_symlink(root_ / "elsewhere", consent_dir_);
  EXPECT_EQ(check_consent_directory(context()), std::unexpected(SetupFailure::Location));
  // An installed version that does not parse gives Conflict on its own. Getting Location shows
  // that the directory check ran before it.
  EXPECT_EQ(consent_requirement(context(), "not a version"), stop(SetupFailure::Location))
      << "the directory is checked first";
  EXPECT_EQ(raise_release_floor(context()), std::unexpected(SetupFailure::Location));
  // Looks behind the link: the refused calls, the floor raise among them, wrote nothing through
  // it.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

#ifndef _WIN32
// File modes and an unprivileged child are POSIX's.
TEST_F(ConsentTest, PermissionDeniedGivesLocation) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"receipt unreadable",
       [&] {
         put(receipt_, "L1\nT1\n5\n");
         fs::permissions(receipt_, fs::perms::none);
       }},
      {"floor unreadable",
       [&] {
         put(floor_file(), "1.0.0");
         fs::permissions(floor_file(), fs::perms::none);
       }},
      {"consent directory out of reach",
       [&] {
         fs::create_directory(consent_dir_);
         fs::permissions(local_, fs::perms::none);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The last case closes local_, and a closed parent would stop an unprivileged run from
    // removing consent_dir_ here, so access is restored first.
    fs::permissions(local_, readable_dir);
    fs::remove_all(consent_dir_);
    c.arrange();
    // The check runs in an unprivileged child because root is not held back by file modes and
    // would read the files anyway.
    const int status = run_as_unprivileged(
        [&] { return status_of(consent_requirement(context(), std::nullopt)); });
    EXPECT_EQ(status, code_of(SetupFailure::Location));
  }
}

#endif

TEST_F(ConsentTest, RaisedFloorHoldsTheOfferedVersionAlone) {
  ASSERT_TRUE(fs::create_directory(consent_dir_));
  ASSERT_TRUE(raise_release_floor(context("1.0.0")));
  // The exact text matters: a floor with a line end is refused with Candidate when it is read, so
  // the writer must not add one.
  EXPECT_EQ(read_file(floor_file()), "1.0.0");
  ASSERT_TRUE(raise_release_floor(context("2.10.3")));
  EXPECT_EQ(read_file(floor_file()), "2.10.3");
  EXPECT_EQ(consent_files(), std::vector<std::string>{"Varnu.KivCode.Desktop.highest"})
      << "no temporary file is left";
  // Reads the floor back through the verdict: the offer now equals it, so no further raise is
  // asked. Both remains because no receipt was written.
  EXPECT_EQ(consent_requirement(context("2.10.3"), std::nullopt),
            proceed(ConsentRequirement::Both, false));
}

#ifndef _WIN32
// A file size limit and an unprivileged child are POSIX's.
TEST_F(ConsentTest, FailedFloorRaiseKeepsTheOldFloor) {
  put(floor_file(), "1.0.0");
  // "2.0.0" needs 5 bytes and 1 is allowed, so the write fails part way. The stop code comes back
  // as the child's exit status, and the parent then inspects the files.
  const int cut_short = exit_status_with_file_limit(1, [&] {
    const auto raised = raise_release_floor(context("2.0.0"));
    return raised ? 0 : static_cast<int>(code_of(raised.error()));
  });
  EXPECT_EQ(cut_short, code_of(SetupFailure::Other));
  EXPECT_EQ(read_file(floor_file()), "1.0.0");
  EXPECT_EQ(consent_files(), std::vector<std::string>{"Varnu.KivCode.Desktop.highest"});

  // Now the directory refuses new files, so the raise cannot put a temporary file beside the
  // target. The old floor stays readable, which lets the last check compare it.
  fs::permissions(consent_dir_, read_only_dir);
  const int denied = run_as_unprivileged([&] {
    const auto raised = raise_release_floor(context("2.0.0"));
    return raised ? 0 : static_cast<int>(code_of(raised.error()));
  });
  EXPECT_EQ(denied, code_of(SetupFailure::Location));
  EXPECT_EQ(read_file(floor_file()), "1.0.0");
}
#endif

}  // namespace
}  // namespace release_setup
