#include "utils/json_reader.hpp"

#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/decimal.hpp"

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

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 8259: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

bool beyond_double(std::string_view number) {
  return !nearest_double(number);
}

std::optional<std::uint32_t> hex_unit(std::string_view text, std::size_t at) {
  std::uint32_t unit = 0;
  if (at + 4 > text.size()) return std::nullopt;
  const auto result = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  if (result.ec != std::errc() || result.ptr != text.data() + at + 4) return std::nullopt;
  return unit;
}

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// nlohmann refuses two kinds of well-formed JSON: a number beyond the range of a double
// ("1e400") and an escaped unpaired surrogate. A field can hold neither, but a skipped value
// must not fail the read by its content. So nlohmann reads "0.0" in place of such a number and
// "\ufffd" in place of such an escape; the tokens are mended afterwards.
struct StandIns {
  std::string text;
  std::vector<std::pair<std::size_t, std::string>> numbers;  // index among numbers, as written
  std::vector<std::size_t> strings;                          // index among strings and keys
};

StandIns with_stand_ins(std::string_view text) {
  StandIns out;
  out.text.reserve(text.size());
  std::size_t numbers = 0;
  std::size_t strings = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      bool unpaired = false;
      out.text += text[i++];
      while (i < text.size() && text[i] != '"') {
        const auto unit = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u'
                              ? hex_unit(text, i + 2)
                              : std::nullopt;
        if (!unit || !(is_high_surrogate(*unit) || is_low_surrogate(*unit))) {
          // Other escapes are two characters; nlohmann judges them and everything else.
          const std::size_t length = text[i] == '\\' && i + 1 < text.size() ? 2 : 1;
          out.text.append(text.substr(i, length));
          i += length;
          continue;
        }
        if (is_high_surrogate(*unit) && text.substr(i + 6).starts_with("\\u")) {
          if (const auto low = hex_unit(text, i + 8); low && is_low_surrogate(*low)) {
            out.text.append(text.substr(i, 12));
            i += 12;
            continue;
          }
        }
        out.text += "\\ufffd";
        i += 6;
        unpaired = true;
      }
      if (i < text.size()) out.text += text[i++];
      if (unpaired) out.strings.push_back(strings);
      ++strings;
    } else if (text[i] == '-' || is_digit(text[i])) {
      std::size_t end = i;
      while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                   text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
        ++end;
      }
      const std::string_view number = text.substr(i, end - i);
      if (is_json_number(number) && beyond_double(number)) {
        out.numbers.emplace_back(numbers, std::string(number));
        out.text += "0.0";
      } else {
        out.text.append(number);
      }
      ++numbers;
      i = end;
    } else {
      out.text += text[i++];
    }
  }
  return out;
}

// Gives each stand-in's token what the text really held, counting tokens as the scan did.
void mend(std::vector<JsonToken>& tokens, StandIns& stand_ins) {
  auto number = stand_ins.numbers.begin();
  auto string = stand_ins.strings.begin();
  std::size_t numbers = 0;
  std::size_t strings = 0;
  for (JsonToken& token : tokens) {
    switch (token.type) {
      case Type::Unsigned:
      case Type::Negative:
      case Type::Float:
        if (number != stand_ins.numbers.end() && number->first == numbers) {
          token.text = std::move(number->second);
          ++number;
        }
        ++numbers;
        break;
      case Type::String:
      case Type::Key:
        if (string != stand_ins.strings.end() && *string == strings) {
          token.unpaired_surrogate = true;
          ++string;
        }
        ++strings;
        break;
      default:
        break;
    }
  }
}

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
    case JsonReadError::UnpairedSurrogate:
      return "a string escapes an unpaired surrogate";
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
  StandIns stand_ins = with_stand_ins(text);
  JsonDocument document;
  TokenCollector collector(document.tokens);
  try {
    if (!nlohmann::json::sax_parse(stand_ins.text.begin(), stand_ins.text.end(), &collector,
                                   nlohmann::json::input_format_t::json, true)) {
      return std::unexpected(JsonReadError::Malformed);
    }
  } catch (const std::exception&) {
    return std::unexpected(JsonReadError::Malformed);
  }
  mend(document.tokens, stand_ins);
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
  if (peek() != JsonKind::String || tokens_[position_].unpaired_surrogate) return std::nullopt;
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

std::expected<nlohmann::json, JsonReadError> JsonCursor::read_value() {
  if (peek() == JsonKind::End) return std::unexpected(JsonReadError::UnexpectedType);
  const std::size_t start = position_;
  auto refuse = [&](JsonReadError error) {
    position_ = start;
    return std::unexpected(error);
  };
  nlohmann::json root;
  // The open objects and arrays, innermost last. Only the innermost one grows, so the
  // pointers into its parents stay valid.
  std::vector<nlohmann::json*> open;
  std::string key;
  auto place = [&](nlohmann::json value) -> nlohmann::json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    nlohmann::json& container = *open.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    nlohmann::json& member = container[key];
    member = std::move(value);
    return &member;
  };
  do {
    const JsonToken& token = tokens_[position_++];
    switch (token.type) {
      case Type::Null:
        place(nullptr);
        break;
      case Type::True:
      case Type::False:
        place(token.type == Type::True);
        break;
      case Type::Unsigned:
        place(token.unsigned_value);
        break;
      case Type::Negative:
        place(token.negative_value);
        break;
      case Type::Float: {
        const auto value = nearest_double(token.text);
        if (!value) return refuse(JsonReadError::OutOfRange);
        place(*value);
        break;
      }
      case Type::String:
        if (token.unpaired_surrogate) return refuse(JsonReadError::UnpairedSurrogate);
        place(token.text);
        break;
      case Type::Key:
        if (token.unpaired_surrogate) return refuse(JsonReadError::UnpairedSurrogate);
        key = token.text;
        break;
      case Type::BeginObject:
        open.push_back(place(nlohmann::json::object()));
        break;
      case Type::BeginArray:
        open.push_back(place(nlohmann::json::array()));
        break;
      case Type::EndObject:
      case Type::EndArray:
        open.pop_back();
        break;
    }
  } while (!open.empty() && position_ < tokens_.size());
  return root;
}

std::expected<nlohmann::json, JsonReadError> parse_json_value(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return std::unexpected(document.error());
  JsonCursor cursor(*document);
  return cursor.read_value();
}

}  // namespace utils
