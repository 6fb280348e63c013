// The TOML reader. Its agreement with another reader is checked by toml_differential.py over
// the corpus this program grows.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "utils/toml/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = utils::toml::parse(fuzz::text_of(data, size));
  if (!parsed) {
    FUZZ_CHECK(parsed.error().line >= 1 && parsed.error().column >= 1);
    FUZZ_CHECK(!parsed.error().message.empty());
  }
  return 0;
}
