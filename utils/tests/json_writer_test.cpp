#include "utils/json_writer.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JsonWriter, CompactSortedWithTheProgramsEscapes) {
  nlohmann::json value;
  value["version"] = "1/2";
  value["code"] = std::string("a\"b\\c\b\f\n\r\t\x1f\x01") + "\xed\x95\x9c";
  value["exit"] = 0;
  EXPECT_EQ(utils::to_compact_json(value),
            "{\"code\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u001f\\u0001\xed\x95\x9c\",\"exit\":0,"
            "\"version\":\"1/2\"}");
}

TEST(JsonWriter, TextThatIsNotUtf8CannotBeWritten) {
  EXPECT_EQ(utils::json_string_literal("\xff"), std::nullopt);
  EXPECT_EQ(utils::json_string_literal("ok"), "\"ok\"");
}

}  // namespace
