#include "utils/json_writer.hpp"

namespace utils {

std::optional<std::string> to_compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> json_string_literal(std::string_view text) {
  return to_compact_json(nlohmann::json(std::string(text)));
}

}  // namespace utils
