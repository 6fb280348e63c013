#include "utils/json_reader.hpp"

#include <exception>

#include <nlohmann/json.hpp>

namespace utils {

namespace {

using Type = JsonToken::Type;

// Records every event as a token; the SAX parser itself keeps its nesting on the heap.
class TokenCollector {
 public:
  explicit TokenCollector(std::vector<JsonToken>& tokens) : tokens_(tokens) {}

  bool null() { return push(Type::Null); }
  bool boolean(bool value) { return push(value ? Type::True : Type::False); }
  bool number_integer(nlohmann::json::number_integer_t value) {
    tokens_.push_back(JsonToken{.type = Type::Negative, .negative_value = value, .text = {}});
    return true;
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    tokens_.push_back(JsonToken{.type = Type::Unsigned, .unsigned_value = value, .text = {}});
    return true;
  }
  bool number_float(nlohmann::json::number_float_t, const std::string& raw) {
    return push(Type::Float, raw);
  }
  bool string(std::string& value) { return push(Type::String, std::move(value)); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return push(Type::BeginObject); }
  bool key(std::string& value) { return push(Type::Key, std::move(value)); }
  bool end_object() { return push(Type::EndObject); }
  bool start_array(std::size_t) { return push(Type::BeginArray); }
  bool end_array() { return push(Type::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

 private:
  bool push(Type type, std::string text = {}) {
    tokens_.push_back(JsonToken{.type = type, .text = std::move(text)});
    return true;
  }

  std::vector<JsonToken>& tokens_;
};

bool opens(Type type) {
  return type == Type::BeginObject || type == Type::BeginArray;
}
bool closes(Type type) {
  return type == Type::EndObject || type == Type::EndArray;
}

}  // namespace

std::string_view describe(JsonReadError error) {
  switch (error) {
    case JsonReadError::ByteOrderMark:
      return "the text starts with a byte-order mark";
    case JsonReadError::Malformed:
      return "the text is not one well-formed JSON value";
    case JsonReadError::UnexpectedType:
      return "a value has the wrong JSON type";
    case JsonReadError::OutOfRange:
      return "a number is out of range";
    case JsonReadError::WrongLength:
      return "an array has the wrong number of elements";
    case JsonReadError::UnknownField:
      return "a key names no field";
    case JsonReadError::RepeatedField:
      return "a field is given twice";
    case JsonReadError::MissingField:
      return "a field is missing";
    case JsonReadError::UnknownVariant:
      return "a value names no variant";
  }
  return "unknown JSON read error";
}

std::expected<JsonDocument, JsonReadError> parse_json(std::string_view text) {
  // nlohmann skips a leading UTF-8 byte-order mark; JSON text must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(JsonReadError::ByteOrderMark);
  // nlohmann ends the text at a NUL byte; no JSON text holds one raw, so refuse it here
  // rather than let "{}\0..." pass as "{}".
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(JsonReadError::Malformed);
  }
  JsonDocument document;
  TokenCollector collector(document.tokens);
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &collector,
                                   nlohmann::json::input_format_t::json, true)) {
      return std::unexpected(JsonReadError::Malformed);
    }
  } catch (const std::exception&) {
    return std::unexpected(JsonReadError::Malformed);
  }
  return document;
}

const JsonToken* JsonCursor::current() const {
  return position_ < tokens_.size() ? &tokens_[position_] : nullptr;
}

JsonKind JsonCursor::peek() const {
  const JsonToken* token = current();
  if (token == nullptr) return JsonKind::End;
  switch (token->type) {
    case Type::Null:
      return JsonKind::Null;
    case Type::True:
    case Type::False:
      return JsonKind::Boolean;
    case Type::Unsigned:
      return JsonKind::Unsigned;
    case Type::Negative:
      return JsonKind::Negative;
    case Type::Float:
      return JsonKind::Float;
    case Type::String:
      return JsonKind::String;
    case Type::BeginObject:
      return JsonKind::Object;
    case Type::BeginArray:
      return JsonKind::Array;
    case Type::Key:
    case Type::EndObject:
    case Type::EndArray:
      return JsonKind::End;
  }
  return JsonKind::End;
}

bool JsonCursor::read_null() {
  if (peek() != JsonKind::Null) return false;
  ++position_;
  return true;
}

std::optional<bool> JsonCursor::read_bool() {
  if (peek() != JsonKind::Boolean) return std::nullopt;
  return tokens_[position_++].type == Type::True;
}

std::optional<std::uint64_t> JsonCursor::read_unsigned() {
  if (peek() != JsonKind::Unsigned) return std::nullopt;
  return tokens_[position_++].unsigned_value;
}

std::optional<std::string> JsonCursor::read_string() {
  if (peek() != JsonKind::String) return std::nullopt;
  return tokens_[position_++].text;
}

bool JsonCursor::enter_object() {
  if (peek() != JsonKind::Object) return false;
  ++position_;
  return true;
}

bool JsonCursor::enter_array() {
  if (peek() != JsonKind::Array) return false;
  ++position_;
  return true;
}

std::optional<std::string> JsonCursor::next_key() {
  const JsonToken* token = current();
  if (token == nullptr) return std::nullopt;
  if (token->type == Type::EndObject) {
    ++position_;
    return std::nullopt;
  }
  if (token->type != Type::Key) return std::nullopt;
  ++position_;
  return token->text;
}

bool JsonCursor::next_element() {
  const JsonToken* token = current();
  if (token == nullptr) return false;
  if (token->type == Type::EndArray) {
    ++position_;
    return false;
  }
  return !closes(token->type) && token->type != Type::Key;
}

void JsonCursor::skip_value() {
  if (peek() == JsonKind::End) return;
  std::size_t depth = 0;
  do {
    const Type type = tokens_[position_++].type;
    if (opens(type)) ++depth;
    if (closes(type)) --depth;
  } while (depth > 0 && position_ < tokens_.size());
}

}  // namespace utils
