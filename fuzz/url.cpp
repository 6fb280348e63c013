// The URL parser, alone and against a base (the first line is the base, the rest the input).
// A parsed URL serialises to text that parses to the same URL.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "utils/url/url.hpp"

namespace {

void check_idempotent(const utils::url::Url& url) {
  const std::string href = url.href();
  const auto again = utils::url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(*again == url);
  (void)url.origin();
  (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (const auto url = utils::url::parse(text)) check_idempotent(*url);
  const auto [base_text, input] = fuzz::split_first_line(text);
  if (const auto base = utils::url::parse(base_text)) {
    if (const auto url = utils::url::parse(input, &*base)) check_idempotent(*url);
  }
  return 0;
}
