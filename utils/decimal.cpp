#include "utils/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace utils {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether a number of the accepted form lies below 1 in magnitude: from_chars reports a number
// too small for a double and one too large alike.
bool below_one(std::string_view number) {
  std::size_t i = number.starts_with('-') ? 1 : 0;
  const std::size_t start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  // The power of ten of the first digit that is not zero, the exponent left aside.
  std::optional<std::int64_t> power;
  for (std::size_t k = start; k < i && !power; ++k) {
    if (number[k] != '0') power = static_cast<std::int64_t>(i - k) - 1;
  }
  if (i < number.size() && number[i] == '.') {
    for (std::int64_t place = -1; ++i < number.size() && is_digit(number[i]); --place) {
      if (!power && number[i] != '0') power = place;
    }
  }
  if (!power) return true;  // zero
  // Capped: no text is long enough for a larger exponent to be outweighed by its digits.
  constexpr std::int64_t exponent_cap = std::int64_t{1} << 48;
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
      negative_exponent = number[i++] == '-';
    }
    for (; i < number.size() && is_digit(number[i]); ++i) {
      exponent = std::min(exponent * 10 + (number[i] - '0'), exponent_cap);
    }
  }
  return *power + (negative_exponent ? -exponent : exponent) < 0;
}

}  // namespace

std::optional<double> nearest_double(std::string_view number) {
  // Only the form above: from_chars would take "inf" and "nan" too.
  for (const char c : number) {
    if (!is_digit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  double value = 0;
  const char* end = number.data() + number.size();
  const auto result = std::from_chars(number.data(), end, value);
  if (result.ptr != end) return std::nullopt;
  if (result.ec == std::errc()) return value;
  if (result.ec == std::errc::result_out_of_range && below_one(number)) {
    return number.starts_with('-') ? -0.0 : 0.0;
  }
  return std::nullopt;
}

}  // namespace utils
