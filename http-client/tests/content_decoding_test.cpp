// The transport's body decoding: every coding it takes, fed in pieces of any size, gives the
// body back; what it does not take fails at the first byte; a body that expands hugely comes
// out no faster than the consumer asks.

#include "http-client/content_decoding.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test-support/https_origin.hpp"

namespace http_client {
namespace {

// Compresses in one go. A positive `window_bits` writes the zlib header and checksum around the
// data, a negative one writes bare deflate data, and the tests need both because senders use
// either under the name "deflate".
std::string deflate_with(const std::string& data, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Asked after deflateInit2 because the bound depends on the stream's settings. With this much
  // room a single Z_FINISH call completes the stream, so no output loop is needed.
  std::string out(deflateBound(&stream, data.size()), '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // What is left in avail_out was never written, so it is cut off the end.
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// What came out before the end or the error. `largest` is the biggest single piece, kept so that a
// test can check the per-call limit, which the joined body no longer shows.
struct Outcome {
  std::string body;
  std::size_t largest = 0;
  std::optional<TransportError> error;
};

// Feeds `encoded` in pieces of `piece` bytes, taking at most `limit` bytes a call.
Outcome decode_all(ContentDecoder& decoder, const std::string& encoded, std::size_t piece,
                   std::size_t limit) {
  Outcome outcome;
  std::size_t fed = 0;
  // Drains before it feeds: an empty piece means the decoder wants more input, and is the end only
  // once everything has been fed. With 10 encoded bytes and pieces of 7 it feeds 7, then 3, and
  // returns at the next empty piece. The first decode call comes before any input.
  for (;;) {
    auto out = decoder.decode(limit);
    if (!out) {
      outcome.error = out.error();
      return outcome;
    }
    outcome.largest = std::max(outcome.largest, out->size());
    outcome.body += *out;
    if (!out->empty()) continue;
    if (fed == encoded.size()) return outcome;
    const std::size_t size = std::min(piece, encoded.size() - fed);
    decoder.feed(encoded.substr(fed, size));
    fed += size;
  }
}

// A zstd frame that stores `content` in raw blocks and announces a window of 2^window_log.
std::string zstd_raw_frame(const std::string& content, int window_log) {
  // The last byte announces the window: the exponent above 10 sits in the upper five bits and the
  // lower three stay zero. A window_log of 22 gives 12 << 3 = 0x60. It must be at least 10.
  std::string frame = {'\x28', '\xB5', '\x2F',
                       '\xFD', '\x00', static_cast<char>((window_log - 10) << 3)};
  std::size_t at = 0;
  // The body runs at least once, so empty content still gets a block marked as last.
  do {
    // 128 KiB is the most a zstd block may hold.
    const std::size_t length = std::min<std::size_t>(128 * 1024, content.size() - at);
    const bool last = at + length == content.size();
    // Bit 0 marks the last block, the two type bits stay zero for a raw block, and the length
    // starts at bit 3. Five final bytes give 5 << 3 | 1 = 41, written as three bytes, lowest
    // first.
    const auto header = static_cast<std::uint32_t>(length << 3) | (last ? 1u : 0u);
    frame += static_cast<char>(header & 0xFF);
    frame += static_cast<char>((header >> 8) & 0xFF);
    frame += static_cast<char>((header >> 16) & 0xFF);
    frame.append(content, at, length);
    at += length;
  } while (at < content.size());
  return frame;
}

// The views point into `texts`, which must outlive every use of the result.
std::vector<std::string_view> values_of(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

TEST(ContentDecoding, EveryCodingGivesTheBodyBackWhateverThePiecesAndLimits) {
  std::string text;
  // About 200 KB of lines, so even the largest limit below takes several calls. The multiplier
  // scatters the numbers, and the product stays within int.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  const struct {
    const char* name;
    std::vector<std::string> codings;
    std::string encoded;
  } cases[] = {
      {"gzip", {"gzip"}, test_support::gzip_compress(text)},
      {"x-gzip in capitals", {"X-GZIP"}, test_support::gzip_compress(text)},
      {"deflate in the zlib format", {"deflate"}, deflate_with(text, MAX_WBITS)},
      {"deflate sent raw", {"deflate"}, deflate_with(text, -MAX_WBITS)},
      {"zstd", {"zstd"}, test_support::zstd_compress(text)},
      {"gzip then zstd, in two fields",
       {"gzip", "zstd"},
       test_support::zstd_compress(test_support::gzip_compress(text))},
      {"identity among them", {"identity, deflate , identity"}, deflate_with(text, MAX_WBITS)},
  };
  for (const auto& c : cases) {
    // One-byte pieces split every header and trailer, so a decoder that needs several bytes to
    // tell zlib from raw deflate has to wait for them.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.encoded.size()}) {
      for (const std::size_t limit : {std::size_t{1}, std::size_t{1000}, std::size_t{96 * 1024}}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + ", at most " +
                     std::to_string(limit));
        // A decoder keeps its stream state, so each combination starts with a new one. Codings are
        // listed in the order they were applied, across fields too: for gzip then zstd, the zstd
        // layer comes off first.
        auto decoder = ContentDecoder::for_codings(values_of(c.codings));
        ASSERT_TRUE(decoder.has_value());
        const Outcome outcome = decode_all(*decoder, c.encoded, piece, limit);
        ASSERT_FALSE(outcome.error) << outcome.error->debug();
        EXPECT_EQ(outcome.body, text);
        EXPECT_LE(outcome.largest, limit);
      }
    }
  }
}

TEST(ContentDecoding, NoCodingOrOnlyIdentityNeedsNoDecoder) {
  // No field, an empty one and identity in any case or number all mean that the body is passed on
  // as it is, which is told by an empty result and not by a decoder that copies.
  for (const auto& values : {std::vector<std::string>{}, std::vector<std::string>{""},
                             std::vector<std::string>{"identity"},
                             std::vector<std::string>{" Identity ,", "identity"}}) {
    SCOPED_TRACE(testing::PrintToString(values));
    EXPECT_FALSE(ContentDecoder::for_codings(values_of(values)).has_value());
  }
}

TEST(ContentDecoding, WhatCannotBeDecodedFailsAtTheFirstByteOnly) {
  std::string corrupt_gzip = test_support::gzip_compress(std::string(10000, 'z'));
  // XOR with a non-zero value is sure to change the byte while the length stays the same, so the
  // failure comes from damaged data and not from a body cut short.
  corrupt_gzip[corrupt_gzip.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::vector<std::string> codings;
    std::string encoded;
  } cases[] = {
      {"a coding the client does not take", {"br"}, "\x0b\x02\x80hello\x03"},
      {"one unknown coding among known ones", {"gzip, compress"}, "anything"},
      {"more than five stacked codings", {"gzip, gzip, gzip", "gzip, gzip, gzip"}, "anything"},
      {"a corrupt gzip body", {"gzip"}, corrupt_gzip},
      {"not zstd at all", {"zstd"}, "this is plain text"},
      {"a zstd frame whose window is above 8 MiB", {"zstd"}, test_support::zstd_zeros(1 << 20, 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = ContentDecoder::for_codings(values_of(c.codings));
    ASSERT_TRUE(decoder.has_value());
    // Even for a coding that is not taken, for_codings returns a decoder and the error waits for
    // input, so a response without a body does not fail over its header.
    auto before = decoder->decode(1024);
    ASSERT_TRUE(before.has_value()) << "an empty body decodes to nothing";
    EXPECT_TRUE(before->empty());
    const Outcome outcome = decode_all(*decoder, c.encoded, c.encoded.size(), 96 * 1024);
    ASSERT_TRUE(outcome.error.has_value()) << outcome.body.size() << " bytes came out";
    EXPECT_EQ(outcome.error->kind(), TransportError::Kind::Decode);
  }
  // The largest window a zstd encoder may use for HTTP is taken.
  auto decoder = ContentDecoder::for_codings({"zstd"});
  // 2^23 bytes is exactly 8 MiB, the accepted edge of the limit that the 2^27 case above exceeds.
  const Outcome outcome =
      decode_all(*decoder, test_support::zstd_zeros(1 << 20, 23), 1 << 20, 96 * 1024);
  ASSERT_FALSE(outcome.error) << outcome.error->debug();
  EXPECT_EQ(outcome.body, std::string(1 << 20, '\0'));
}

// Stacked zstd codings share one window budget: each layer holds its own window, so five
// layers of the largest window would hold five times the memory of one.
TEST(ContentDecoding, StackedZstdCodingsShareTheLargestWindow) {
  const std::string zeros(1 << 16, '\0');
  // The 8 MiB budget is divided by the number of zstd layers: two get 4 MiB each, which is 2^22,
  // and five get about 1.6 MiB, so 2^20 fits. A gzip layer takes no share. The innermost frame is
  // the compressed one, and the raw frames around it only announce a window.
  const struct {
    const char* name;
    std::vector<std::string> codings;
    std::string encoded;
    bool decodes;
  } cases[] = {
      {"two layers of half the window",
       {"zstd, zstd"},
       zstd_raw_frame(test_support::zstd_zeros(zeros.size(), 22), 22),
       true},
      {"two layers, the inner one with the whole window",
       {"zstd, zstd"},
       zstd_raw_frame(test_support::zstd_zeros(zeros.size(), 23), 22),
       false},
      {"two layers, the outer one with the whole window",
       {"zstd, zstd"},
       zstd_raw_frame(test_support::zstd_zeros(zeros.size(), 22), 23),
       false},
      {"gzip over zstd keeps the whole window",
       {"zstd, gzip"},
       test_support::gzip_compress(test_support::zstd_zeros(zeros.size(), 23)),
       true},
      {"five layers of a fifth of the window",
       {"zstd, zstd, zstd, zstd, zstd"},
       zstd_raw_frame(
           zstd_raw_frame(
               zstd_raw_frame(zstd_raw_frame(test_support::zstd_zeros(zeros.size(), 20), 20), 20),
               20),
           20),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = ContentDecoder::for_codings(values_of(c.codings));
    ASSERT_TRUE(decoder.has_value());
    const Outcome outcome = decode_all(*decoder, c.encoded, c.encoded.size(), 96 * 1024);
    if (c.decodes) {
      ASSERT_FALSE(outcome.error) << outcome.error->debug();
      EXPECT_EQ(outcome.body, zeros);
    } else {
      ASSERT_TRUE(outcome.error.has_value()) << outcome.body.size() << " bytes came out";
      EXPECT_EQ(outcome.error->kind(), TransportError::Kind::Decode);
    }
  }
}

// Decoding goes as far as the consumer takes it: a whole bomb fed at once still comes out one
// bounded piece per call.
TEST(ContentDecoding, ABodyThatExpandsHugelyComesOutAPieceAtATime) {
  // Widened before the shift so that the size is computed in 64 bits.
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  const struct {
    const char* name;
    const char* coding;
    std::string encoded;
  } cases[] = {{"zstd", "zstd", test_support::zstd_zeros(gib, 23)},
               {"gzip", "gzip", test_support::gzip_zeros(gib)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = ContentDecoder::for_codings({c.coding});
    ASSERT_TRUE(decoder.has_value());
    decoder->feed(c.encoded);
    // Only three pieces, 288 KiB of the 1 GiB, are taken. Each must be exactly as long as the
    // limit, since plenty of output is still waiting, and the decoder is then dropped with the
    // rest undecoded.
    for (int call = 0; call < 3; ++call) {
      auto out = decoder->decode(96 * 1024);
      ASSERT_TRUE(out.has_value()) << out.error().debug();
      EXPECT_EQ(*out, std::string(96 * 1024, '\0'));
    }
  }
}

}  // namespace
}  // namespace http_client
