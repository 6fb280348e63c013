#include "utils/toml/toml.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "utils/toml/tests/value_text.hpp"

namespace {

namespace toml = utils::toml;

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool is_bare(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string dump(const toml::Table& table);

// A compact text of a value that shows its type: strings quoted, floats always with a point
// or exponent, date-times in canonical form.
std::string dump(const toml::Value& value) {
  if (const auto* s = value.as_string()) return quote_text(*s);
  if (const auto* i = value.as_integer()) {
    return (i->negative ? "-" : "") + std::to_string(i->magnitude);
  }
  if (const auto* f = value.as_float()) return toml::testing::float_text(*f);
  if (const auto* b = value.as_bool()) return *b ? "true" : "false";
  if (const auto* d = value.as_datetime()) return toml::testing::datetime_text(*d);
  if (const auto* a = value.as_array()) {
    std::string out = "[";
    for (const auto& item : *a) out += (out.size() > 1 ? "," : "") + dump(item);
    return out + "]";
  }
  return dump(*value.as_table());
}

std::string dump(const toml::Table& table) {
  std::string out = "{";
  for (const auto& [key, value] : table) {
    if (out.size() > 1) out += ',';
    out += (is_bare(key) ? key : quote_text(key)) + "=" + dump(value);
  }
  return out + "}";
}

// The document's tree as dump text, or where and why it was refused.
std::string read(std::string_view document) {
  const auto parsed = toml::parse(document);
  if (!parsed) {
    return "refused at " + std::to_string(parsed.error().line) + ":" +
           std::to_string(parsed.error().column) + ": " + parsed.error().message;
  }
  return dump(*parsed);
}

using namespace std::literals;

struct Accepted {
  std::string_view document;
  const char* tree;
};

struct Refused {
  std::string_view document;
  std::size_t line;  // where the error is reported
};

template <std::size_t N>
void expect_all_accepted(const Accepted (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(read(c.document), c.tree) << c.document;
}

template <std::size_t N>
void expect_all_refused(const Refused (&cases)[N]) {
  for (const auto& c : cases) {
    const auto parsed = toml::parse(c.document);
    ASSERT_FALSE(parsed) << c.document << "\nwas read as " << dump(*parsed);
    EXPECT_EQ(parsed.error().line, c.line) << c.document << "\n" << parsed.error().message;
  }
}

TEST(TomlReader, AcceptsWhatToml11Added) {
  const Accepted cases[] = {
      // Inline tables over several lines, with comments and trailing commas.
      {"tbl = {\n  key = \"a string\", # note\n  moar-tbl = { key = 1, },\n}\n",
       "{tbl={key=\"a string\",moar-tbl={key=1}}}"},
      {"a = [\n  { x = 1, },\n  {\n    y.z = 2\n  }\n]", "{a=[{x=1},{y={z=2}}]}"},
      {"t = {\r\n  a = 1,\r\n}\r\n", "{t={a=1}}"},
      // \xHH names a code point up to U+00FF; \e is the escape character.
      {"s = \"\\x00\\x61\\xe9\\xFF \\e[\"", "{s=\"\\u0000a\xc3\xa9\xc3\xbf \\u001b[\"}"},
      {"s = \"\"\"\\x41\\e\"\"\"", "{s=\"A\\u001b\"}"},
      // Seconds may be left out of times.
      {"t = 14:15\ndt = 2010-02-03 14:15\nodt = 2010-02-03T14:15Z\nneg = 2010-02-03t14:15-05:30",
       "{dt=2010-02-03T14:15:00,neg=2010-02-03T14:15:00-05:30,odt=2010-02-03T14:15:00Z,"
       "t=14:15:00}"},
  };
  expect_all_accepted(cases);
}

TEST(TomlReader, RefusesWhatToml11StillRefuses) {
  const Refused cases[] = {
      {"s = \"\\x4\"", 1},
      {"s = \"\\xg0\"", 1},
      {"s = \"\\x\"", 1},
      {"t = 14:15.5", 1},  // a fraction needs seconds
      {"t = 14:1", 1},
      {"dt = 2010-02-03T14", 1},
      {"t = {a = 1,,}", 1},
      {"t = {,}", 1},
      {"t = {a = 1 b = 2}", 1},
      {"t = {\n  a = 1\n  b = 2\n}", 3},  // a line end does not separate pairs
      {"t = {a = 1}}", 1},
      {"\xc3\xa4 = 1", 1},  // bare keys stay ASCII
      {"a+b = 1", 1},
  };
  expect_all_refused(cases);
}

TEST(TomlReader, KeepsIntegersExactFromMinusTwoTo63ToTwoTo64MinusOne) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
  const struct {
    const char* text;
    toml::Integer value;
  } cases[] = {
      {"18446744073709551615", {false, kMax}},
      {"+18_446_744_073_709_551_615", {false, kMax}},
      {"0xFFFF_FFFF_ffff_ffff", {false, kMax}},
      {"0o1777777777777777777777", {false, kMax}},
      {"0b1111111111111111111111111111111111111111111111111111111111111111", {false, kMax}},
      {"9223372036854775808", {false, kTwoTo63}},
      {"-9223372036854775808", {true, kTwoTo63}},
      {"-9_223_372_036_854_775_807", {true, kTwoTo63 - 1}},
      {"-1", {true, 1}},
      {"-0", {false, 0}},
      {"+0", {false, 0}},
      {"0x0", {false, 0}},
      {"0x00ff", {false, 255}},
      {"0o0755", {false, 493}},
      {"0b0_1", {false, 1}},
  };
  for (const auto& c : cases) {
    const auto parsed = toml::parse(std::string("v = ") + c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    const auto* integer = parsed->at("v").as_integer();
    ASSERT_NE(integer, nullptr) << c.text;
    EXPECT_EQ(*integer, c.value) << c.text << " read as " << dump(parsed->at("v"));
  }
}

TEST(TomlReader, RefusesIntegersOutsideTheRange) {
  for (const char* text :
       {"18446744073709551616", "0x1_0000_0000_0000_0000", "0o2000000000000000000000",
        "0b10000000000000000000000000000000000000000000000000000000000000000",
        "-9223372036854775809", "-18446744073709551615", "99999999999999999999999999"}) {
    const auto parsed = toml::parse(std::string("v = ") + text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, "integer out of range") << text;
  }
}

TEST(TomlReader, RefusesARepeatedKeyOrATableDefinedTwice) {
  const Refused cases[] = {
      {"a = 1\na = 2", 2},
      {"a = 1\n\"a\" = 2", 2},
      {"'a' = 1\n\"\\u0061\" = 2", 2},  // the same key however it is written
      {"a.b = 1\na.b = 2", 2},
      {"a = 1\na.b = 2", 2},
      {"a.b = 1\na = {}", 2},
      {"a = {b = 1, b = 2}", 1},
      {"a = {b.c = 1, b = {}}", 1},
      {"a = {b = {c = 1}, b.d = 2}", 1},  // inline tables are closed
      {"[t]\n[t]", 2},
      {"[t]\nx = 1\n[t.x]", 3},
      {"[a]\nb.c = 1\n[a.b]", 3},  // defined by a dotted key, then by a header
      {"a.b = 1\n[a]", 2},
      {"[a.b]\n[a]\nb.c = 1", 3},  // a header's table cannot take dotted keys from its parent
      {"t = {a = 1}\n[t]", 2},
      {"t = {a = 1}\n[t.b]", 2},
      {"t = {a = 1}\nt.b = 2", 2},
      {"[[t]]\n[t]", 2},
      {"[t]\n[[t]]", 2},
      {"t = []\n[[t]]", 2},
      {"t = [{a = 1}]\n[t.b]", 2},
      {"[[t.u]]\n[[t]]", 2},
  };
  expect_all_refused(cases);
}

TEST(TomlReader, AcceptsTablesOpenedAgainWhereTomlAllows) {
  const Accepted cases[] = {
      {"a.x = 1\na.y = 2", "{a={x=1,y=2}}"},
      {"[a.b.c]\n[a]\nd = 1", "{a={b={c={}},d=1}}"},
      {"[a.b.c]\n[a]\nb.d = 1", "{a={b={c={},d=1}}}"},
      {"[t]\na.b = 1\n[t.a.c]\nd = 2", "{t={a={b=1,c={d=2}}}}"},
      {"[[t]]\nx = 1\n[t.s]\ny = 1\n[[t]]\nx = 2\n[t.s]\ny = 2",
       "{t=[{s={y=1},x=1},{s={y=2},x=2}]}"},
      {"[[t.u]]\n[t]\nv = 1", "{t={u=[{}],v=1}}"},
      {"\"a.b\" = 1\na.b = 2", "{a={b=2},\"a.b\"=1}"},
  };
  expect_all_accepted(cases);
}

TEST(TomlReader, RefusesInvalidUtf8AndControlCharacters) {
  const Refused cases[] = {
      {"s = \"\xc0\xaf\"", 1},          // overlong
      {"s = \"\xe0\x80\xaf\"", 1},      // overlong
      {"s = \"\xed\xa0\x80\"", 1},      // surrogate
      {"s = \"\xf4\x90\x80\x80\"", 1},  // beyond U+10FFFF
      {"s = \"\x80\"", 1},              // stray continuation byte
      {"s = '\xe2\x82'", 1},            // cut short
      {"x = 1\n# \xff", 2},
      {"s = \"\"\"\n\xe2\x82\"\"\"", 2},
      {"s = \"a\x01\"", 1},
      {"s = 'a\x7f'", 1},
      {"s = '''\x00'''"sv, 1},
      {"x = 1 # \x7f", 1},
      {"x = 1 # \x0c", 1},
      {"x = 1\r\ny = 2\r", 2},  // carriage return without a line feed
      {"s = \"\"\"a\rb\"\"\"", 1},
      {"s = \"\\uD800\"", 1},
      {"s = \"\\U00110000\"", 1},
  };
  expect_all_refused(cases);
  EXPECT_EQ(read("s = \"\t\xf0\x9f\x98\x80\" # \t\xe2\x82\xac\xf4\x8f\xbf\xbf"),
            "{s=\"\\u0009\xf0\x9f\x98\x80\"}");
}

TEST(TomlReader, KeepsMultilineStringLineEndsAsLineFeeds) {
  const Accepted cases[] = {
      {"s = \"\"\"\r\na\r\nb\"\"\"", "{s=\"a\\u000ab\"}"},
      {"s = '''\r\na\r\nb'''", "{s=\"a\\u000ab\"}"},
      {"s = \"\"\"a \\  \r\n\r\n   b\"\"\"", "{s=\"a b\"}"},
      {"s = \"\"\"\"\"a\"\"\"\"\"", "{s=\"\\\"\\\"a\\\"\\\"\"}"},
  };
  expect_all_accepted(cases);
}

TEST(TomlReader, ChecksDateTimeFields) {
  const Accepted cases[] = {
      {"t = 00:00:00.1234567891", "{t=00:00:00.123456789}"},  // beyond nanoseconds: dropped
      {"d = 2024-02-29\ne = 2000-02-29", "{d=2024-02-29,e=2000-02-29}"},
      {"t = 23:59:60", "{t=23:59:60}"},
      {"a = 1979-05-27T00:32:00-00:00\nb = 1979-05-27 00:32:00.5+23:59",
       "{a=1979-05-27T00:32:00Z,b=1979-05-27T00:32:00.5+23:59}"},
  };
  expect_all_accepted(cases);
  const Refused refused[] = {
      {"d = 2023-02-29", 1},
      {"d = 1900-02-29", 1},
      {"d = 2023-04-31", 1},
      {"t = 00:00:61", 1},
      {"dt = 1979-05-27T00:32:00+24:00", 1},
      {"dt = 1979-05-27T00:32:00+05", 1},
      {"d = 2023-01-01Z", 1},
      {"t = 00:00:00.", 1},
      {"T = 14:0-04-03", 1},  // a time's start, then a date's end
      {"T = 99:9-12-31", 1},
  };
  expect_all_refused(refused);
}

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

// A value may lie 128 keys or array elements below the root; a deeper document, however
// deep, is refused instead of exhausting the stack.
TEST(TomlReader, RefusesNestingBeyondItsLimit) {
  const auto arrays = [](std::size_t n) { return "a = " + repeated("[", n) + repeated("]", n); };
  const auto inline_tables = [](std::size_t n) {
    return "a = " + repeated("{b = ", n) + "1" + repeated("}", n);
  };
  const auto dotted = [](std::size_t n) { return "a" + repeated(".a", n - 1) + " = 1"; };
  const auto header = [](std::size_t n) { return "[a" + repeated(".a", n - 1) + "]"; };
  const auto table_arrays = [](std::size_t n) {
    std::string text, key = "a";
    for (std::size_t i = 0; i < n; ++i, key += ".a") text += "[[" + key + "]]\n";
    return text;
  };
  const struct {
    std::string what, document;
    bool accepted;
  } cases[] = {
      {"128 arrays", arrays(128), true},
      {"129 arrays", arrays(129), false},
      {"127 inline tables and a number", inline_tables(127), true},
      {"128 inline tables and a number", inline_tables(128), false},
      {"dotted key of 128 parts", dotted(128), true},
      {"dotted key of 129 parts", dotted(129), false},
      {"header of 128 parts", header(128), true},
      {"header of 128 parts with a key", header(128) + "\nx = 1", false},
      {"header of 127 parts with a dotted key", header(127) + "\nx = 1", true},
      {"header of 127 parts with a two-part key", header(127) + "\nx.y = 1", false},
      {"64 nested arrays of tables", table_arrays(64), true},
      {"65 nested arrays of tables", table_arrays(65), false},
      {"128 arrays inside an inline table", "a = {b = " + arrays(128).substr(4) + "}", false},
      {"a million arrays", arrays(1'000'000), false},
      {"a million unclosed arrays", "a = " + repeated("[", 1'000'000), false},
      {"a million inline tables", inline_tables(1'000'000), false},
      {"a dotted key of a million parts", dotted(1'000'000), false},
      {"a header of a million parts", header(1'000'000), false},
  };
  for (const auto& c : cases) {
    const auto parsed = toml::parse(c.document);
    if (c.accepted) {
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error().message, "nested deeper than 128 levels") << c.what;
    }
  }
}

TEST(TomlReader, ReportsTheLineAndColumnOfAnError) {
  EXPECT_EQ(read("a = 1\nb = tru\n"), "refused at 2:5: expected a value");
  EXPECT_EQ(read("[t]\nx = 1\n[t]\n"), "refused at 3:1: table \"t\" is already defined");
  EXPECT_EQ(read("s = \"abc"), "refused at 1:5: unterminated string");
}

TEST(TomlReader, ReadsFloatsAsDoublesKeepingTheSignOfZero) {
  EXPECT_EQ(read("f = -1.5e308\ng = 5e-324\nz = -0.0\ne = -0e0\nn = -nan"),
            "{e=-0.0,f=-1.5e+308,g=5e-324,n=nan,z=-0.0}");
  EXPECT_EQ(read("f = 1e400"), "refused at 1:5: float out of range");
  // Below the smallest double a float rounds to zero; only beyond the largest is it refused,
  // whichever way its exponent points.
  EXPECT_EQ(read("f = 1e-400\ng = -2.4e-324\nh = 0.000_1e-400"), "{f=0.0,g=-0.0,h=0.0}");
  EXPECT_EQ(read("f = 1" + std::string(400, '0') + "e-80"), "refused at 1:5: float out of range");
}

}  // namespace
