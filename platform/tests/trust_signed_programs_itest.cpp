// WinVerifyTrust and the calls after it on programs signed at build time, on both back ends:
// the POSIX one trusts the test PKI's bundle, Windows its own ROOT store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "platform/trust.hpp"
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wine.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
namespace tr = trust_result;

const fs::path programs = KIV_SIGNED_PROGRAMS;

// The -1 defaults differ from tr::success, so the empty Outcome that verify returns when the file
// won't open can't pass for a good result.
struct Outcome {
  std::int32_t result = -1;
  std::int32_t close_result = -1;
  bool has_signer = false;
  std::uint32_t signer_chain = 0;
  std::u16string signer_name;
  bool has_counter_signer = false;
  std::uint32_t counter_signer_error = 0;
};

// Runs one verification from start to close and copies out what the tests need. The signer and
// certificate pointers lead into the provider's state, which the closing call ends, so every read
// comes before it and the name is kept as an owned string.
Outcome verify(const fs::path& path) {
  auto file = create_file(path, access::read, share::read, Disposition::open_existing);
  if (!file) {
    ADD_FAILURE() << "cannot open " << path << ": " << describe(file.error());
    return {};
  }
  // The same name is given for every program; the open handle is what ties the call to path. data
  // points to info and info to name, so all three must live until the closing call.
  const std::u16string name = u"program.exe";
  WintrustFileInfo info;
  info.file_path = name.c_str();
  info.file = file->native();
  WintrustData data;
  data.ui_choice = wtd::ui_none;
  data.revocation_checks = wtd::revoke_wholechain;
  data.union_choice = wtd::choice_file;
  data.file = &info;
  data.state_action = wtd::stateaction_verify;
  data.prov_flags = wtd::revocation_check_chain_exclude_root;

  Outcome outcome;
  outcome.result = win_verify_trust(nullptr, wintrust_action_generic_verify_v2, data);
  CryptProviderData* provider = wt_helper_prov_data_from_state_data(data.state_data);
  // The first 0 picks the primary signer, true asks for a countersigner of it, and the last 0
  // picks the first of those. The lookup below passes false to get the signer itself.
  if (auto* counter = wt_helper_get_prov_signer_from_chain(provider, 0, true, 0)) {
    outcome.has_counter_signer = true;
    outcome.counter_signer_error = counter->error;
  }
  if (auto* signer = wt_helper_get_prov_signer_from_chain(provider, 0, false, 0)) {
    outcome.has_signer = true;
    outcome.signer_chain = signer->cs_cert_chain;
    if (auto* leaf = wt_helper_get_prov_cert_from_chain(signer, 0); leaf && leaf->cert) {
      char16_t text[64] = {};
      const std::uint32_t n =
          cert_get_name_string(leaf->cert, cert_name::simple_display_type, 0, nullptr, text, 64);
      // The count includes the terminating NUL: a ten-character name gives n = 11, and ten units
      // are copied. The bounds keep n - 1 from wrapping at zero and the copy inside text.
      if (n >= 1 && n <= 64) outcome.signer_name.assign(text, n - 1);
    }
  }
  // Closing reuses the same data, since state_data carries the state from the first call. It runs
  // whatever the verification returned, as a failed one can hold state too.
  data.state_action = wtd::stateaction_close;
  outcome.close_result = win_verify_trust(nullptr, wintrust_action_generic_verify_v2, data);
  EXPECT_EQ(data.state_data, nullptr) << "closing ends the state";
  return outcome;
}

class SignedProgramsTest : public ::testing::Test {
 protected:
#ifndef _WIN32
  // The POSIX back end's ROOT store is OpenSSL's default locations.
  test_support::ScopedVariable cert_file_{"SSL_CERT_FILE", (programs / "pki/bundle.pem").string()};
  // Set along with the file variable so that OpenSSL falls back to neither of its built-in
  // locations. Both last for one test, as gtest builds a new fixture object each time.
  test_support::ScopedVariable cert_dir_{"SSL_CERT_DIR", (programs / "pki").string()};
#endif
};

// Wine checks the signature and the image hash but takes any signer: a chain to a root
// outside the store passes there.
#define SKIP_WITHOUT_SIGNER_CHECKS()                                                 \
  if (test_support::running_under_wine()) {                                          \
    GTEST_SKIP() << "Wine's WinVerifyTrust accepts any signer, trusted root or not"; \
  }

TEST_F(SignedProgramsTest, UnsignedProgramHasNoSignatureAndNoSigner) {
  const Outcome outcome = verify(programs / "unsigned.exe");
  EXPECT_EQ(outcome.result, tr::no_signature);
  EXPECT_FALSE(outcome.has_signer);
  EXPECT_EQ(outcome.close_result, tr::success);
}

TEST_F(SignedProgramsTest, ChangedCodeIsABadDigest) {
  // One byte in the middle of the program's image, which the signature's hash covers.
  std::string image = test_support::read_file(programs / "signed.exe");
  // The signature is appended after the image, so half the unsigned size lands in hashed bytes
  // however long the signature is.
  const std::size_t at = fs::file_size(programs / "unsigned.exe") / 2;
  // XOR with a nonzero value changes the byte whatever it held.
  image[at] = static_cast<char>(image[at] ^ 0x5A);
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "changed.exe", image);
  const Outcome outcome = verify(dir.path() / "changed.exe");
  EXPECT_EQ(outcome.result, tr::bad_digest);
  EXPECT_EQ(outcome.close_result, tr::success);
}

// Needs no skip under Wine because it leaves outcome.result unchecked: the signer must be readable
// even where the verdict is a failure.
TEST_F(SignedProgramsTest, SignerIsNamedByItsLeafWhicheverRootItChainsTo) {
  for (const char* name : {"signed.exe", "untrusted.exe"}) {
    SCOPED_TRACE(name);
    const Outcome outcome = verify(programs / name);
    ASSERT_TRUE(outcome.has_signer);
    EXPECT_GE(outcome.signer_chain, 2u) << "the leaf and its intermediate at least";
    EXPECT_EQ(outcome.signer_name, u"Varnu Inc.");
    EXPECT_EQ(outcome.close_result, tr::success);
  }
}

TEST_F(SignedProgramsTest, TrustedSignerPassesAndItsTimestampCountersigns) {
  // GTEST_SKIP returns from the function it stands in, so the check is a macro used directly in
  // the test body; inside a helper it would leave only the helper.
  SKIP_WITHOUT_SIGNER_CHECKS();
  const Outcome outcome = verify(programs / "signed.exe");
  EXPECT_EQ(outcome.result, tr::success);
  // Must come first: counter_signer_error starts at 0, so the next check would also pass with no
  // countersigner at all.
  ASSERT_TRUE(outcome.has_counter_signer) << "the RFC 3161 timestamp";
  EXPECT_EQ(outcome.counter_signer_error, 0u);
}

TEST_F(SignedProgramsTest, SignerUnderAForeignRootIsUntrusted) {
  SKIP_WITHOUT_SIGNER_CHECKS();
  EXPECT_EQ(verify(programs / "untrusted.exe").result, tr::cert_untrusted_root);
}

}  // namespace
}  // namespace platform
