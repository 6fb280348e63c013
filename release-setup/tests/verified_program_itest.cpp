/*
 * Runs verify_program on real Windows executables, signed with a test certificate hierarchy, and
 * checks which fault each defect gives. The fixture builds one unsigned program and one hierarchy
 * for the whole suite; tests sign copies of that program, alter them, and take digests from the
 * resulting bytes. Since those digests match the altered file, a change made after signing can
 * only be caught by the signature check. Wrong digests, sizes and file errors must count as
 * integrity failures, signature problems as trust failures. The last tests cover the file handle
 * that a successful check returns and the package verifier, which reports only the failure class.
 */
#include "release-setup/verified_program.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "test-support/code_signing.hpp"
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::SignOptions;
using test_support::TestSigner;
using test_support::TestTimestamp;
using test_support::write_file;

// A file together with its true digests and size, so a test can spoil one value and leave the
// others right.
struct Program {
  fs::path path;
  std::string sha256;
  std::string sha512;
  std::uint64_t size = 0;

  // Turns the check flag on with matching values; verification with this expectation can then fail
  // only over the SHA-256 passed separately, the signature or opening the file.
  PackageExpectation expectation() const { return {.check = true, .sha512 = sha512, .size = size}; }
};

// The digests describe the bytes at the moment of the call, so call this after the last change to
// the file. Otherwise verification stops at the digest and never reaches the signature.
Program program_at(const fs::path& path) {
  const std::string bytes = read_file(path);
  return {path, utils::sha256_hex(bytes), utils::sha512_hex(bytes), bytes.size()};
}

class VerifiedProgramTest : public ::testing::Test {
 protected:
  // The directory comes first because the other two put their files in it; teardown deletes in the
  // reverse order.
  static void SetUpTestSuite() {
    temp_ = new test_support::TempDir;
    pki_ = new test_support::CodeSigningPki(temp_->path() / "pki");
    unsigned_ = new fs::path(test_support::build_windows_program(temp_->path(), "setup.exe"));
  }
  static void TearDownTestSuite() {
    delete unsigned_;
    delete pki_;
    delete temp_;
  }

  // Signs from the shared unsigned program into a new file and leaves the original untouched for
  // other tests. The directory is shared by the whole suite, so a test that needs its own file
  // should use its own name.
  Program make(const std::string& name, const SignOptions& options = {}) const {
    const fs::path path = temp_->path() / name;
    pki_->sign(*unsigned_, path, options);
    return program_at(path);
  }

  static test_support::TempDir* temp_;
  static test_support::CodeSigningPki* pki_;
  static fs::path* unsigned_;

  // OpenSSL takes its default trust locations from these two variables. They are ordinary members,
  // built anew for each test, and that happens after SetUpTestSuite, so pki_ is already set when
  // the initialisers read it.
  test_support::ScopedVariable cert_file_{"SSL_CERT_FILE", pki_->bundle().string()};
  test_support::ScopedVariable cert_dir_{"SSL_CERT_DIR", pki_->directory().string()};
};

test_support::TempDir* VerifiedProgramTest::temp_ = nullptr;
test_support::CodeSigningPki* VerifiedProgramTest::pki_ = nullptr;
fs::path* VerifiedProgramTest::unsigned_ = nullptr;

// Every trust failure below compares equal to this one value: an unsigned file, a revoked signer
// and a missing timestamp are not told apart.
const VerificationError signature_unverified{VerificationFault::SignatureUnverified};

TEST_F(VerifiedProgramTest, SignaturesPassOnlyWhenTrustedStampedAndNamedVarnu) {
  struct Case {
    const char* name;
    SignOptions options;
    bool passes;
  };
  // Certificate validity is judged at the stamped time, not at the time of the run: the same
  // expired leaf passes when stamped in 2020 and fails when stamped now. The signer name must
  // match exactly, so another case or a trailing blank fails. An unknown revocation status counts
  // as a failure, just like a revoked certificate.
  const std::vector<Case> cases = {
      {"good signature with timestamp", {}, true},
      {"expired leaf stamped within its validity",
       {.signer = TestSigner::expired, .timestamp_time = test_support::time_in_2020},
       true},
      {"legacy countersignature", {.timestamp = TestTimestamp::legacy}, true},
      {"no common name, organisational unit Varnu Inc.",
       {.signer = TestSigner::organisational_unit},
       true},
      {"no timestamp", {.timestamp = TestTimestamp::none}, false},
      {"timestamp whose authority was not valid at its time",
       {.timestamp_time = 1514764800 /* 2018, before the authority's validity */},
       false},
      {"untrusted root", {.signer = TestSigner::untrusted_root}, false},
      {"signer name in other case", {.signer = TestSigner::varnu_lowercase}, false},
      {"signer name with trailing blank", {.signer = TestSigner::varnu_trailing_blank}, false},
      {"revoked leaf", {.signer = TestSigner::revoked}, false},
      {"revoked intermediate", {.signer = TestSigner::under_revoked_ca}, false},
      {"revocation status unknown", {.signer = TestSigner::under_ca_without_crl}, false},
      {"no code-signing usage", {.signer = TestSigner::no_code_signing}, false},
      {"expired leaf stamped now", {.signer = TestSigner::expired}, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each row its own file, because the row names are sentences and not
    // file names.
    const Program program = make("case" + std::to_string(index++) + ".exe", c.options);
    auto verified = verify_program(program.path, program.sha256, program.expectation());
    if (c.passes) {
      ASSERT_TRUE(verified) << describe(verified.error());
      // Handed back at the start of the file.
      std::array<std::byte, 2> head{};
      // The digests cover the whole file, so a handle left where hashing ended would read nothing
      // here. The caller relies on getting it rewound.
      ASSERT_EQ(platform::read(*verified, head), 2u);
      EXPECT_EQ(static_cast<char>(head[0]), 'M');
      EXPECT_EQ(static_cast<char>(head[1]), 'Z');
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), signature_unverified);
      EXPECT_EQ(verified.error().kind(), VerificationFailure::Trust);
      EXPECT_EQ(describe(verified.error()), "signature_unverified");
    }
  }
}

TEST_F(VerifiedProgramTest, UnsignedAndTamperedProgramsFailTrust) {
  const Program unsigned_program = program_at(*unsigned_);
  EXPECT_EQ(
      verify_program(unsigned_program.path, unsigned_program.sha256, unsigned_program.expectation())
          .error(),
      signature_unverified);

  // One byte of the code changed after signing; the digests are the changed file's own.
  std::string bytes = read_file(make("tampered.exe").path);
  const std::size_t code = 0x400 + 0x10;  // .text starts at 0x400 in a mingw program
  ASSERT_LT(code, bytes.size());
  // Flipping a bit with XOR changes the byte whatever its value was; writing a fixed value might
  // leave it as it is.
  bytes[code] = static_cast<char>(bytes[code] ^ 0x01);
  write_file(temp_->path() / "tampered.exe", bytes);
  // Digests are taken again after the change, so the size and hash comparisons pass and the
  // signature alone has to reveal it.
  const Program tampered = program_at(temp_->path() / "tampered.exe");
  EXPECT_EQ(verify_program(tampered.path, tampered.sha256, tampered.expectation()).error(),
            signature_unverified);
}

// An unsigned file fails every check before the trust one as integrity, so these prove that
// the size and digests come first.
TEST_F(VerifiedProgramTest, IntegrityFailuresComeBeforeTheTrustCheck) {
  const Program good = program_at(*unsigned_);
  std::string upper = good.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_sha512 = good.sha512;
  // Swapping one digit for another valid one keeps the length and alphabet right, so only the
  // value can cause the failure.
  other_sha512[0] = other_sha512[0] == '0' ? '1' : '0';
  std::string other_sha256 = good.sha256;
  // The last digit is the one changed here, which shows that the comparison reaches the end of the
  // string.
  other_sha256[63] = other_sha256[63] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string sha256;
    PackageExpectation expectation;
    VerificationFault fault;
  };
  // The SHA-256 must be exactly 64 lower-case hex digits; any other form counts as a missing
  // digest, even when it spells the right value in capitals. In the size rows both digests are
  // right, so the size alone decides. A SHA-512 of the wrong length is reported as a changed
  // program, not as a missing digest.
  const std::vector<Case> cases = {
      {"SHA-256 in upper case", upper, good.expectation(),
       VerificationFault::MissingExecutableDigest},
      {"SHA-256 of 63 digits", good.sha256.substr(1), good.expectation(),
       VerificationFault::MissingExecutableDigest},
      {"SHA-256 of 65 digits", good.sha256 + "0", good.expectation(),
       VerificationFault::MissingExecutableDigest},
      {"one byte longer than expected",
       good.sha256,
       {.check = true, .sha512 = good.sha512, .size = good.size - 1},
       VerificationFault::PackageSizeDiffers},
      {"one byte shorter than expected",
       good.sha256,
       {.check = true, .sha512 = good.sha512, .size = good.size + 1},
       VerificationFault::PackageSizeDiffers},
      {"expected size 0",
       good.sha256,
       {.check = true, .sha512 = good.sha512, .size = 0},
       VerificationFault::PackageSizeDiffers},
      {"expected size past 512 MiB",
       good.sha256,
       {.check = true, .sha512 = good.sha512, .size = max_package_size + 1},
       VerificationFault::PackageSizeDiffers},
      {"other SHA-256", other_sha256, good.expectation(), VerificationFault::ExecutableChanged},
      {"other SHA-512",
       good.sha256,
       {.check = true, .sha512 = other_sha512, .size = good.size},
       VerificationFault::ExecutableChanged},
      {"SHA-512 of another length",
       good.sha256,
       {.check = true, .sha512 = good.sha512.substr(1), .size = good.size},
       VerificationFault::ExecutableChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_program(good.path, c.sha256, c.expectation);
    ASSERT_FALSE(verified);
    // Comparing the whole error also shows that no system error is attached, unlike the file
    // problems tested further down.
    EXPECT_EQ(verified.error(), VerificationError{c.fault});
    EXPECT_EQ(verified.error().kind(), VerificationFailure::Integrity);
  }
}

// Larger than every buffer of the digest pass and the image hash together.
TEST_F(VerifiedProgramTest, ProgramLargerThanTheBuffersIsHashedWhole) {
  std::string bytes = read_file(*unsigned_);
  const std::size_t image = bytes.size();
  // Adds 9 MiB and 12345 bytes, 9449529 in all, so the data does not end on a round block
  // boundary. This happens before signing, so the signature covers the added bytes too.
  bytes.resize(image + (9u << 20) + 12345);
  // The rest of the added data is zero. A step of 4093 shifts the marks by 3 bytes against each
  // 4096-byte block, so blocks differ and one that is skipped or read twice changes the hash.
  for (std::size_t i = image; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i * 31);
  write_file(temp_->path() / "large-unsigned.exe", bytes);
  pki_->sign(temp_->path() / "large-unsigned.exe", temp_->path() / "large.exe");
  const Program large = program_at(temp_->path() / "large.exe");
  EXPECT_TRUE(verify_program(large.path, large.sha256, large.expectation()));

  std::string other_sha512 = large.sha512;
  // Digit 127 is the last of the SHA-512, so a comparison that stopped early would miss it.
  other_sha512[127] = other_sha512[127] == '0' ? '1' : '0';
  EXPECT_EQ(verify_program(large.path, large.sha256,
                           {.check = true, .sha512 = other_sha512, .size = large.size})
                .error(),
            VerificationError{VerificationFault::ExecutableChanged});

  // A byte deep in the file changed after signing, with digests of the changed file.
  std::string changed = read_file(large.path);
  // Offset 8388685 is always inside the file, since more than 9 MiB were added. Only an image hash
  // that reads that far can notice the flipped bit.
  changed[(8u << 20) + 77] ^= 0x40;
  write_file(temp_->path() / "large-changed.exe", changed);
  const Program tampered = program_at(temp_->path() / "large-changed.exe");
  EXPECT_EQ(verify_program(tampered.path, tampered.sha256, tampered.expectation()).error(),
            signature_unverified);
}

TEST_F(VerifiedProgramTest, WithoutTheCheckFlagOnlyTheSha256IsCompared) {
  const Program program = make("unchecked.exe");
  // Both values are wrong on purpose: with the flag set, the size of 1 alone would give
  // PackageSizeDiffers.
  EXPECT_TRUE(verify_program(program.path, program.sha256,
                             {.check = false, .sha512 = std::string(128, '0'), .size = 1}));
}

TEST_F(VerifiedProgramTest, FileProblemsAreIntegrityFailuresWithTheSystemError) {
  const Program program = make("held.exe");
  auto missing =
      verify_program(temp_->path() / "missing.exe", program.sha256, program.expectation());
  ASSERT_FALSE(missing);
  // Asserted before the next line dereferences it: an error has a source only when a system call
  // failed.
  ASSERT_NE(missing.error().source(), nullptr);
  EXPECT_EQ(missing.error().source()->code, platform::win32_error::file_not_found);
  EXPECT_EQ(missing.error().kind(), VerificationFailure::Integrity);

  // Held open for writing elsewhere: the read-sharing open is refused.
  {
    // The enclosing block closes this writer at its end; if it stayed open, the successful
    // verification further down would be refused as well.
    auto writer =
        platform::create_file(program.path, platform::access::write, platform::share::read,
                              platform::Disposition::open_existing);
    ASSERT_TRUE(writer);
    auto refused = verify_program(program.path, program.sha256, program.expectation());
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().source(), nullptr);
    EXPECT_EQ(refused.error().source()->code, platform::win32_error::sharing_violation);
  }

  // Once verified, nobody may open it for writing until the handle is closed.
  auto verified = verify_program(program.path, program.sha256, program.expectation());
  ASSERT_TRUE(verified);
  // The verified handle does not share write access, so the bytes that were checked cannot be
  // changed while the caller holds it.
  auto writer = platform::create_file(program.path, platform::access::write, platform::share::read,
                                      platform::Disposition::open_existing);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().code, platform::win32_error::sharing_violation);
  // Closing the handle is what lifts the lock. The same open then succeeds, which shows that the
  // refusal came from the handle and not from the file itself.
  verified->reset();
  EXPECT_TRUE(platform::create_file(program.path, platform::access::write, platform::share::read,
                                    platform::Disposition::open_existing));
}

TEST_F(VerifiedProgramTest, PackageVerifierChecksSizeAndDigestsAndGivesTheFailureClass) {
  const Program program = make("package.exe");
  // The returned function takes its expectations from the package description and reduces the
  // detailed fault to Integrity or Trust.
  const ProgramVerifier verify = package_verifier();
  InstallerPackage package{.name = "package.exe",
                           .sha256 = program.sha256,
                           .sha512 = program.sha512,
                           .size = program.size,
                           .license_revision = "",
                           .terms_revision = ""};
  EXPECT_TRUE(verify(program.path, package));
  package.size += 1;
  EXPECT_EQ(verify(program.path, package).error(), VerificationFailure::Integrity);

  // Size and digests are those of this file, so only the missing timestamp is left to fail, and
  // the class changes from Integrity to Trust.
  const Program unstamped = make("unstamped.exe", {.timestamp = TestTimestamp::none});
  package = {.name = "unstamped.exe",
             .sha256 = unstamped.sha256,
             .sha512 = unstamped.sha512,
             .size = unstamped.size,
             .license_revision = "",
             .terms_revision = ""};
  EXPECT_EQ(verify(unstamped.path, package).error(), VerificationFailure::Trust);
}

}  // namespace
}  // namespace release_setup
