#include "utils/json_reader.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using utils::JsonCursor;
using utils::JsonKind;
using utils::JsonReadError;
using utils::parse_json;

TEST(JsonReader, KeepsRepeatedKeysInDocumentOrder) {
  const auto document = parse_json(R"({"a": 1, "a": null, "b": "x"})");
  ASSERT_TRUE(document);
  JsonCursor cursor(*document);
  ASSERT_TRUE(cursor.enter_object());
  EXPECT_EQ(cursor.next_key(), "a");
  EXPECT_EQ(cursor.read_unsigned(), 1u);
  EXPECT_EQ(cursor.next_key(), "a");
  EXPECT_TRUE(cursor.read_null());
  EXPECT_EQ(cursor.next_key(), "b");
  EXPECT_EQ(cursor.read_string(), "x");
  EXPECT_EQ(cursor.next_key(), std::nullopt);
  EXPECT_EQ(cursor.peek(), JsonKind::End);
}

TEST(JsonReader, IntegersKeepTheirExactValueAndKind) {
  struct Case {
    std::string text;
    JsonKind kind;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", JsonKind::Unsigned, 0},
      {"18446744073709551615", JsonKind::Unsigned, 18446744073709551615u},
      {"9007199254740993", JsonKind::Unsigned, 9007199254740993u},  // not a double
      {"18446744073709551616", JsonKind::Float, 0},
      {"-1", JsonKind::Negative, 0},
      {"-0", JsonKind::Negative, 0},
      {"1.0", JsonKind::Float, 0},
      {"1e1", JsonKind::Float, 0},
      // Beyond a double, yet well-formed.
      {"1e400", JsonKind::Float, 0},
      {"-1E+999", JsonKind::Float, 0},
      {std::string(400, '9'), JsonKind::Float, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto document = parse_json(c.text);
    ASSERT_TRUE(document);
    JsonCursor cursor(*document);
    EXPECT_EQ(cursor.peek(), c.kind);
    if (c.kind == JsonKind::Unsigned) {
      EXPECT_EQ(cursor.read_unsigned(), c.value);
    }
  }
}

TEST(JsonReader, RefusesWhatIsNotOneWellFormedValue) {
  struct Case {
    std::string text;
    JsonReadError error;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", JsonReadError::ByteOrderMark},
      {"", JsonReadError::Malformed},
      {" \n ", JsonReadError::Malformed},
      {"{} {}", JsonReadError::Malformed},
      {"{},", JsonReadError::Malformed},
      {"[1,]", JsonReadError::Malformed},
      {"{\"a\":1,}", JsonReadError::Malformed},
      {"{\"a\" 1}", JsonReadError::Malformed},
      {"[1", JsonReadError::Malformed},
      {"\"open", JsonReadError::Malformed},
      {"\"\xff\"", JsonReadError::Malformed},      // not UTF-8
      {"\"\xc0\xaf\"", JsonReadError::Malformed},  // overlong
      {"\"a\tb\"", JsonReadError::Malformed},      // raw control character
      {std::string("{}\0", 3), JsonReadError::Malformed},
      {std::string("{}\0{", 4), JsonReadError::Malformed},
      {std::string("\"a\0b\"", 5), JsonReadError::Malformed},
      {"NaN", JsonReadError::Malformed},
      {"01", JsonReadError::Malformed},
      {"// c\n{}", JsonReadError::Malformed},
      {"{'a': 1}", JsonReadError::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto document = parse_json(c.text);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), c.error);
  }
}

TEST(JsonReader, AcceptsWhiteSpaceAroundTheValueAndDecodesEscapes) {
  const auto document = parse_json(" \t\r\n\"a\\u00e9\\n\\ud83d\\ude00\" \n");
  ASSERT_TRUE(document);
  JsonCursor cursor(*document);
  EXPECT_EQ(cursor.read_string(), "a\xc3\xa9\n\xf0\x9f\x98\x80");
}

TEST(JsonReader, AnEscapedUnpairedSurrogateIsWellFormedButNoText) {
  for (const char* text : {R"(["\ud800", 1])", R"(["\udc00", 1])", R"(["a\ud800\u0041", 1])",
                           R"(["\ude00\ud83d", 1])"}) {
    SCOPED_TRACE(text);
    const auto document = parse_json(text);
    ASSERT_TRUE(document);
    JsonCursor cursor(*document);
    ASSERT_TRUE(cursor.enter_array());
    ASSERT_TRUE(cursor.next_element());
    EXPECT_EQ(cursor.peek(), JsonKind::String);
    EXPECT_EQ(cursor.read_string(), std::nullopt);
    cursor.skip_value();
    ASSERT_TRUE(cursor.next_element());
    EXPECT_EQ(cursor.read_unsigned(), 1u);
  }
}

TEST(JsonReader, AReadOfTheWrongTypeLeavesTheCursorInPlace) {
  const auto document = parse_json(R"(["x", true])");
  ASSERT_TRUE(document);
  JsonCursor cursor(*document);
  ASSERT_TRUE(cursor.enter_array());
  ASSERT_TRUE(cursor.next_element());
  EXPECT_EQ(cursor.read_unsigned(), std::nullopt);
  EXPECT_FALSE(cursor.read_bool());
  EXPECT_FALSE(cursor.enter_object());
  EXPECT_EQ(cursor.read_string(), "x");
  ASSERT_TRUE(cursor.next_element());
  EXPECT_EQ(cursor.read_bool(), true);
  EXPECT_FALSE(cursor.next_element());
  EXPECT_EQ(cursor.peek(), JsonKind::End);
}

TEST(JsonReader, SkippingAValueStepsOverItsWholeNesting) {
  const auto ok = parse_json(R"({"skip": [{"a": [1, {"b": {}}]}, [], "]"], "last": 7})");
  ASSERT_TRUE(ok);
  JsonCursor cursor(*ok);
  ASSERT_TRUE(cursor.enter_object());
  EXPECT_EQ(cursor.next_key(), "skip");
  cursor.skip_value();
  EXPECT_EQ(cursor.next_key(), "last");
  EXPECT_EQ(cursor.read_unsigned(), 7u);
  EXPECT_EQ(cursor.next_key(), std::nullopt);
}

TEST(JsonReader, DeepNestingNeitherCrashesNorRecurses) {
  constexpr std::size_t depth = 200000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  const auto document = parse_json(text);
  ASSERT_TRUE(document);
  JsonCursor cursor(*document);
  cursor.skip_value();
  EXPECT_EQ(cursor.peek(), JsonKind::End);
  EXPECT_FALSE(parse_json(std::string(depth, '[')));
}

TEST(JsonValue, ReadsTheWholeValueWithExactIntegersAndTheLastOfRepeatedKeys) {
  const auto value = utils::parse_json_value(
      R"({"b": [18446744073709551615, -9223372036854775808, 1.5, 18446744073709551616],)"
      R"( "a": {"x": 1, "x": [true, null]}, "a\u00e9": "\ud83d\ude00"})");
  ASSERT_TRUE(value) << utils::describe(value.error());
  const nlohmann::json& b = (*value)["b"];
  ASSERT_EQ(b.size(), 4u);
  EXPECT_TRUE(b[0].is_number_unsigned());
  EXPECT_EQ(b[0].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(b[1].is_number_integer() && !b[1].is_number_unsigned());
  EXPECT_EQ(b[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_EQ(b[2].get<double>(), 1.5);
  EXPECT_TRUE(b[3].is_number_float());  // past 2^64: no longer an integer
  EXPECT_EQ((*value)["a"], nlohmann::json::parse(R"({"x": [true, null]})"));
  EXPECT_EQ((*value)["a\xc3\xa9"], "\xf0\x9f\x98\x80");
  // Members in ascending byte order, the non-ASCII key last.
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a\xc3\xa9", "b"}));
}

TEST(JsonValue, ScalarsAndEmptyContainersReadAsThemselves) {
  for (const char* text : {"null", "true", "false", "0", "-1", "\"\"", "[]", "{}", "[[], {}]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(utils::parse_json_value(text), nlohmann::json::parse(text));
  }
}

TEST(JsonValue, WhatNoTreeCanHoldRefusesTheWholeValue) {
  struct Case {
    const char* text;
    JsonReadError error;
  };
  const Case cases[] = {
      {R"({"a": [1e400]})", JsonReadError::OutOfRange},
      {R"([-1E+999])", JsonReadError::OutOfRange},
      {R"({"a": "\ud800"})", JsonReadError::UnpairedSurrogate},
      {R"({"\udc00": 1})", JsonReadError::UnpairedSurrogate},
      {R"({"a": 1)", JsonReadError::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = utils::parse_json_value(c.text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.error);
  }
}

// Too small for a double is no reason to refuse: such a number rounds to zero, keeping its sign.
// Only a magnitude beyond the largest double is out of range, whichever way the exponent points.
TEST(JsonValue, ANumberBelowTheSmallestDoubleReadsAsZero) {
  struct Case {
    std::string text;
    std::optional<double> value;  // nothing: refused as out of range
  };
  const std::string zeros(500, '0');
  const std::string nines(400, '9');
  const Case cases[] = {
      {"1e-400", 0.0},
      {"-2.4e-324", -0.0},
      {"5e-324", 4.9406564584124654e-324},  // the smallest double, no underflow
      {"0." + zeros + "1", 0.0},
      {"0." + zeros + "1e+100", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"0." + zeros + "1e500", 0.1},
      {"1e400", std::nullopt},
      {nines + "e-80", std::nullopt},
      {"0.0001e400", std::nullopt},
      {"-1e99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto value = utils::parse_json_value(R"({"unnamed": [)" + c.text + "]}");
    if (!c.value) {
      EXPECT_EQ(value, std::unexpected(JsonReadError::OutOfRange));
      continue;
    }
    ASSERT_TRUE(value) << utils::describe(value.error());
    const nlohmann::json& number = (*value)["unnamed"][0];
    ASSERT_TRUE(number.is_number_float());
    EXPECT_EQ(number.get<double>(), *c.value);
    EXPECT_EQ(std::signbit(number.get<double>()), std::signbit(*c.value));
  }
}

TEST(JsonValue, ReadsOneValueAtTheCursorAndLeavesItInPlaceWhenRefused) {
  const auto document = parse_json(R"([{"a": [1]}, ["\ud800"], 2])");
  ASSERT_TRUE(document);
  JsonCursor cursor(*document);
  ASSERT_TRUE(cursor.enter_array());
  ASSERT_TRUE(cursor.next_element());
  EXPECT_EQ(cursor.read_value(), nlohmann::json::parse(R"({"a": [1]})"));
  ASSERT_TRUE(cursor.next_element());
  EXPECT_EQ(cursor.read_value(), std::unexpected(JsonReadError::UnpairedSurrogate));
  EXPECT_EQ(cursor.peek(), JsonKind::Array);
  cursor.skip_value();
  ASSERT_TRUE(cursor.next_element());
  EXPECT_EQ(cursor.read_value(), nlohmann::json(2u));
  EXPECT_FALSE(cursor.next_element());
  EXPECT_EQ(cursor.read_value(), std::unexpected(JsonReadError::UnexpectedType));
}

TEST(JsonValue, DeepNestingNeitherCrashesNorRecurses) {
  constexpr std::size_t depth = 200000;
  const auto value = utils::parse_json_value(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_array());
}

}  // namespace
