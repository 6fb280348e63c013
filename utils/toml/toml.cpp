#include "utils/toml/toml.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "utils/decimal.hpp"
#include "utils/utf.hpp"

namespace utils::toml {
namespace {

// The parser builds its own tree first: redefinition rules depend on how each table came
// to exist, which the public tree does not record.
enum class Kind : std::uint8_t { scalar, table, array, table_array };
enum class Origin : std::uint8_t {
  implicit,      // only named on the way to a header; a later header may still define it
  header,        // defined by [header] or [[header]]
  dotted,        // defined by a dotted key
  inline_table,  // closed: nothing may be added later
};

struct Node;
using NodeMap = std::map<std::string, Node, std::less<>>;

struct Node {
  Kind kind = Kind::table;
  Origin origin = Origin::implicit;
  Value scalar;
  NodeMap table;
  std::vector<Node> items;
};

constexpr std::uint64_t kMaxNegativeMagnitude = std::uint64_t{1} << 63;

// How far below the root a value may lie, counting each key and each array element on the
// way. Parsing, conversion and destruction recurse once per level, so deeper documents are
// refused rather than left to exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

bool is_number_char(char c) {
  return is_bare_key_char(c) || c == '.' || c == '+';
}

bool is_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Scans digit *( ["_"] digit ) from `i` in `text`; false when no digit starts it.
bool scan_digits(std::string_view text, std::size_t& i) {
  if (i >= text.size() || !is_digit(text[i])) return false;
  ++i;
  while (i < text.size()) {
    if (is_digit(text[i])) {
      ++i;
    } else if (text[i] == '_' && i + 1 < text.size() && is_digit(text[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

std::string join_key(const std::vector<std::string>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '.';
    joined += parts[i];
  }
  return joined;
}

Value to_value(Node&& node);

Table to_table(NodeMap&& map) {
  Table table;
  while (!map.empty()) {
    auto handle = map.extract(map.begin());
    table.emplace_hint(table.end(), std::move(handle.key()), to_value(std::move(handle.mapped())));
  }
  return table;
}

Value to_value(Node&& node) {
  switch (node.kind) {
    case Kind::scalar:
      return std::move(node.scalar);
    case Kind::table:
      return Value{to_table(std::move(node.table))};
    case Kind::array:
    case Kind::table_array:
      break;
  }
  Array array;
  array.reserve(node.items.size());
  for (Node& item : node.items) array.push_back(to_value(std::move(item)));
  return Value{std::move(array)};
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Table, ParseError> run() {
    NodeMap root;
    NodeMap* current = &root;
    std::size_t depth = 0;  // of the table that keys now go to
    while (true) {
      skip_ws();
      if (at_end()) break;
      const char c = text_[pos_];
      if (c == '[') {
        current = open_header(root, depth);
        if (current == nullptr) return error();
      } else if (c != '#' && c != '\n' && c != '\r') {
        if (!parse_keyval(*current, depth)) return error();
      }
      if (!finish_line()) return error();
    }
    return to_table(std::move(root));
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  char char_at(std::size_t at) const { return at < text_.size() ? text_[at] : '\0'; }

  bool digits_at(std::size_t at, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (at + i >= text_.size() || !is_digit(text_[at + i])) return false;
    }
    return true;
  }

  bool too_deep(std::size_t at) {
    return fail(at, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  bool fail(std::size_t at, std::string message) {
    error_at_ = at;
    error_message_ = std::move(message);
    return false;
  }

  std::unexpected<ParseError> error() const {
    ParseError e;
    e.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_at_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    e.column = error_at_ - line_start + 1;
    e.message = error_message_;
    return std::unexpected(std::move(e));
  }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  bool take_newline() {
    if (next_is('\n')) {
      ++pos_;
      return true;
    }
    if (next_is('\r') && char_at(pos_ + 1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // Steps over a valid UTF-8 sequence at a byte of 0x80 or more.
  bool skip_utf8() {
    const std::size_t length = utils::utf8_sequence_length(text_, pos_);
    if (length == 0) return fail(pos_, "invalid UTF-8");
    pos_ += length;
    return true;
  }

  // At '#': steps to the line end that closes the comment.
  bool skip_comment() {
    ++pos_;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\n' || (c == '\r' && char_at(pos_ + 1) == '\n')) return true;
      if (is_control(c)) return fail(pos_, "control character in a comment");
      if (c >= 0x80) {
        if (!skip_utf8()) return false;
      } else {
        ++pos_;
      }
    }
    return true;
  }

  // Whitespace, comments and line ends, as allowed between the values of arrays and inline
  // tables.
  bool skip_blank() {
    while (true) {
      skip_ws();
      if (next_is('#')) {
        if (!skip_comment()) return false;
      } else if (!take_newline()) {
        return true;
      }
    }
  }

  bool finish_line() {
    skip_ws();
    if (next_is('#') && !skip_comment()) return false;
    if (at_end() || take_newline()) return true;
    if (next_is('\r')) return fail(pos_, "carriage return without a line feed");
    return fail(pos_, "expected the end of the line");
  }

  bool parse_key(std::vector<std::string>& parts) {
    while (true) {
      skip_ws();
      std::string& part = parts.emplace_back();
      if (next_is('"')) {
        if (!parse_basic_string(part)) return false;
      } else if (next_is('\'')) {
        if (!parse_literal_string(part)) return false;
      } else {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_bare_key_char(text_[pos_])) ++pos_;
        if (pos_ == start) return fail(pos_, "expected a key");
        part.assign(text_.substr(start, pos_ - start));
      }
      skip_ws();
      if (!next_is('.')) return true;
      ++pos_;
    }
  }

  // Resolves [a.b.c] or [[a.b.c]] from the root; gives the table that keys now go to and
  // sets `depth` to its depth.
  NodeMap* open_header(NodeMap& root, std::size_t& depth) {
    const std::size_t at = pos_;
    ++pos_;
    const bool array = next_is('[');
    if (array) ++pos_;
    std::vector<std::string> parts;
    if (!parse_key(parts)) return nullptr;
    if (!next_is(']') || (array && char_at(pos_ + 1) != ']')) {
      fail(pos_, array ? "expected ']]' to close the header" : "expected ']' to close the header");
      return nullptr;
    }
    pos_ += array ? 2 : 1;

    // Checked before each table is made, so that a refused header builds nothing too deep.
    NodeMap* table = &root;
    depth = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (++depth > kMaxDepth) {
        too_deep(at);
        return nullptr;
      }
      Node& node = table->try_emplace(parts[i]).first->second;
      if (node.kind == Kind::table_array) {
        table = &node.items.back().table;
        ++depth;
      } else if (node.kind == Kind::table && node.origin != Origin::inline_table) {
        table = &node.table;
      } else {
        fail(at, "key \"" + join_key(parts, i + 1) + "\" is not a table that can be extended");
        return nullptr;
      }
    }
    depth += array ? 2 : 1;
    if (depth > kMaxDepth) {
      too_deep(at);
      return nullptr;
    }
    auto [it, inserted] = table->try_emplace(parts.back());
    Node& node = it->second;
    if (array) {
      if (inserted) {
        node.kind = Kind::table_array;
      } else if (node.kind != Kind::table_array) {
        fail(at, "key \"" + join_key(parts, parts.size()) + "\" is already defined");
        return nullptr;
      }
      Node& item = node.items.emplace_back();
      item.origin = Origin::header;
      return &item.table;
    }
    if (!inserted && (node.kind != Kind::table || node.origin != Origin::implicit)) {
      fail(at, "table \"" + join_key(parts, parts.size()) + "\" is already defined");
      return nullptr;
    }
    node.origin = Origin::header;
    return &node.table;
  }

  // `depth` is that of `table`; each part of the key goes one level deeper.
  bool parse_keyval(NodeMap& table, std::size_t depth) {
    const std::size_t at = pos_;
    std::vector<std::string> parts;
    if (!parse_key(parts)) return false;
    if (!next_is('=')) return fail(pos_, "expected '=' after the key");
    ++pos_;
    skip_ws();
    if (depth + parts.size() > kMaxDepth) return too_deep(at);

    NodeMap* target = &table;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto [it, inserted] = target->try_emplace(parts[i]);
      Node& node = it->second;
      // A dotted key defines its tables; it may add to one that a header only named on the
      // way, but not to one a header or an inline table already defined.
      if (!inserted && (node.kind != Kind::table || node.origin == Origin::header ||
                        node.origin == Origin::inline_table)) {
        return fail(at,
                    "key \"" + join_key(parts, i + 1) + "\" is not a table that can be extended");
      }
      node.origin = Origin::dotted;
      target = &node.table;
    }
    if (target->contains(parts.back())) {
      return fail(at, "key \"" + join_key(parts, parts.size()) + "\" is already defined");
    }
    Node value;
    if (!parse_value(value, depth + parts.size())) return false;
    target->emplace(std::move(parts.back()), std::move(value));
    return true;
  }

  // `depth` is that of the value itself.
  bool parse_value(Node& out, std::size_t depth) {
    if (at_end()) return fail(pos_, "expected a value");
    const std::string_view rest = text_.substr(pos_);
    switch (text_[pos_]) {
      case '"':
      case '\'': {
        std::string text;
        const bool ok = rest.starts_with("\"\"\"") ? parse_multiline_string(text, '"')
                        : rest.starts_with("'''")  ? parse_multiline_string(text, '\'')
                        : rest.front() == '"'      ? parse_basic_string(text)
                                                   : parse_literal_string(text);
        if (!ok) return false;
        out.kind = Kind::scalar;
        out.scalar.data = std::move(text);
        return true;
      }
      case '[':
        return parse_array(out, depth);
      case '{':
        return parse_inline_table(out, depth);
      case 't':
      case 'f': {
        const bool value = rest.starts_with("true");
        if (!value && !rest.starts_with("false")) return fail(pos_, "expected a value");
        pos_ += value ? 4 : 5;
        out.kind = Kind::scalar;
        out.scalar.data = value;
        return true;
      }
      default:
        break;
    }
    if ((digits_at(pos_, 4) && char_at(pos_ + 4) == '-') ||
        (digits_at(pos_, 2) && char_at(pos_ + 2) == ':')) {
      return parse_datetime(out);
    }
    return parse_number(out);
  }

  bool parse_escape(std::string& out) {
    const std::size_t at = pos_;
    ++pos_;
    if (at_end()) return fail(at, "unterminated string");
    const char c = text_[pos_++];
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'e':
        out += '\x1b';
        return true;
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'x':
        return parse_code_point(at, 2, out);
      case 'u':
        return parse_code_point(at, 4, out);
      case 'U':
        return parse_code_point(at, 8, out);
      default:
        return fail(at, "invalid escape sequence");
    }
  }

  bool parse_code_point(std::size_t at, std::size_t digits, std::string& out) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int v = hex_value(char_at(pos_ + i));
      if (v < 0) return fail(at, "invalid escape sequence");
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return fail(at, "escape is not a Unicode scalar value");
    }
    pos_ += digits;
    utils::append_utf8(out, cp);
    return true;
  }

  // Appends the run of plain text at the cursor: what needs no escape or check beyond
  // being printable ASCII.
  void take_plain_run(std::string& out, char quote) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == static_cast<unsigned char>(quote) || c == '\\' || c >= 0x7f ||
          (c < 0x20 && c != '\t')) {
        break;
      }
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
  }

  // Takes one byte that is not plain text inside a string: a UTF-8 sequence, or a refused
  // control character.
  bool take_special(std::string& out) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c < 0x80) {
      return fail(pos_, c == '\n' || c == '\r' ? "line end in a single-line string"
                                               : "control character in a string");
    }
    const std::size_t start = pos_;
    if (!skip_utf8()) return false;
    out.append(text_.substr(start, pos_ - start));
    return true;
  }

  bool parse_basic_string(std::string& out) {
    const std::size_t open = pos_++;
    while (true) {
      take_plain_run(out, '"');
      if (at_end()) return fail(open, "unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (!take_special(out)) {
        return false;
      }
    }
  }

  bool parse_literal_string(std::string& out) {
    const std::size_t open = pos_++;
    while (true) {
      take_plain_run(out, '\'');
      if (at_end()) return fail(open, "unterminated string");
      const char c = text_[pos_];
      if (c == '\'') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        out += c;
        ++pos_;
      } else if (!take_special(out)) {
        return false;
      }
    }
  }

  // """...""" or '''...'''. Line ends are kept as "\n", so the value does not depend on how
  // the file's lines were stored.
  bool parse_multiline_string(std::string& out, char quote) {
    const std::size_t open = pos_;
    pos_ += 3;
    take_newline();  // a line end right after the opening quotes is not part of the value
    while (true) {
      take_plain_run(out, quote);
      if (at_end()) return fail(open, "unterminated string");
      const char c = text_[pos_];
      if (c == quote) {
        std::size_t run = 0;
        while (char_at(pos_ + run) == quote) ++run;
        if (run < 3) {
          out.append(run, quote);
          pos_ += run;
          continue;
        }
        // Up to two quotes may sit right before the closing three.
        if (run > 5) return fail(pos_, "too many quotation marks in a multi-line string");
        out.append(run - 3, quote);
        pos_ += run;
        return true;
      }
      if (take_newline()) {
        out += '\n';
      } else if (c == '\\' && quote == '\'') {
        out += c;
        ++pos_;
      } else if (c == '\\') {
        if (!take_line_continuation() && !parse_escape(out)) return false;
      } else if (c == '\r') {
        return fail(pos_, "carriage return without a line feed");
      } else if (static_cast<unsigned char>(c) < 0x80) {
        return fail(pos_, "control character in a string");
      } else if (!take_special(out)) {
        return false;
      }
    }
  }

  // A backslash ending a line drops the line end and the whitespace after it.
  bool take_line_continuation() {
    std::size_t p = pos_ + 1;
    while (char_at(p) == ' ' || char_at(p) == '\t') ++p;
    if (p >= text_.size()) return false;
    if (text_[p] != '\n' && !(text_[p] == '\r' && char_at(p + 1) == '\n')) return false;
    pos_ = p;
    while (true) {
      skip_ws();
      if (!take_newline()) return true;
    }
  }

  bool parse_array(Node& out, std::size_t depth) {
    const std::size_t open = pos_++;
    out.kind = Kind::array;
    while (true) {
      if (!skip_blank()) return false;
      if (at_end()) return fail(open, "unterminated array");
      if (next_is(']')) {
        ++pos_;
        return true;
      }
      if (depth + 1 > kMaxDepth) return too_deep(pos_);
      if (!parse_value(out.items.emplace_back(), depth + 1)) return false;
      if (!skip_blank()) return false;
      if (next_is(',')) {
        ++pos_;
      } else if (next_is(']')) {
        ++pos_;
        return true;
      } else {
        return fail(at_end() ? open : pos_,
                    at_end() ? "unterminated array" : "expected ',' or ']' in an array");
      }
    }
  }

  bool parse_inline_table(Node& out, std::size_t depth) {
    const std::size_t open = pos_++;
    out.kind = Kind::table;
    out.origin = Origin::inline_table;
    while (true) {
      if (!skip_blank()) return false;
      if (at_end()) return fail(open, "unterminated inline table");
      if (next_is('}')) {
        ++pos_;
        return true;
      }
      if (!parse_keyval(out.table, depth)) return false;
      if (!skip_blank()) return false;
      if (next_is(',')) {
        ++pos_;
      } else if (next_is('}')) {
        ++pos_;
        return true;
      } else {
        return fail(at_end() ? open : pos_, at_end() ? "unterminated inline table"
                                                     : "expected ',' or '}' in an inline table");
      }
    }
  }

  // Reads `count` digits at the cursor as a number.
  int take_digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + (text_[pos_++] - '0');
    return value;
  }

  bool parse_datetime(Node& out) {
    const std::size_t at = pos_;
    DateTime value;
    // A time's fifth character may be "-" too ("14:0-04"): only four digits start a date.
    if (digits_at(pos_, 4) && char_at(pos_ + 4) == '-') {
      if (!digits_at(pos_ + 5, 2) || char_at(pos_ + 7) != '-' || !digits_at(pos_ + 8, 2)) {
        return fail(at, "invalid date");
      }
      Date date;
      date.year = take_digits(4);
      ++pos_;
      date.month = take_digits(2);
      ++pos_;
      date.day = take_digits(2);
      if (date.month < 1 || date.month > 12 || date.day < 1 ||
          date.day > days_in_month(date.year, date.month)) {
        return fail(at, "invalid date");
      }
      value.date = date;
      const char sep = char_at(pos_);
      const bool has_time = (sep == 'T' || sep == 't') ||
                            (sep == ' ' && digits_at(pos_ + 1, 2) && char_at(pos_ + 3) == ':');
      if (has_time) {
        ++pos_;
        if (!parse_time(value)) return false;
        if (!parse_offset(value)) return false;
      }
    } else if (!parse_time(value)) {
      return false;
    }
    out.kind = Kind::scalar;
    out.scalar.data = value;
    return true;
  }

  // HH:MM with optional :SS and fraction; digits beyond nanoseconds are dropped.
  bool parse_time(DateTime& value) {
    const std::size_t at = pos_;
    if (!digits_at(pos_, 2) || char_at(pos_ + 2) != ':' || !digits_at(pos_ + 3, 2)) {
      return fail(at, "invalid time");
    }
    Time time;
    time.hour = take_digits(2);
    ++pos_;
    time.minute = take_digits(2);
    if (char_at(pos_) == ':') {
      ++pos_;
      if (!digits_at(pos_, 2)) return fail(at, "invalid time");
      time.second = take_digits(2);
      if (char_at(pos_) == '.') {
        ++pos_;
        if (!digits_at(pos_, 1)) return fail(at, "invalid time");
        std::uint32_t scale = 100'000'000;
        while (digits_at(pos_, 1)) {
          time.nanosecond += static_cast<std::uint32_t>(text_[pos_++] - '0') * scale;
          scale /= 10;
        }
      }
    }
    // 60 is a leap second.
    if (time.hour > 23 || time.minute > 59 || time.second > 60) return fail(at, "invalid time");
    value.time = time;
    return true;
  }

  bool parse_offset(DateTime& value) {
    const char c = char_at(pos_);
    if (c == 'Z' || c == 'z') {
      ++pos_;
      value.offset_minutes = 0;
      return true;
    }
    if (c != '+' && c != '-') return true;  // a local date-time
    const std::size_t at = pos_++;
    if (!digits_at(pos_, 2) || char_at(pos_ + 2) != ':' || !digits_at(pos_ + 3, 2)) {
      return fail(at, "invalid time offset");
    }
    const int hours = take_digits(2);
    ++pos_;
    const int minutes = take_digits(2);
    if (hours > 23 || minutes > 59) return fail(at, "invalid time offset");
    value.offset_minutes = (c == '-' ? -1 : 1) * (hours * 60 + minutes);
    return true;
  }

  bool parse_number(Node& out) {
    const std::size_t at = pos_;
    while (pos_ < text_.size() && is_number_char(text_[pos_])) ++pos_;
    const std::string_view token = text_.substr(at, pos_ - at);
    if (token.empty()) return fail(at, "expected a value");

    const bool signed_token = token[0] == '+' || token[0] == '-';
    const bool negative = token[0] == '-';
    const std::string_view body = token.substr(signed_token ? 1 : 0);
    out.kind = Kind::scalar;

    if (body == "inf" || body == "nan") {
      double v = body == "inf" ? std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::quiet_NaN();
      out.scalar.data = negative ? -v : v;
      return true;
    }
    if (body.size() >= 2 && body[0] == '0' &&
        (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_token) return fail(at, "a sign is not allowed before 0x, 0o or 0b");
      return parse_radix_integer(body.substr(2),
                                 body[1] == 'x'   ? 16
                                 : body[1] == 'o' ? 8
                                                  : 2,
                                 at, out);
    }

    std::size_t i = 0;
    if (!scan_digits(body, i)) return fail(at, "invalid number");
    if (i > 1 && body[0] == '0') return fail(at, "leading zeros are not allowed");
    const std::size_t integer_end = i;
    bool is_float = false;
    if (i < body.size() && body[i] == '.') {
      ++i;
      if (!scan_digits(body, i)) return fail(at, "invalid number");
      is_float = true;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      if (!scan_digits(body, i)) return fail(at, "invalid number");
      is_float = true;
    }
    if (i != body.size()) return fail(at, "invalid number");

    if (is_float) {
      std::string digits;
      digits.reserve(token.size());
      if (negative) digits += '-';
      for (char c : body) {
        if (c != '_') digits += c;
      }
      // Below the smallest double is zero; beyond the largest is refused.
      const auto v = nearest_double(digits);
      if (!v) return fail(at, "float out of range");
      out.scalar.data = *v;
      return true;
    }

    std::uint64_t magnitude = 0;
    for (char c : body.substr(0, integer_end)) {
      if (c == '_') continue;
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        return fail(at, "integer out of range");
      }
      magnitude = magnitude * 10 + d;
    }
    if (negative && magnitude > kMaxNegativeMagnitude) return fail(at, "integer out of range");
    out.scalar.data = Integer{negative && magnitude != 0, magnitude};
    return true;
  }

  bool parse_radix_integer(std::string_view digits, unsigned base, std::size_t at, Node& out) {
    std::uint64_t magnitude = 0;
    bool need_digit = true;
    for (char c : digits) {
      if (c == '_' && !need_digit) {
        need_digit = true;
        continue;
      }
      const int d = hex_value(c);
      if (d < 0 || static_cast<unsigned>(d) >= base) return fail(at, "invalid integer");
      if (magnitude >
          (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
        return fail(at, "integer out of range");
      }
      magnitude = magnitude * base + static_cast<unsigned>(d);
      need_digit = false;
    }
    if (need_digit) return fail(at, "invalid integer");
    out.scalar.data = Integer{false, magnitude};
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t error_at_ = 0;
  std::string error_message_;
};

}  // namespace

std::expected<Table, ParseError> parse(std::string_view text) {
  return Parser(text).run();
}

}  // namespace utils::toml
