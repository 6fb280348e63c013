#include "platform/win32/win32_support.hpp"

#include "platform/unicode.hpp"

namespace platform::win32 {

std::wstring wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t need = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      need = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      value = lead & 0x07;
    }
    bool valid = need != 0 && i + need <= text.size();
    for (std::size_t k = 1; valid && k < need; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    // Overlong three- and four-byte forms and values past U+10FFFF are no code points.
    if (valid && need == 3 && value < 0x800) valid = false;
    if (valid && need == 4 && (value < 0x10000 || value > 0x10FFFF)) valid = false;
    if (!valid) {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    if (value >= 0x10000) {
      value -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(value));
    }
    i += need;
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  return wtf8_from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace platform::win32
