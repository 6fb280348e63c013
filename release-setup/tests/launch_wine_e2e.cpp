// The Windows test setup program, started by the launch as the setup flow starts it: through
// the first `wine` on PATH (the recording loader, which then runs the real Wine) in this
// run's primed prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "release-setup/launch.hpp"
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/setup_child.hpp"
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;

// A machine without a primed Wine home or the Windows program skips the test instead of failing
// it. Past that, the launch is checked from both ends: by the reply and exit status it returns,
// and by the arguments that the loader and the program wrote down.
TEST(LaunchUnderWine, TheWindowsProgramAnswersWithItsOutputAndExitStatus) {
  const auto home = test_support::primed_wine_home();
  if (!home) GTEST_SKIP() << home.error();
  const auto windows_program = test_support::windows_setup_program();
  if (!windows_program) GTEST_SKIP() << windows_program.error();

  const test_support::TempDir work;
  const fs::path consent = work.path() / "Varnu";
  fs::create_directories(consent);
  const fs::path partial = consent / "setup-aa.partial";
  fs::copy_file(*windows_program, partial);
  const fs::path bin = work.path() / "bin";
  fs::create_directories(bin);
  // The name wine is what lets the PATH search find this copy; the scenario file written beside it
  // below tells it what to do.
  fs::copy_file(test_support::setup_child_program(), bin / "wine");

  const std::string reply = R"({"exit":3,"code":"user_cancelled"})";
  // The first line is the exit status and the rest is the output, which come back below as
  // InstallerRun{3, reply}.
  test_support::write_file(work.path() / "answer", "3\n" + reply);
  // Files that the Windows program opens are given through wine_path, while loader.record keeps
  // its Unix form because the loader runs outside Wine.
  test_support::write_file(bin / "scenario",
                           "record " + (work.path() / "loader.record").string() +
                               "\nexec /usr/lib/wine/wine64 KIV_TEST_SETUP_ANSWER=" +
                               test_support::wine_path(work.path() / "answer") +
                               " KIV_TEST_SETUP_RECORD=" +
                               test_support::wine_path(work.path() / "program.record") + "\n");

  const char* old_path = std::getenv("PATH");
  // The new value is complete before the variable changes, so old_path is read while it is still
  // valid. With no PATH set, /usr/bin follows bin.
  const test_support::ScopedVariable path("PATH",
                                          bin.string() + ":" + (old_path ? old_path : "/usr/bin"));
  const test_support::ScopedVariable wine_home("HOME", home->string());

  auto launch_directory = create_launch_directory(consent);
  ASSERT_TRUE(launch_directory.has_value());
  const std::vector<std::string> arguments = {"--quiet", "--accept-install-terms", "--online"};
  const InstallerPackage package{.name = "kiv-code-setup.exe",
                                 .sha256 = std::string(64, 'a'),
                                 .sha512 = std::string(128, 'b'),
                                 .size = fs::file_size(partial),
                                 .license_revision = "l",
                                 .terms_revision = "t"};
  // The callback takes the place of verification: it opens the program for reading and hands back
  // the handle without looking at the package. A failed open is reported as an Integrity failure.
  const auto run = launch_installer(
      package, *launch_directory, partial, arguments, std::nullopt,
      [](const fs::path& program,
         const InstallerPackage&) -> std::expected<platform::Handle, VerificationFailure> {
        auto file = platform::create_file(program, platform::access::read, platform::share::read,
                                          platform::Disposition::open_existing);
        if (!file) return std::unexpected(VerificationFailure::Integrity);
        return std::move(*file);
      });
  // This comes before the assertion because ASSERT_TRUE leaves the test on failure, and the
  // removal would then be skipped.
  remove_launch_directory(*launch_directory);
  ASSERT_TRUE(run.has_value()) << +code_of(run.error());
  EXPECT_EQ(*run, (InstallerRun{3, reply}));
  EXPECT_EQ(accept_installer_reply(*run), (dialog::Reply{.exit = 3, .code = "user_cancelled"}));

  const auto loader = test_support::read_child_record(work.path() / "loader.record");
  ASSERT_TRUE(loader.has_value()) << "the loader on PATH was not used";
  // The program runs from the launch directory under package.name, not from setup-aa.partial, the
  // path that was passed in.
  std::vector<std::string> expected = {(bin / "wine").string(),
                                       (*launch_directory / package.name).string()};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(loader->arguments, expected);
  EXPECT_EQ(loader->environment_value("HOME"), home->string());
  // HOME is handed on to the loader but PATH is withheld, although both are set in this process.
  EXPECT_FALSE(loader->environment_value("PATH").has_value());

  // What the program itself saw after Wine's start: the same arguments.
  const std::string seen = test_support::read_file(work.path() / "program.record");
  std::string wanted;
  // A NUL byte ends each argument. The check with ends_with leaves open what the record holds
  // before them.
  for (const auto& argument : arguments) wanted += argument + '\0';
  EXPECT_TRUE(seen.ends_with(wanted)) << seen;
}

}  // namespace
}  // namespace release_setup
