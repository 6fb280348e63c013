#pragma once
// SHA-256 and SHA-512 as lowercase hexadecimal text, the form digests travel and compare in.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace utils {

enum class DigestAlgorithm { sha256, sha512 };

std::string sha256_hex(std::string_view bytes);
std::string sha512_hex(std::string_view bytes);

// Incremental digest for content read in pieces.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // Lowercase hexadecimal digest; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `text` is exactly `length` characters of [0-9a-f] (upper case is refused).
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace utils
