/*
 * Takes a setup package from its partial file to a judged reply. A launch moves the file into a
 * launch directory, lets a callback verify it there, runs it and hands back its exit status and
 * output. The fixture's child program is steered by a scenario file in the launch directory and
 * tells what it was given through a record file in the consent directory. The tests without the
 * fixture cover the steps around a launch: making and removing the directory, judging the reply
 * and refreshing the consent receipt.
 */
#include "release-setup/launch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/setup_child.hpp"
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_child_record;
using test_support::read_file;
using test_support::ScopedVariable;
using test_support::write_file;

const std::vector<std::string> profile_arguments = {"--quiet", "--accept-install-terms",
                                                    "--online"};

// A launch uses up the partial file, so a test that launches several times calls prepare() before
// each one.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override { prepare(); }

  // A fresh launch directory and a partial file that holds the stand-in setup program.
  void prepare() {
    auto made = create_launch_directory(consent_.path());
    ASSERT_TRUE(made.has_value());
    launch_directory_ = *made;
    partial_ = consent_.path() / "setup-aa.partial";
    // SetUp() has already put a partial file here when a looping test prepares its first case;
    // without overwriting, the copy would throw.
    fs::copy_file(test_support::setup_child_program(), partial_,
                  fs::copy_options::overwrite_existing);
    // Only the size is taken from the copied file. The digests are fixed text, which is enough
    // because the callback in launch() decides the verification and merely checks that sha512
    // arrives unchanged.
    package_ = InstallerPackage{.name = "kiv-code-setup-1.2.3.exe",
                                .sha256 = std::string(64, 'a'),
                                .sha512 = std::string(128, 'b'),
                                .size = fs::file_size(partial_),
                                .license_revision = "lic-7",
                                .terms_revision = "terms-9"};
  }

  fs::path record_path() const { return consent_.path() / "child.record"; }
  // Where the package stands after the move: the launch directory, under the package's own name
  // instead of the partial file's.
  fs::path program() const { return launch_directory_ / package_.name; }

  // The child records what it was given, prints `output` and exits with `exit_step`.
  void answer(std::string_view output, std::string_view exit_step = "exit 0") const {
    // The output goes through a file of its own, so it needs no quoting in the scenario, and a
    // test can compare what was read with that file.
    write_file(consent_.path() / "answer", output);
    // The steps run in order, so the record is written before the child prints or exits. The
    // scenario lies in the current launch directory: call this after prepare(), which switches to
    // a new one.
    write_file(launch_directory_ / "scenario", "record " + record_path().string() + "\noutput " +
                                                   (consent_.path() / "answer").string() + "\n" +
                                                   std::string(exit_step) + "\n");
  }

  // Runs launch_installer with a callback that takes the place of the real verification: it notes
  // the path, then either refuses with refusal_ or gives back an open handle to the file.
  std::expected<InstallerRun, SetupFailure> launch(
      const std::optional<fs::path>& setup_log = std::nullopt) {
    return launch_installer(package_, launch_directory_, partial_, profile_arguments, setup_log,
                            [this](const fs::path& path, const InstallerPackage& package)
                                -> std::expected<platform::Handle, VerificationFailure> {
                              // Noted before the refusal, so that verified_ also shows the calls
                              // that were refused.
                              verified_.push_back(path);
                              EXPECT_EQ(package.sha512, package_.sha512);
                              if (refusal_) return std::unexpected(*refusal_);
                              // The handle is shared for reading only and passes to
                              // launch_installer, which has to keep it while the program runs; the
                              // child's record shows this as "held".
                              auto file = platform::create_file(
                                  path, platform::access::read, platform::share::read,
                                  platform::Disposition::open_existing);
                              EXPECT_TRUE(file.has_value());
                              return std::move(*file);
                            });
  }

  test_support::TempDir consent_;
  fs::path launch_directory_;
  fs::path partial_;
  InstallerPackage package_;
  // Empty means that the callback accepts the package.
  std::optional<VerificationFailure> refusal_;
  // Grows with every launch and is not reset by prepare(); a test that looks at single launches
  // clears it itself.
  std::vector<fs::path> verified_;
};

TEST_F(Launch, RunsTheMovedVerifiedPackageWithTheProfileArgumentsAndTheSetupLog) {
  answer(R"({"exit":0,"code":"","receipt":{"AlreadyInstalled":false,"CleanupPending":false}})",
         "exit 0");
  const fs::path log = consent_.path() / "setup-1f.jsonl";
  const auto run = launch(log);
  ASSERT_TRUE(run.has_value()) << +code_of(run.error());
  EXPECT_EQ(run->exit_status, 0u);
  EXPECT_EQ(run->output, read_file(consent_.path() / "answer"));

  EXPECT_FALSE(fs::exists(partial_)) << "the partial file was moved, not copied";
  EXPECT_EQ(verified_, std::vector<fs::path>{program()});
  const std::string copy = read_file(launch_directory_ / "install-consent");
  // Compares the first two lines only. The inner search finds the line feed at 5, the outer one
  // continues at 6 and finds 13, so 14 characters are kept, whatever comes after them.
  EXPECT_EQ(copy.substr(0, copy.find('\n', copy.find('\n') + 1) + 1), "lic-7\nterms-9\n");

  const auto record = read_child_record(record_path());
  ASSERT_TRUE(record.has_value()) << "the setup program never ran";
  // The first argument is the program's path in the launch directory; the profile's arguments
  // follow in their given order.
  std::vector<std::string> expected_arguments = {program().string()};
  expected_arguments.insert(expected_arguments.end(), profile_arguments.begin(),
                            profile_arguments.end());
  EXPECT_EQ(record->arguments, expected_arguments);
  EXPECT_EQ(record->environment_value("KIV_CODE_SETUP_LOG"), log.string());
  EXPECT_EQ(record->standard_error, "/dev/null");
  EXPECT_EQ(record->program_lock, "held") << "the verified file is held while the program runs";
}

TEST_F(Launch, TheChildGetsOnlyTheListedVariablesThatAreSet) {
  const ScopedVariable home("HOME", "/home/someone");
  // A null value leaves the variable unset, while the empty text below sets it. The child must see
  // the difference.
  const ScopedVariable local("LOCALAPPDATA", nullptr);
  const ScopedVariable empty("APPDATA", "");
  const ScopedVariable lower("https_proxy", "http://127.0.0.1:1");
  const ScopedVariable upper("HTTPS_PROXY", "http://127.0.0.1:2");
  const ScopedVariable not_unicode("TMP", "/tmp/\xff\xfe");
  const ScopedVariable unlisted("KIV_UNLISTED", "1");
  const ScopedVariable path("PATH", "/usr/bin:/bin");
  const ScopedVariable old_log("KIV_CODE_SETUP_LOG", "/elsewhere.jsonl");

  platform::EnvironmentBlock expected;
  // Built from the variables set above and in the list's order, so the comparisons below check
  // order as well as content. getenv gives null only for an unset name, which keeps the empty
  // APPDATA in.
  for (const std::string_view name : INSTALLER_ENVIRONMENT) {
    if (const char* value = ::getenv(std::string(name).c_str())) {
      expected.emplace_back(std::string(name), value);
    }
  }
  // The PATH given here must be gone from the result: the environment is replaced, not added to.
  const platform::ProcessStart described =
      installer_environment(platform::ProcessStart{.environment = {{"PATH", "/x"}}});
  EXPECT_EQ(described.environment, expected);

  // Exit status 1 without output still counts as a completed launch; judging it is left to
  // accept_installer_reply.
  answer("", "exit 1");
  const auto run = launch(std::nullopt);
  ASSERT_TRUE(run.has_value()) << +code_of(run.error());
  const auto record = read_child_record(record_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->environment, expected)
      << "no PATH, no setup log variable without a log, unset names stay unset";
  EXPECT_EQ(record->environment_value("TMP"), "/tmp/\xff\xfe");
  EXPECT_EQ(record->environment_value("APPDATA"), "");
}

TEST_F(Launch, TheAnswerIsReadUpTo512BytesAndTheExitStatusKeptWhole) {
  struct Case {
    const char* what;
    std::string scenario_tail;  // after the record step
    std::expected<InstallerRun, SetupFailure> expected;
  };
  const std::string exactly(512, 'x');
  // 512 bytes is the last length that passes; one more turns the whole run into a failure, even
  // with exit status 0. The third case offers 64 MiB, so the launch must also come back when far
  // more is written than it accepts. An end by signal 9 is reported as 0xC0000000 + 9, with the
  // output written before it.
  const Case cases[] = {
      {"512 bytes are read", "output-repeat 512\nexit 3\n", InstallerRun{3, exactly}},
      {"513 bytes are too many", "output-repeat 513\nexit 0\n",
       std::unexpected(SetupFailure::Other)},
      {"a child that writes on and on", "output-repeat 67108864\nexit 0\n",
       std::unexpected(SetupFailure::Other)},
      {"nothing at all", "exit 25\n", InstallerRun{25, ""}},
      {"ended by a signal", "output-repeat 10\nsignal 9\n",
       InstallerRun{0xC0000009u, std::string(10, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare();
    write_file(launch_directory_ / "scenario",
               "record " + record_path().string() + "\n" + c.scenario_tail);
    EXPECT_EQ(launch(), c.expected);
    // The record must be there for the refused outputs too: those runs fail after the start, not
    // before it.
    EXPECT_TRUE(read_child_record(record_path()).has_value());
    // Otherwise the next case could pass on this one's record.
    fs::remove(record_path());
  }
}

TEST_F(Launch, FailuresBeforeTheStartGiveTheirCodesAndStartNothing) {
  struct Case {
    const char* what;
    std::optional<VerificationFailure> refusal;
    bool remove_partial;
    bool not_executable;
    SetupFailure expected;
    // Whether the callback was reached at all.
    bool verified;
  };
  // The cases follow the order of a launch: move, verify, start. Without a partial file the move
  // fails and nothing is verified; a refusal comes after the move; a program that cannot be
  // executed passes the verification and fails only at the start.
  const Case cases[] = {
      {"untrusted signature", VerificationFailure::Trust, false, false, SetupFailure::Signature,
       true},
      {"digest differs", VerificationFailure::Integrity, false, false, SetupFailure::Integrity,
       true},
      {"no partial file", std::nullopt, true, false, SetupFailure::Other, false},
      {"program cannot be started", std::nullopt, false, true, SetupFailure::Location, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare();
    answer(R"({"exit":0,"code":"","receipt":null})");
    refusal_ = c.refusal;
    verified_.clear();
    if (c.remove_partial) fs::remove(partial_);
    // The mode moves along with the file. It stays readable, so the callback can open it, but
    // without any execute bit even root cannot start it.
    if (c.not_executable) fs::permissions(partial_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(launch(), std::unexpected(c.expected));
    EXPECT_EQ(verified_.empty(), !c.verified);
    EXPECT_FALSE(fs::exists(record_path())) << "the setup program must not run";
    EXPECT_FALSE(fs::exists(partial_)) << "the partial file is gone either way";
  }
}

TEST(LaunchDirectory, IsNewEachTimeAndRemovedWithWhatItHolds) {
  test_support::TempDir consent;
  auto first = create_launch_directory(consent.path());
  auto second = create_launch_directory(consent.path());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  const std::string name = first->filename().string();
  // ".tmp" and six letters or digits.
  ASSERT_EQ(name.size(), 10u);
  EXPECT_EQ(name.substr(0, 4), ".tmp");
  // The cast is needed because isalnum is undefined for a negative char.
  for (const char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));

  write_file(*first / "install-consent", "a\nb\n1\n");
  fs::create_directory(*first / "inner");
  write_file(consent.path() / "kept", "x");
  // The target lies outside the launch directory, so a removal that followed the link would take
  // "kept" with it.
  fs::create_symlink(consent.path() / "kept", *first / "link");
  remove_launch_directory(*first);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(consent.path() / "kept")) << "a link inside is not followed";

  // The parent has to exist already; missing levels are not created but give an error.
  EXPECT_FALSE(create_launch_directory(consent.path() / "missing" / "deeper").has_value());
}

TEST(AcceptInstallerReply, JudgesTheExitStatusAndTheAnswer) {
  // A bare member without braces, to be spliced into the objects below.
  const std::string receipt = R"("receipt":{"AlreadyInstalled":true,"CleanupPending":false})";
  struct Case {
    std::uint32_t status;
    std::string output;
    std::optional<dialog::Reply> expected;  // nothing: refused with 1
  };
  const dialog::Reply installed{
      .exit = 0,
      .code = "done",
      .receipt = dialog::Receipt{.already_installed = true, .cleanup_pending = false},
      .space = {}};
  // The reply's exit must equal the process status, so 14 with "exit":13 is refused. Success needs
  // a receipt and a failure must not carry one. The code must be present; it may be empty only on
  // success, and otherwise "Failed", "failed2" and "not-found" show that capitals, digits and
  // hyphens are refused. A line end after the object is accepted, a second object or a leading
  // byte order mark is not. 0x100 has a zero low byte, so a status cut to eight bits would wrongly
  // look like success.
  const Case cases[] = {
      // Statuses that may come with an empty answer.
      {1, "", dialog::Reply{.exit = 1}},
      {2, "", dialog::Reply{.exit = 2}},
      {12, "", dialog::Reply{.exit = 12}},
      {0, "", std::nullopt},
      {3, "", std::nullopt},
      {11, "", std::nullopt},
      // Statuses outside 0-3 and 10-19, whatever the answer.
      {4, R"({"exit":4,"code":"x"})", std::nullopt},
      {9, R"({"exit":9,"code":"x"})", std::nullopt},
      {20, R"({"exit":20,"code":"x"})", std::nullopt},
      {25, "", std::nullopt},
      {0xFFFFFFFFu, "", std::nullopt},
      {0xC0000009u, "", std::nullopt},
      {0x100u, "{\"exit\":0,\"code\":\"\"," + receipt + "}", std::nullopt},
      // A `Reply` that matches.
      {0, R"({"exit":0,"code":"done",)" + receipt + "}", installed},
      {0, R"({"exit":0,"code":"",)" + receipt + "}\r\n",
       dialog::Reply{.exit = 0, .code = "", .receipt = installed.receipt, .space = {}}},
      {3, R"({"exit":3,"code":"user_closed_window"})",
       dialog::Reply{.exit = 3, .code = "user_closed_window"}},
      {11, R"({"exit":11,"code":"disk_full","space":[700,5]})",
       dialog::Reply{.exit = 11, .code = "disk_full", .receipt = {}, .space = {{700, 5}}}},
      {19, R"({"code":"runtime_missing","exit":19,"receipt":null})",
       dialog::Reply{.exit = 19, .code = "runtime_missing"}},
      // A `Reply` that breaks a rule.
      {14, R"({"exit":13,"code":"older_release"})", std::nullopt},
      {0, R"({"exit":0,)" + receipt + "}", std::nullopt},
      {0, R"({"exit":0,"code":"done"})", std::nullopt},
      {1, R"({"exit":1,"code":"failed",)" + receipt + "}", std::nullopt},
      {1, R"({"exit":1,"code":""})", std::nullopt},
      {1, R"({"exit":1,"code":"Failed"})", std::nullopt},
      {1, R"({"exit":1,"code":"failed2"})", std::nullopt},
      {1, R"({"exit":1,"code":"not-found"})", std::nullopt},
      {1, R"({"exit":1,"code":"not found"})", std::nullopt},
      {1, "\xEF\xBB\xBF{\"exit\":1,\"code\":\"failed\"}", std::nullopt},
      {1, R"({"exit":1,"code":"failed"} {})", std::nullopt},
      {1, "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.output);
    const auto judged = accept_installer_reply(InstallerRun{c.status, c.output});
    if (c.expected) {
      EXPECT_EQ(judged, *c.expected);
    } else {
      EXPECT_EQ(judged, std::unexpected(SetupFailure::Other));
    }
  }
}

TEST(UpdateConsentReceipt, RewritesOnlyAfterSuccessAndOnlyWhenOutOfDate) {
  test_support::TempDir dir;
  const fs::path receipt = dir.path() / "install-consent";
  const ConsentContext context{.receipt_path = receipt,
                               .registration = "Varnu.KivCode.Desktop",
                               .version = "1.2.3",
                               .license_revision = "lic-7",
                               .terms_revision = "terms-9"};
  // The receipt's presence, not its content, is what sets this apart from the "success without
  // receipt" case.
  const dialog::Reply installed{.exit = 0, .code = "", .receipt = dialog::Receipt{}, .space = {}};
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no receipt
    dialog::Reply reply;
    bool rewritten;
  };
  // A rewrite takes both an exit of 0 with a receipt in the reply and a file that is absent or
  // names other revisions. The "already current" file differs from the "other revisions" one only
  // in its first line.
  const Case cases[] = {
      {"no receipt yet", std::nullopt, installed, true},
      {"other revisions", "lic-6\nterms-9\n5\n", installed, true},
      {"already current", "lic-7\nterms-9\n5\n", installed, false},
      {"a failed installation", "lic-6\nterms-9\n5\n", dialog::Reply{.exit = 1}, false},
      {"success without receipt", std::nullopt, dialog::Reply{.exit = 0, .code = ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a file that does not exist is no error, so this also works for the first case.
    fs::remove(receipt);
    if (c.before) write_file(receipt, *c.before);
    // The reply comes back unchanged whether or not the file was rewritten.
    EXPECT_EQ(update_consent_receipt(context, c.reply), c.reply);
    if (c.rewritten) {
      const std::string after = read_file(receipt);
      EXPECT_EQ(after.substr(0, 14), "lic-7\nterms-9\n");
      // The third line must be new as well: with the old 5 still there, only the revisions would
      // have been replaced.
      EXPECT_NE(after, "lic-7\nterms-9\n5\n");
    } else if (c.before) {
      // Left as it was to the byte, third line included.
      EXPECT_EQ(read_file(receipt), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(receipt));
    }
  }

  // A receipt that cannot be read replaces the reply by its code.
  fs::remove(receipt);
  // A directory under the receipt's name exists but cannot be read as a file, not even by root,
  // whom a file mode would not stop.
  fs::create_directory(receipt);
  EXPECT_FALSE(update_consent_receipt(context, installed).has_value());
}

}  // namespace
}  // namespace release_setup
