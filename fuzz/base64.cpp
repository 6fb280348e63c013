// Base64: only canonical text decodes, and what decodes encodes back to the same text.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (const auto decoded = utils::base64_decode(text)) {
    FUZZ_CHECK(utils::base64_encode(*decoded) == text);
  }
  const auto round = utils::base64_decode(utils::base64_encode(text));
  FUZZ_CHECK(round && *round == text);
  return 0;
}
