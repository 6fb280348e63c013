#pragma once
// The parts of a PE file that Authenticode reads: where the checksum, the certificate-table
// directory entry and the certificate table lie, the signature blob, and the image hash over
// everything else. Every offset and length of the file is checked against the file's size
// before it is used; the file is read through the descriptor given, never reopened.

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <vector>

namespace platform::authenticode {

struct PeLayout {
  std::uint64_t file_size = 0;
  bool pe32_plus = false;
  std::uint64_t checksum_offset = 0;    // 4 bytes, left out of the hash
  std::uint64_t cert_entry_offset = 0;  // 8 bytes, left out of the hash
  std::uint64_t cert_table_offset = 0;  // 0 when the file carries no certificate table
  std::uint64_t cert_table_size = 0;
};

// Failures are HRESULTs (trust_result codes, or a read error as HRESULT_FROM_WIN32).
template <class T>
using Checked = std::expected<T, std::int32_t>;

// Reads and checks the headers. A file that is no PE image gives subject_form_unknown; a
// certificate table that is not where Windows requires it (inside the file, after the headers,
// quadword aligned, at the end of the file) gives no_signature, and one that a section's raw
// data reaches into gives bad_digest.
Checked<PeLayout> read_pe_layout(int fd);

// The content of the certificate table's one PKCS#7 SignedData entry (no_signature when the
// table holds anything else: another entry, an entry of another kind, non-zero padding).
Checked<std::vector<std::uint8_t>> read_signature(int fd, const PeLayout& layout);

// The Authenticode image hash: the whole file up to the certificate table, without the
// checksum field and the certificate-table directory entry.
Checked<std::vector<std::uint8_t>> image_hash(int fd, const PeLayout& layout, const EVP_MD* md);

}  // namespace platform::authenticode
