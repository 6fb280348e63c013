#pragma once
// The content codings of a response body ("gzip", "x-gzip", "deflate", "zstd"), decoded as
// the consumer takes the body, a bounded piece at a time: a small body that expands a
// thousandfold costs one piece of memory, and decoding stops when the consumer stops.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http-client/transport_error.hpp"

namespace http_client {

class ContentDecoder {
 public:
  // Nothing when the "content-encoding" values ask for no decoding (none, or only
  // "identity"). A coding this client does not decode gives a decoder that fails at the
  // first byte of the body.
  static std::optional<ContentDecoder> for_codings(const std::vector<std::string_view>& values);

  ContentDecoder(ContentDecoder&&) noexcept;
  ContentDecoder& operator=(ContentDecoder&&) noexcept;
  ~ContentDecoder();

  // The next piece of the encoded body; call it only after `decode` came back empty.
  void feed(std::string encoded);
  // At most `limit` decoded bytes of what was fed; empty when it needs the next piece.
  std::expected<std::string, TransportError> decode(std::size_t limit);

  class Stage;

 private:
  ContentDecoder();
  std::expected<std::size_t, TransportError> pull(std::size_t stage, char* out,
                                                  std::size_t capacity);

  struct Input {
    std::string bytes;
    std::size_t used = 0;
  };
  // In the order they undo the codings: the first takes the body as it came.
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<Input> inputs_;
  std::optional<TransportError> refused_;
  bool fed_bytes_ = false;
};

}  // namespace http_client
