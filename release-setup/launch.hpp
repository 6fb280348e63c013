#pragma once
// Starting the downloaded setup program and judging its answer: a launch directory with a
// receipt copy, the package moved into it and verified, the program run with a cleared
// environment, and its exit status and short standard output turned into a `Reply`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "release-setup/consent.hpp"
#include "release-setup/dialog/messages.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup {

// The longest answer a setup program may give on its standard output.
inline constexpr std::size_t installer_output_limit = 512;

// What the launch reads of the selected package.
struct InstallerPackage {
  std::string name;    // the artifact's file name
  std::string sha256;  // lowercase hexadecimal
  std::string sha512;  // lowercase hexadecimal
  std::uint64_t size = 0;
  std::string license_revision;
  std::string terms_revision;
};

// Why a package was refused: its signature, timestamp or signer (Trust), or anything about
// the file and its digests (Integrity).
enum class VerificationFailure : std::uint8_t { Trust, Integrity };

// Verifies the file against the package's size and digests and its signature; on success the
// file stays open with read sharing only, so it cannot change while it runs.
using ProgramVerifier = std::function<std::expected<platform::Handle, VerificationFailure>(
    const std::filesystem::path& program, const InstallerPackage& package)>;

// A setup program that ran to its end: its exit status and at most 512 bytes of its output.
struct InstallerRun {
  std::uint32_t exit_status = 0;
  std::string output;
  friend bool operator==(const InstallerRun&, const InstallerRun&) = default;
};

// The variables a setup program receives from ours, in this order, when they are set.
inline constexpr std::string_view INSTALLER_ENVIRONMENT[] = {
    "HOME",
    "USERPROFILE",
    "LOCALAPPDATA",
    "APPDATA",
    "SystemRoot",
    "WINDIR",
    "PROCESSOR_ARCHITECTURE",
    "OS",
    "COMSPEC",
    "PATHEXT",
    "ProgramData",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "TMPDIR",
    "TMP",
    "TEMP",
    "XDG_STATE_HOME",
    "KIV_CODE_INSTALL_LOG",
    "https_proxy",
    "HTTPS_PROXY",
    "no_proxy",
    "NO_PROXY",
};

// The description with its environment replaced by the listed variables that are set here.
platform::ProcessStart installer_environment(platform::ProcessStart start);

// A new directory ".tmp" + 6 random characters in `directory`; a name that exists is never
// reused.
std::expected<std::filesystem::path, IoError> create_launch_directory(
    const std::filesystem::path& directory);

// The notice "setup_files_cleanup_pending" on standard error: something of ours that should
// be gone is still on disk.
void report_cleanup_pending();

// Removes the launch directory with everything in it; a failure prints
// "setup_files_cleanup_pending" and is otherwise ignored.
void remove_launch_directory(const std::filesystem::path& directory);

// Copies the receipt, moves the partial file in under the package's name, verifies it and
// runs it to its end. `setup_log` is given only when the log was open for the download.
std::expected<InstallerRun, SetupFailure> launch_installer(
    const InstallerPackage& package, const std::filesystem::path& launch_directory,
    const std::filesystem::path& partial_path, const std::vector<std::string>& arguments,
    const std::optional<std::filesystem::path>& setup_log, const ProgramVerifier& verify);

// The answer as a `Reply`, or Other when the exit status or the output breaks the rules.
std::expected<dialog::Reply, SetupFailure> accept_installer_reply(const InstallerRun& run);

// After a successful installation, writes the receipt anew unless it already names the
// accepted revisions; the `Reply` passes unchanged unless that read or write fails.
std::expected<dialog::Reply, SetupFailure> update_consent_receipt(const ConsentContext& context,
                                                                  dialog::Reply reply);

}  // namespace release_setup
