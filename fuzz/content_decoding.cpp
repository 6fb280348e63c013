// The decoding of a response body's content codings. The first line holds the
// "content-encoding" values ("|" between two of them), the rest is the body, fed in pieces
// whose size its first byte gives; the consumer takes a bounded amount and then stops.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "http-client/content_decoding.hpp"

namespace {

constexpr std::size_t take_limit = 16 * 1024;
constexpr std::size_t consumer_stops_at = 4 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [codings, body] = fuzz::split_first_line(fuzz::text_of(data, size));
  std::vector<std::string_view> values;
  for (std::string_view rest = codings;;) {
    const std::size_t bar = rest.find('|');
    values.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  auto decoder = http_client::ContentDecoder::for_codings(values);
  if (!decoder) return 0;
  const std::size_t piece = body.empty() ? 1 : 1 + static_cast<unsigned char>(body[0]) * 64;
  std::size_t decoded = 0;
  for (std::size_t at = 0; at < body.size() && decoded < consumer_stops_at; at += piece) {
    decoder->feed(std::string(body.substr(at, piece)));
    for (;;) {
      const auto out = decoder->decode(take_limit);
      if (!out) return 0;
      FUZZ_CHECK(out->size() <= take_limit);
      if (out->empty()) break;
      decoded += out->size();
      if (decoded >= consumer_stops_at) break;
    }
  }
  return 0;
}
