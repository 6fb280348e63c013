// The product catalog from products.toml text: reading and validation, the whole or nothing.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "product-catalog/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)product_catalog::load_catalog(fuzz::text_of(data, size));
  return 0;
}
