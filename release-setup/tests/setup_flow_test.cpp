/*
 * Runs await_install_signal on files in a temporary directory and checks both its result and what
 * it leaves on disk. Each test lays out the state to be found (receipt, installed version, floor,
 * lock), then await() plays the dialog by handing over a file with its bytes as the channel. A go
 * raises a lower floor and creates the log; a stop must leave the floor as it was and no log.
 */
#include "release-setup/setup_flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/files.hpp"
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr std::string_view registration = "Varnu.KivCode.Desktop";

// The go signal, read from a file that holds the dialog's bytes, and what is checked again
// under the install lock.
class AwaitInstallSignal : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(local_); }

  // The bytes are written before the file is opened, so reading starts at the first one. An empty
  // string gives end of stream at once, like a dialog that closed without an answer.
  InstallSignalResult await(std::string_view dialog_bytes, ConsentRequirement shown) {
    write_file(signal_path_, dialog_bytes);
    auto output = platform::create_file(signal_path_, platform::access::read, platform::share::read,
                                        platform::Disposition::open_existing);
    EXPECT_TRUE(output.has_value());
    // The input side is not written while waiting for the go.
    const dialog::DialogChannel channel{*output, *output};
    return await_install_signal(context_, channel, shown, log_path_);
  }

  // context_ asks for lic-1 and terms-1, so any other revision here makes that document due again.
  // The third line is the same in each receipt and decides no case.
  void set_receipt(std::string_view license, std::string_view terms) {
    fs::create_directories(consent_);
    write_file(receipt_, std::string(license) + "\n" + std::string(terms) + "\n5\n");
  }

  void set_installed(std::string_view version) {
    const fs::path key = temp_.path() /
                         ".registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/"
                         "Uninstall" /
                         registration;
    fs::create_directories(key);
    write_file(key / "DisplayVersion", "REG_SZ\n" + std::string(version));
  }

  std::optional<std::string> floor() const {
    if (!fs::exists(floor_)) return std::nullopt;
    return read_file(floor_);
  }

  // Members are initialized in the order of declaration, and the paths below are built from this
  // one, so it must stay first.
  test_support::TempDir temp_;
  test_support::ScopedVariable user_profile_{"USERPROFILE", temp_.path().string()};
  const fs::path local_ = temp_.path() / "Local";
  const fs::path consent_ = local_ / "Varnu";
  const fs::path receipt_ = consent_ / "install-consent";
  const fs::path floor_ = consent_ / "Varnu.KivCode.Desktop.highest";
  const fs::path lock_ = consent_ / "install-consent.lock";
  const fs::path log_path_ = consent_ / "setup-1.jsonl";
  const fs::path signal_path_ = temp_.path() / "signal";
  const ConsentContext context_{.receipt_path = receipt_,
                                .registration = registration,
                                .version = "1.2.3",
                                .license_revision = "lic-1",
                                .terms_revision = "terms-1"};
};

// The requirement works as two bits, 1 for license and 2 for terms, and the go stands when the
// bits due now are all among those shown. Terms shown with License due is refused: 2 does not
// cover 1.
TEST_F(AwaitInstallSignal, TheGoStandsOnlyWhenTheUserSawAtLeastWhatIsNowRequired) {
  using enum ConsentRequirement;
  struct Case {
    ConsentRequirement shown;
    ConsentRequirement now;
    bool go;
  };
  const Case cases[] = {
      {Neither, Neither, true},  {License, Neither, true}, {Terms, Neither, true},
      {Both, Neither, true},     {License, License, true}, {Terms, Terms, true},
      {Both, License, true},     {Both, Terms, true},      {Both, Both, true},
      {Neither, License, false}, {Neither, Both, false},   {License, Terms, false},
      {Terms, License, false},   {License, Both, false},   {Terms, Both, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << consent_requirement_text(c.shown) << " shown, "
                                    << consent_requirement_text(c.now) << " now");
    fs::remove_all(consent_);
    // Each set bit puts an outdated revision in the receipt: License is 1, which gives lic-0 with
    // terms-1. Both is played by having no receipt at all.
    const unsigned now = static_cast<unsigned>(c.now);
    if (c.now != Both)
      set_receipt((now & 1) ? "lic-0" : "lic-1", (now & 2) ? "terms-0" : "terms-1");

    const InstallSignalResult result = await("\x01", c.shown);
    if (c.go) {
      ASSERT_TRUE(std::holds_alternative<InstallSignal>(result));
      EXPECT_TRUE(std::get<InstallSignal>(result).setup_log.has_value());
      EXPECT_TRUE(fs::exists(log_path_));
      EXPECT_TRUE(fs::exists(lock_));
      EXPECT_EQ(floor(), "1.2.3") << "the go raises the floor";
    } else {
      ASSERT_TRUE(std::holds_alternative<SetupFailure>(result));
      EXPECT_EQ(std::get<SetupFailure>(result), SetupFailure::Consent);
      EXPECT_EQ(floor(), std::nullopt) << "a refused go leaves the floor";
      EXPECT_FALSE(fs::exists(log_path_));
    }
  }
}

// No case writes a receipt, so both consents are due, and both count as shown. Consent therefore
// stops no case, and the result comes from the byte, the lock, the installed version or the floor.
TEST_F(AwaitInstallSignal, StopsBeforeTheDownloadWithTheirCodesAndTheStateKept) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> floor;      // written before; nothing: no floor file
    std::optional<std::string> installed;  // nothing: not installed
    bool hold_lock;
    InstallSignalResult expected;
  };
  // The offer is 1.2.3. An installed 1.3.0 is newer, while 01.3.0 is rejected for its leading
  // zero. A floor of 1.2.4 lies above the offer, and 1.2.3 followed by a newline is refused, not
  // trimmed.
  const Case cases[] = {
      {"end of stream", "", std::nullopt, std::nullopt, false, InstallCancelled{}},
      {"another byte", "\x02", std::nullopt, std::nullopt, false, SetupFailure::Other},
      {"a zero byte", std::string(1, '\0'), std::nullopt, std::nullopt, false, SetupFailure::Other},
      {"a lock held by another run", "\x01", "1.0.0", std::nullopt, true, SetupFailure::Busy},
      {"installed meanwhile: newer", "\x01", "1.0.0", "1.3.0", false, SetupFailure::Older},
      {"installed meanwhile: unreadable", "\x01", "1.0.0", "01.3.0", false, SetupFailure::Conflict},
      {"floor raised meanwhile", "\x01", "1.2.4", std::nullopt, false, BelowAcceptedRelease{}},
      {"floor that is no version", "\x01", "1.2.3\n", std::nullopt, false, SetupFailure::Candidate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(consent_);
    // The registry tree lies outside consent_ and needs its own removal, or the floor cases would
    // still find 01.3.0 installed.
    fs::remove_all(temp_.path() / ".registry");
    if (c.floor) {
      fs::create_directories(consent_);
      write_file(floor_, *c.floor);
    }
    if (c.installed) set_installed(*c.installed);
    // Declared outside the if so that the lock is still held while await runs. The lock case also
    // needs its floor, since writing that creates the directory for the lock file.
    std::optional<platform::Handle> held;
    if (c.hold_lock) {
      auto lock = platform::create_file(lock_, platform::access::read | platform::access::write,
                                        platform::share::none, platform::Disposition::open_always);
      ASSERT_TRUE(lock.has_value());
      held = std::move(*lock);
    }

    const InstallSignalResult result = await(c.bytes, ConsentRequirement::Both);
    EXPECT_EQ(result.index(), c.expected.index());
    if (const auto* failure = std::get_if<SetupFailure>(&result)) {
      EXPECT_EQ(*failure, std::get<SetupFailure>(c.expected));
    }
    EXPECT_EQ(floor(), c.floor) << "the floor is as before";
    EXPECT_FALSE(fs::exists(log_path_));
    // The cases without a floor are those that send no 0x01, so not even the lock file may appear
    // before that byte is read.
    if (!c.floor) {
      EXPECT_FALSE(fs::exists(consent_)) << "nothing is created before the go";
    }
  }
}

TEST_F(AwaitInstallSignal, AFloorThatNamesTheOfferIsNotRewritten) {
  fs::create_directories(consent_);
  write_file(floor_, "1.2.3");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  // Set after the write, which would renew it. Rewriting the same 1.2.3 would leave the content
  // equal, so only the timestamp can show it.
  fs::last_write_time(floor_, long_ago);

  ASSERT_TRUE(std::holds_alternative<InstallSignal>(await("\x01", ConsentRequirement::Both)));
  EXPECT_EQ(floor(), "1.2.3");
  EXPECT_EQ(fs::last_write_time(floor_), long_ago);

  write_file(floor_, "1.2.0");
  fs::remove(log_path_);
  ASSERT_TRUE(std::holds_alternative<InstallSignal>(await("\x01", ConsentRequirement::Both)));
  EXPECT_EQ(floor(), "1.2.3") << "a lower floor is raised to the offer";
}

}  // namespace
}  // namespace release_setup
