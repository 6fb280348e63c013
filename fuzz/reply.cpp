// The dialog's reply line (the JSON text after base64 decoding): what reads is a reply that,
// written out as the program writes replies, reads back as itself.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "release-setup/dialog/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = release_setup::dialog::parse_reply(fuzz::text_of(data, size));
  if (reply) {
    const auto again =
        release_setup::dialog::parse_reply(release_setup::dialog::reply_to_json(*reply).dump());
    FUZZ_CHECK(again && *again == *reply);
  }
  return 0;
}
