#pragma once
// Strict Unicode encoding forms: UTF-8 without overlong forms, surrogates or values above
// U+10FFFF, and UTF-16 without unpaired surrogates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"

namespace utils {

bool is_utf8(std::string_view text);

// The length in bytes of the well-formed UTF-8 sequence that starts at `at`; 0 when none
// does (also at or past the end).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar value.
using platform::append_utf8;

// Nothing when the input is not well-formed.
std::optional<std::u16string> utf16_from_utf8(std::string_view text);
std::optional<std::string> utf8_from_utf16(std::u16string_view units);

}  // namespace utils
