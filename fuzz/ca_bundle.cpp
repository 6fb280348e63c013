// The PEM CA bundle a user names in the environment.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "http-client/custom_ca.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool normalized = false;
  bool had_crl = false;
  const auto certificates =
      http_client::read_ca_bundle_text(fuzz::text_of(data, size), &normalized, &had_crl);
  if (certificates) FUZZ_CHECK(!certificates->empty());
  return 0;
}
