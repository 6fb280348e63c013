/*
 * Validates UTF-8 and converts between it and UTF-16, failing on malformed input rather than
 * substituting a replacement character. One decoder reads the sequence at a given offset and
 * reports its length, where zero means failure; the UTF-8 loops advance by that length. The
 * opposite direction joins surrogate pairs itself and leaves the byte encoding to append_utf8.
 */
#include "utils/utf.hpp"

namespace utils {
namespace {

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: no well-formed sequence
};

Decoded decode_utf8(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  // The range of the second byte is what keeps out overlong forms, surrogates and values
  // above U+10FFFF.
  std::size_t length = 0;
  char32_t c = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which fit in one
  // byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  // `at` is below the size here, so the subtraction cannot wrap, and the loop below stays in
  // bounds.
  if (text.size() - at < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (b < low || b > high) return {};
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
    // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return {c, length};
}

bool is_lead_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_trail_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  return decode_utf8(text, at).length;
}

std::optional<std::u16string> utf16_from_utf8(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded decoded = decode_utf8(text, i);
    if (decoded.length == 0) return std::nullopt;
    const char32_t c = decoded.code_point;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += decoded.length;
  }
  return out;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // Pairs consume their trail below, so one met here has no lead.
    if (is_trail_surrogate(c)) return std::nullopt;
    if (is_lead_surrogate(c)) {
      if (i + 1 >= units.size() || !is_trail_surrogate(units[i + 1])) return std::nullopt;
      // The increment skips the trail unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace utils
