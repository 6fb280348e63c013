// The JSON reader: the token pass, every cursor read, and the whole-value tree.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "utils/json_reader.hpp"

namespace {

// Walks the document as the record readers do: each read either consumes its value or leaves
// the cursor where it was, and skipping always moves on.
void walk(utils::JsonCursor& cursor, std::size_t& budget) {
  while (budget-- > 0) {
    switch (cursor.peek()) {
      case utils::JsonKind::End:
        return;
      case utils::JsonKind::Object:
        FUZZ_CHECK(cursor.enter_object());
        while (budget-- > 0 && cursor.next_key()) walk(cursor, budget);
        return;
      case utils::JsonKind::Array:
        FUZZ_CHECK(cursor.enter_array());
        while (budget-- > 0 && cursor.next_element()) walk(cursor, budget);
        return;
      case utils::JsonKind::Null:
        FUZZ_CHECK(!cursor.read_bool());
        FUZZ_CHECK(cursor.read_null());
        return;
      case utils::JsonKind::Boolean:
        FUZZ_CHECK(!cursor.read_unsigned());
        FUZZ_CHECK(cursor.read_bool());
        return;
      case utils::JsonKind::Unsigned:
        FUZZ_CHECK(!cursor.read_string());
        FUZZ_CHECK(cursor.read_unsigned());
        return;
      case utils::JsonKind::String:
        if (!cursor.read_string()) cursor.skip_value();  // an unpaired surrogate
        return;
      default:
        (void)cursor.read_value();
        cursor.skip_value();
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const auto document = utils::parse_json(text);
  const auto value = utils::parse_json_value(text);
  FUZZ_CHECK(document.has_value() || !value.has_value());
  if (!document) return 0;
  {
    // Recursion here is bounded by the budget, not by the document's depth.
    std::size_t budget = 64;
    utils::JsonCursor cursor(*document);
    walk(cursor, budget);
  }
  utils::JsonCursor cursor(*document);
  cursor.skip_value();
  FUZZ_CHECK(cursor.peek() == utils::JsonKind::End);
  if (value) {
    // What the tree holds is JSON that reads back as the same tree.
    const auto again = utils::parse_json_value(value->dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
  }
  return 0;
}
