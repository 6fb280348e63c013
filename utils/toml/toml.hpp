#pragma once
// A TOML 1.1.0 reader that yields a tree of values. Integers keep their exact value from
// -2^63 to 2^64-1 (sign plus 64-bit magnitude); a repeated key is refused.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace utils::toml {

struct Integer {
  bool negative = false;        // never set for zero
  std::uint64_t magnitude = 0;  // the absolute value

  friend bool operator==(const Integer&, const Integer&) = default;
};

struct Date {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// Offset date-time, local date-time, local date or local time, as the text gave it.
struct DateTime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<int> offset_minutes;  // present only for an offset date-time ("Z" is 0)
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::string, Integer, double, bool, DateTime, Array, Table> data;

  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Integer* as_integer() const { return std::get_if<Integer>(&data); }
  const double* as_float() const { return std::get_if<double>(&data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const DateTime* as_datetime() const { return std::get_if<DateTime>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Table* as_table() const { return std::get_if<Table>(&data); }
};

struct ParseError {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in bytes
  std::string message;
};

// Parses a whole document (UTF-8) into its root table. Line ends inside multi-line strings
// come out as "\n" whether the text had LF or CRLF. A value more than 128 keys and array
// elements below the root is refused, so that no document can exhaust the stack.
std::expected<Table, ParseError> parse(std::string_view text);

}  // namespace utils::toml
