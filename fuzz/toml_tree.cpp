// Prints the tree of each TOML file named on the command line as one line of JSON, each scalar
// tagged with its type, or "refused". toml_differential.py compares this with another reader.

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/toml/toml.hpp"

namespace {

namespace toml = utils::toml;
using nlohmann::json;

json tree(const toml::Value& value);

json tree(const toml::Table& table) {
  json out = json::object();
  for (const auto& [key, value] : table) out[key] = tree(value);
  return out;
}

json datetime(const toml::DateTime& value) {
  json out = {{"type", "datetime"}, {"date", nullptr}, {"time", nullptr}, {"offset", nullptr}};
  if (value.date) out["date"] = {value.date->year, value.date->month, value.date->day};
  // Microseconds: the other reader keeps no more.
  if (value.time) {
    out["time"] = {value.time->hour, value.time->minute, value.time->second,
                   value.time->nanosecond / 1000};
  }
  if (value.offset_minutes) out["offset"] = *value.offset_minutes;
  return out;
}

json tree(const toml::Value& value) {
  if (const auto* s = value.as_string()) return {{"type", "string"}, {"value", *s}};
  if (const auto* i = value.as_integer()) {
    return {{"type", "integer"},
            {"value", (i->negative ? "-" : "") + std::to_string(i->magnitude)}};
  }
  if (const auto* f = value.as_float()) {
    // The bits, so that no printing of either reader stands between them; NaN has no sign here.
    if (std::isnan(*f)) return {{"type", "float"}, {"value", "nan"}};
    return {{"type", "float"}, {"value", std::to_string(std::bit_cast<std::uint64_t>(*f))}};
  }
  if (const auto* b = value.as_bool()) return {{"type", "bool"}, {"value", *b}};
  if (const auto* d = value.as_datetime()) return datetime(*d);
  if (const auto* a = value.as_array()) {
    json out = json::array();
    for (const auto& item : *a) out.push_back(tree(item));
    return out;
  }
  return tree(*value.as_table());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = toml::parse(text);
    std::cout << (parsed ? tree(*parsed).dump() : "\"refused\"") << "\n";
  }
  return 0;
}
