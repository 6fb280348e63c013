#pragma once
// Decimal number text to a double, for the readers of JSON and TOML numbers.

#include <optional>
#include <string_view>

namespace utils {

// The double nearest to `number`: an optional "-", digits, an optional "." with digits and an
// optional exponent ("e" or "E", an optional sign, digits). A magnitude below the smallest
// double rounds to zero, keeping the sign; one beyond the largest gives nothing, as does text
// of any other form.
std::optional<double> nearest_double(std::string_view number);

}  // namespace utils
