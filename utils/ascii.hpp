#pragma once
// ASCII case and blanks, for the protocol texts whose rules know no other letters: bytes
// outside A-Z (UTF-8 included) pass through unchanged.

#include <string>
#include <string_view>

namespace utils {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal but for the case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace utils
