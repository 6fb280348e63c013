#pragma once
// A code-signing test PKI made at test time (pki/make-test-pki.sh) and Windows programs built
// and signed with it: mingw-w64 builds them, osslsigncode signs them, its built-in
// time-stamping authority stamps them. Failures throw std::runtime_error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// The code-signing certificates of the test PKI. Every one of them but the three name
// variants and `organisational_unit` has the common name "Varnu Inc.".
enum class TestSigner {
  varnu,                 // good: trusted chain, code signing, "Varnu Inc."
  varnu_lowercase,       // "varnu inc."
  varnu_trailing_blank,  // "Varnu Inc. "
  organisational_unit,   // no common name; organisational unit "Varnu Inc."
  no_code_signing,       // extended key usage server authentication only
  expired,               // valid only during 2020
  revoked,               // on its intermediate's CRL
  under_revoked_ca,      // its intermediate is on the root's CRL
  under_ca_without_crl,  // its intermediate's CRL is not in the bundle
  untrusted_root,        // chains to a root outside the bundle
  under_server_only_ca,  // its intermediate is limited to server authentication
};

enum class TestTimestamp {
  none,
  rfc3161,  // osslsigncode's built-in time-stamping authority
  legacy,   // a PKCS#9 countersignature by the same authority, made here
};

// Who makes the timestamp.
enum class TestAuthority {
  tsa,                   // the time-stamping authority under the root
  under_server_only_ca,  // a time-stamping authority under an intermediate limited to servers
  // The two leaves below cannot serve osslsigncode's authority (the TLS library refuses a
  // signer without the time-stamping usage): their RFC 3161 tokens are made here.
  code_signing_leaf,   // the "Varnu Inc." code-signing leaf
  leaf_without_usage,  // a leaf without extended key usage
};

struct SignOptions {
  TestSigner signer = TestSigner::varnu;
  TestTimestamp timestamp = TestTimestamp::rfc3161;
  // Unix time the timestamp states; now when absent.
  std::optional<std::int64_t> timestamp_time = std::nullopt;
  TestAuthority authority = TestAuthority::tsa;
  std::string digest = "sha256";  // osslsigncode's -h
};

// 2020-06-01T00:00:00Z: inside the validity of TestSigner::expired.
inline constexpr std::int64_t time_in_2020 = 1590969600;

class CodeSigningPki {
 public:
  // Makes a fresh PKI in `directory` (about a second).
  explicit CodeSigningPki(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }
  // The roots and every CA's CRL: the file to give as SSL_CERT_FILE.
  std::filesystem::path bundle() const { return directory_ / "bundle.pem"; }

  // Signs `input` into `output` (an already signed input is signed anew).
  void sign(const std::filesystem::path& input, const std::filesystem::path& output,
            const SignOptions& options = {}) const;

 private:
  void add_legacy_timestamp(const std::filesystem::path& file, std::int64_t time,
                            TestAuthority authority) const;
  void add_rfc3161_timestamp(const std::filesystem::path& file, std::int64_t time,
                             TestAuthority authority) const;

  std::filesystem::path directory_;
};

// Builds `c_source` into the Windows x86-64 console program `directory`/`name` with
// mingw-w64 and gives its path. The default program exits with 0.
std::filesystem::path build_windows_program(
    const std::filesystem::path& directory, std::string_view name,
    std::string_view c_source = "int main(void) { return 0; }\n");

}  // namespace test_support
