// The POSIX back end's PE and Authenticode reader: the layout, the signature blob, the image
// hash, and the whole verification against the test roots (when the seed signer's root is in
// SSL_CERT_FILE, mutated signatures reach the chain checks). The file is a memory file.

#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "platform/posix/authenticode_pe.hpp"
#include "platform/posix/authenticode_signature.hpp"

namespace {

int memory_file() {
  static const int fd = memfd_create("kiv-fuzz-pe", 0);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace authenticode = platform::authenticode;
  const int fd = memory_file();
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  const auto layout = authenticode::read_pe_layout(fd);
  if (layout) {
    FUZZ_CHECK(layout->file_size == size);
    FUZZ_CHECK(layout->cert_table_offset + layout->cert_table_size <= size);
    (void)authenticode::read_signature(fd, *layout);
    (void)authenticode::image_hash(fd, *layout, EVP_sha256());
  }
  (void)authenticode::verify_file(fd, false);
  return 0;
}
