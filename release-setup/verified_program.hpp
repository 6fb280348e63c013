#pragma once
// Verification of the downloaded setup program before it is started: its size, SHA-256 and
// SHA-512 from one read of the file, and beside that read its Authenticode signature, which
// must be trusted, carry a timestamp and name the signer "Varnu Inc.". On success the file
// stays open for reading with read sharing only, so no other process can change it while it
// runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "release-setup/launch.hpp"
#include "utils/digest.hpp"

namespace release_setup {

// The largest setup program a release may carry.
inline constexpr std::uint64_t max_package_size = 512ull << 20;

// What the file is compared with besides its SHA-256.
struct PackageExpectation {
  bool check = false;                                // size and SHA-512 are tested
  std::optional<std::string> sha512 = std::nullopt;  // 128 lowercase hexadecimal digits
  std::uint64_t size = 0;
};

enum class VerificationFault : std::uint8_t {
  SignatureUnverified,      // "signature_unverified": the trust class
  MissingExecutableDigest,  // "missing executable digest"
  PackageSizeDiffers,       // "update package size differs"
  ExecutableChanged,        // "verified executable changed"
};

std::string_view describe(VerificationFault fault);

// A refused program: a fault of its own or the system error met opening, reading or
// repositioning the file.
struct VerificationError {
  std::variant<VerificationFault, platform::Error> value;

  // Trust for a signature failure, Integrity for everything else.
  VerificationFailure kind() const;
  const platform::Error* source() const { return std::get_if<platform::Error>(&value); }

  friend bool operator==(const VerificationError&, const VerificationError&) = default;
};

std::string describe(const VerificationError& error);

// Opens the file at `program` (read only, read sharing only), checks it and gives the open
// handle positioned at its start. Every failure closes the handle.
std::expected<platform::Handle, VerificationError> verify_program(
    const std::filesystem::path& program, std::string_view expected_sha256,
    const PackageExpectation& expectation);

// Finishes the SHA-512 and tells whether its hexadecimal text equals `expected`; a text of
// another length never does.
bool sha512_matches(utils::Digest digest, std::string_view expected);

// The launch's verifier: the package's SHA-256, and its size and SHA-512 checked.
ProgramVerifier package_verifier();

}  // namespace release_setup
