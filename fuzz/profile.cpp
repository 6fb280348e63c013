// The product profile's JSON record.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "release-setup/profile.hpp"

// The result is dropped, so a run fails here through a crash or an escaping exception.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)release_setup::parse_profile(fuzz::text_of(data, size));
  return 0;
}
