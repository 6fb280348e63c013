#pragma once
// The JSON text the program writes: compact, object keys in ascending byte order (nlohmann's
// object keeps its keys sorted), the quotation mark and backslash escaped, \b \f \n \r \t,
// other controls as \u00xx in lower case, everything else (including "/" and non-ASCII) as
// raw UTF-8.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace utils {

// Nothing when the value holds text that is not UTF-8.
std::optional<std::string> to_compact_json(const nlohmann::json& value);

// The quoted JSON string literal of `text`, with the escapes above; nothing when `text` is
// not UTF-8. For writers that fix their own member order and share only the escapes.
std::optional<std::string> json_string_literal(std::string_view text);

}  // namespace utils
