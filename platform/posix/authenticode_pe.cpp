#include "platform/posix/authenticode_pe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/error.hpp"
#include "platform/trust.hpp"

namespace platform::authenticode {
namespace {

// Larger than any signature that a release carries; a table beyond it is refused unread.
constexpr std::uint64_t max_cert_table = 4u << 20;
// Large reads keep the hash at the digest's own speed.
constexpr std::size_t hash_chunk = 1u << 20;

constexpr std::uint16_t pe32_magic = 0x10b;
constexpr std::uint16_t pe32_plus_magic = 0x20b;
constexpr std::uint32_t cert_table_index = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
constexpr std::uint16_t win_cert_revision_2 = 0x0200;
constexpr std::uint16_t win_cert_type_pkcs_signed_data = 0x0002;
constexpr std::uint64_t section_header_size = 40;

std::unexpected<std::int32_t> read_error(int err) {
  return std::unexpected(hresult_from_win32(error_from_errno(err).code));
}

// Reads exactly `size` bytes at `offset`; a short file is a malformed one.
Checked<void> read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size,
                      std::int32_t short_read) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (n == 0) return std::unexpected(short_read);
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Checked<PeLayout> read_pe_layout(int fd) {
  constexpr auto not_pe = trust_result::subject_form_unknown;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_error(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_pe);
  PeLayout layout;
  layout.file_size = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, 64> dos{};
  if (layout.file_size < dos.size()) return std::unexpected(not_pe);
  if (auto r = read_at(fd, 0, dos.data(), dos.size(), not_pe); !r)
    return std::unexpected(r.error());
  if (dos[0] != 'M' || dos[1] != 'Z') return std::unexpected(not_pe);
  const std::uint64_t pe_offset = le32(&dos[0x3c]);

  // Signature, file header and the optional header up to its data directories.
  constexpr std::size_t coff_size = 4 + 20;
  // The headers may overlap the DOS header, as the smallest images Windows loads do.
  if (pe_offset + coff_size > layout.file_size) {
    return std::unexpected(not_pe);
  }
  std::array<std::uint8_t, coff_size> coff{};
  if (auto r = read_at(fd, pe_offset, coff.data(), coff.size(), not_pe); !r) {
    return std::unexpected(r.error());
  }
  if (std::memcmp(coff.data(), "PE\0\0", 4) != 0) return std::unexpected(not_pe);
  const std::uint64_t optional_size = le16(&coff[4 + 16]);
  const std::uint64_t optional_offset = pe_offset + coff_size;
  if (optional_offset + optional_size > layout.file_size) return std::unexpected(not_pe);

  std::vector<std::uint8_t> optional(optional_size);
  if (auto r = read_at(fd, optional_offset, optional.data(), optional.size(), not_pe); !r) {
    return std::unexpected(r.error());
  }
  if (optional.size() < 2) return std::unexpected(not_pe);
  const std::uint16_t magic = le16(optional.data());
  std::size_t count_at = 0;
  if (magic == pe32_magic) {
    count_at = 92;
  } else if (magic == pe32_plus_magic) {
    count_at = 108;
    layout.pe32_plus = true;
  } else {
    return std::unexpected(not_pe);
  }
  const std::size_t directories_at = count_at + 4;
  if (optional.size() < directories_at) return std::unexpected(not_pe);
  const std::uint32_t directory_count = le32(&optional[count_at]);
  layout.checksum_offset = optional_offset + 64;

  const std::size_t entry_at = directories_at + 8 * cert_table_index;
  if (directory_count <= cert_table_index) {
    // No security directory at all: nothing is left out but the checksum.
    layout.cert_entry_offset = layout.file_size;
    return layout;
  }
  if (optional.size() < entry_at + 8) return std::unexpected(not_pe);
  layout.cert_entry_offset = optional_offset + entry_at;
  const std::uint64_t table_offset = le32(&optional[entry_at]);
  const std::uint64_t table_size = le32(&optional[entry_at + 4]);
  if (table_offset == 0 && table_size == 0) return layout;

  // The table stands after the headers, quadword aligned, and ends the file: the bytes it
  // covers are the only ones the hash leaves out, so nothing may follow it unhashed.
  const std::uint64_t headers_end = optional_offset + optional_size;
  if (table_size < 8 || table_offset < headers_end || table_offset % 8 != 0 ||
      table_offset > layout.file_size || table_size != layout.file_size - table_offset ||
      table_size > max_cert_table) {
    return std::unexpected(trust_result::no_signature);
  }

  // No section may take its raw data from the certificate table: the loader would map bytes
  // that the hash leaves out.
  const std::uint64_t section_count = le16(&coff[4 + 2]);
  const std::uint64_t sections_at = headers_end;
  if (sections_at + section_count * section_header_size > table_offset) {
    return std::unexpected(trust_result::bad_digest);
  }
  std::vector<std::uint8_t> sections(section_count * section_header_size);
  if (auto r = read_at(fd, sections_at, sections.data(), sections.size(), not_pe); !r) {
    return std::unexpected(r.error());
  }
  for (std::size_t at = 0; at < sections.size(); at += section_header_size) {
    const std::uint64_t raw_size = le32(&sections[at + 16]);
    const std::uint64_t raw_offset = le32(&sections[at + 20]);
    if (raw_size != 0 && raw_offset + raw_size > table_offset) {
      return std::unexpected(trust_result::bad_digest);
    }
  }
  layout.cert_table_offset = table_offset;
  layout.cert_table_size = table_size;
  return layout;
}

Checked<std::vector<std::uint8_t>> read_signature(int fd, const PeLayout& layout) {
  constexpr auto none = trust_result::no_signature;
  if (layout.cert_table_offset == 0 || layout.cert_table_size < 8 ||
      layout.cert_table_size > max_cert_table) {
    return std::unexpected(none);
  }
  std::vector<std::uint8_t> table(layout.cert_table_size);
  if (auto r = read_at(fd, layout.cert_table_offset, table.data(), table.size(), none); !r) {
    return std::unexpected(r.error());
  }
  // One WIN_CERTIFICATE (dwLength, wRevision, wCertificateType, then the PKCS#7), padded with
  // zeros to a quadword, fills the table. The hash covers none of the table, so a second
  // entry, a junk entry before it or stray bytes after it would ride along unverified.
  const std::uint32_t length = le32(&table[0]);
  const std::uint16_t revision = le16(&table[4]);
  const std::uint16_t type = le16(&table[6]);
  if (length <= 8 || length > table.size()) return std::unexpected(none);
  if (revision != win_cert_revision_2 || type != win_cert_type_pkcs_signed_data) {
    return std::unexpected(none);
  }
  const std::size_t padded = (static_cast<std::size_t>(length) + 7) & ~std::size_t{7};
  if (padded != table.size()) return std::unexpected(none);
  if (!std::all_of(table.begin() + length, table.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(none);
  }
  return std::vector<std::uint8_t>(table.begin() + 8, table.begin() + length);
}

Checked<std::vector<std::uint8_t>> image_hash(int fd, const PeLayout& layout, const EVP_MD* md) {
  const std::uint64_t end =
      layout.cert_table_offset != 0 ? layout.cert_table_offset : layout.file_size;
  struct Range {
    std::uint64_t from, to;
  };
  // The checksum lies in the optional header, before the data directories.
  const std::array<Range, 3> ranges{{
      {0, layout.checksum_offset},
      {std::min(layout.checksum_offset + 4, end), std::min(layout.cert_entry_offset, end)},
      {std::min(layout.cert_entry_offset + 8, end), end},
  }};
  if (layout.checksum_offset + 4 > layout.cert_entry_offset || layout.checksum_offset > end) {
    return std::unexpected(trust_result::subject_form_unknown);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return std::unexpected(trust_result::trust_fail);
  }
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[hash_chunk]);
  for (const Range& range : ranges) {
    for (std::uint64_t at = range.from; at < range.to;) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(hash_chunk, range.to - at));
      // The file shrinking under us is no image we signed.
      if (auto r = read_at(fd, at, buffer.get(), size, trust_result::bad_digest); !r) {
        return std::unexpected(r.error());
      }
      if (EVP_DigestUpdate(ctx.get(), buffer.get(), size) != 1) {
        return std::unexpected(trust_result::trust_fail);
      }
      at += size;
    }
  }
  std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected(trust_result::trust_fail);
  }
  return digest;
}

}  // namespace platform::authenticode
