#pragma once
// Canonical text for the values the tests compare: date-times as RFC 3339 with seconds,
// fractions without trailing zeros and "Z" for a zero offset; floats in shortest form.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "utils/toml/toml.hpp"

namespace utils::toml::testing {

inline std::string datetime_text(const DateTime& value) {
  char buffer[64];
  std::string text;
  if (value.date) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", value.date->year, value.date->month,
                  value.date->day);
    text += buffer;
  }
  if (value.date && value.time) text += 'T';
  if (value.time) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", value.time->hour, value.time->minute,
                  value.time->second);
    text += buffer;
    if (value.time->nanosecond != 0) {
      std::snprintf(buffer, sizeof buffer, ".%09u", static_cast<unsigned>(value.time->nanosecond));
      std::string fraction = buffer;
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += fraction;
    }
  }
  if (value.offset_minutes) {
    const int offset = *value.offset_minutes;
    if (offset == 0) {
      text += 'Z';
    } else {
      std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset < 0 ? '-' : '+',
                    std::abs(offset) / 60, std::abs(offset) % 60);
      text += buffer;
    }
  }
  return text;
}

inline std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace utils::toml::testing
