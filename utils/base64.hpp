#pragma once
// Standard base64 (RFC 4648 alphabet, with padding, no line breaks).

#include <optional>
#include <string>
#include <string_view>

namespace utils {

std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical padded standard base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace utils
