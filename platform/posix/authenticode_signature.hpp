#pragma once
// Authenticode verification of a PE file with OpenSSL: the image hash against the signed
// SpcIndirectDataContent, the PKCS#7 signature, the timestamp (RFC 3161 token or PKCS#9
// countersignature), and the signer and time-stamping chains against the store, with
// revocation from the store's CRLs. The verdict is in Windows result codes.

#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

namespace platform::authenticode {

struct ChainEntry {
  std::vector<std::uint8_t> der;
  bool trusted_root = false;
  bool self_signed = false;
};

struct SignerVerdict {
  std::int32_t error = 0;          // 0 or the HRESULT that judged this signer
  std::time_t verified_as_of = 0;  // the time the chain was judged at
  std::vector<ChainEntry> chain;   // leaf first, as far as it could be built
};

struct Verdict {
  std::int32_t result = 0;  // WinVerifyTrust's answer: the signer's verdict
  std::optional<SignerVerdict> signer;
  std::optional<SignerVerdict> timestamp;  // the countersigner, when the signature has one
};

// Verifies the file behind `fd` (read with pread only). `check_revocation` asks for the
// revocation status of every certificate but the roots.
Verdict verify_file(int fd, bool check_revocation);

}  // namespace platform::authenticode
