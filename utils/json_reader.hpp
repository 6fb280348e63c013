#pragma once
// Strict reading of JSON records. The text is checked once (RFC 8259, UTF-8, one value with
// optional white space around it, no byte-order mark) and kept as a flat list of tokens in
// document order, so a record reader sees every key, a repeated one included, and every
// integer with its exact value. Readers walk the tokens with a `JsonCursor`; skipping a value
// looks only at its structure, so a number of any size or an escaped unpaired surrogate in a
// skipped value never fails the read. Nothing here recurses, so deep nesting cannot exhaust
// the stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace utils {

// The one way a record read fails, shared by every record reader.
enum class JsonReadError {
  ByteOrderMark,
  Malformed,
  UnexpectedType,
  OutOfRange,
  WrongLength,
  UnknownField,
  RepeatedField,
  MissingField,
  UnknownVariant,
  UnpairedSurrogate,
};

std::string_view describe(JsonReadError error);

enum class JsonKind {
  Null,
  Boolean,
  Unsigned,  // a non-negative integer up to 18446744073709551615
  Negative,  // a negative integer down to -9223372036854775808
  Float,     // any other number: a fraction, an exponent, or an integer out of range
  String,
  Object,
  Array,
  End,  // no value here: the end of the enclosing object or array, or of the text
};

struct JsonToken {
  enum class Type : std::uint8_t {
    Null,
    True,
    False,
    Unsigned,
    Negative,
    Float,
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
  };
  Type type = Type::Null;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  std::string text;  // decoded string or key; the number as written for Float
  // A string that escapes an unpaired surrogate ("\ud800"): well-formed, but no text, so
  // `read_string` refuses it. A key of that kind holds U+FFFD in its place.
  bool unpaired_surrogate = false;
};

struct JsonDocument {
  std::vector<JsonToken> tokens;
};

std::expected<JsonDocument, JsonReadError> parse_json(std::string_view text);

// `parse_json` followed by `JsonCursor::read_value` on the whole text.
std::expected<nlohmann::json, JsonReadError> parse_json_value(std::string_view text);

// Reads one value after another. Each read consumes the value when it has the asked type and
// leaves the cursor where it was otherwise.
class JsonCursor {
 public:
  explicit JsonCursor(const JsonDocument& document) : tokens_(document.tokens) {}

  JsonKind peek() const;

  bool read_null();
  std::optional<bool> read_bool();
  std::optional<std::uint64_t> read_unsigned();
  std::optional<std::string> read_string();

  // Enter the object or array at the cursor.
  bool enter_object();
  bool enter_array();
  // Inside an object: the next key, after which the cursor stands on its value; nothing
  // (with the closing brace consumed) when the object has ended.
  std::optional<std::string> next_key();
  // Inside an array: true when another element follows; false (with the closing bracket
  // consumed) when the array has ended.
  bool next_element();

  // Steps over the value at the cursor, whatever it holds.
  void skip_value();

  // The whole value at the cursor as a JSON value tree, for formats read as one parsed value.
  // An object holds one member per name, the last one given, and keeps its members in
  // ascending byte order; integers keep their exact value and kind. A tree has no room for a
  // number beyond a double (OutOfRange) or a string or key that escapes an unpaired
  // surrogate (UnpairedSurrogate); either refuses the whole value, leaving the cursor where
  // it was.
  std::expected<nlohmann::json, JsonReadError> read_value();

 private:
  const JsonToken* current() const;

  const std::vector<JsonToken>& tokens_;
  std::size_t position_ = 0;
};

}  // namespace utils
