// Runs the toml-test corpus installed by golang-github-burntsushi-toml-dev: every valid case
// must give the tree its .json describes, every invalid case must be refused, except the
// cases listed in toml11_differences.txt, which TOML 1.1 accepts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "utils/toml/tests/value_text.hpp"
#include "utils/toml/toml.hpp"

namespace {

namespace fs = std::filesystem;
namespace toml = utils::toml;
using nlohmann::json;

const fs::path kCorpus =
    "/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool corpus_present() {
  return fs::is_directory(kCorpus / "valid");
}

#define REQUIRE_CORPUS()                                                         \
  ASSERT_TRUE(corpus_present()) << "toml-test corpus missing at " << kCorpus     \
                                << "; scripts/install-deps.sh installs it with " \
                                   "golang-github-burntsushi-toml-dev"

// Relative path (from the corpus's tests folder) to reason.
std::map<std::string, std::string> load_differences() {
  std::map<std::string, std::string> differences;
  std::istringstream lines(read_text(KIV_TOML_DIFFERENCES_FILE));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto split = line.find_first_of(" \t");
    const auto reason = line.find_first_not_of(" \t", split);
    differences[line.substr(0, split)] = reason == std::string::npos ? "" : line.substr(reason);
  }
  return differences;
}

std::vector<fs::path> corpus_cases(const char* kind) {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus / kind)) {
    if (entry.is_regular_file() && entry.path().extension() == ".toml") {
      cases.push_back(entry.path());
    }
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

std::string corpus_name(const fs::path& path) {
  // With "/" between the names on every system, as the list of differences writes them.
  return path.lexically_relative(kCorpus).generic_string();
}

json leaf(const char* type, std::string value) {
  return {{"type", type}, {"value", value}};
}

// Our tree in toml-test's tagged JSON form.
json tagged(const toml::Value& value) {
  if (const auto* s = value.as_string()) return leaf("string", *s);
  if (const auto* i = value.as_integer()) {
    return leaf("integer", (i->negative ? "-" : "") + std::to_string(i->magnitude));
  }
  if (const auto* f = value.as_float()) return leaf("float", toml::testing::float_text(*f));
  if (const auto* b = value.as_bool()) return leaf("bool", *b ? "true" : "false");
  if (const auto* d = value.as_datetime()) {
    const char* type = d->offset_minutes    ? "datetime"
                       : d->date && d->time ? "datetime-local"
                       : d->date            ? "date-local"
                                            : "time-local";
    return leaf(type, toml::testing::datetime_text(*d));
  }
  if (const auto* a = value.as_array()) {
    json array = json::array();
    for (const auto& item : *a) array.push_back(tagged(item));
    return array;
  }
  json object = json::object();
  for (const auto& [key, item] : *value.as_table()) object[key] = tagged(item);
  return object;
}

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  if (at + count > text.size()) return std::nullopt;
  const auto result = std::from_chars(text.data() + at, text.data() + at + count, value);
  if (result.ptr != text.data() + at + count) return std::nullopt;
  return value;
}

// The corpus's date-time text brought to the canonical form of datetime_text, read on its
// own rather than through the reader under test.
std::optional<std::string> canonical_datetime(std::string_view text) {
  toml::DateTime value;
  std::size_t at = 0;
  if (text.size() >= 10 && text[4] == '-') {
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    value.date = toml::Date{*year, *month, *day};
    at = 10;
    if (at == text.size()) return toml::testing::datetime_text(value);
    if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
    ++at;
  }
  const auto hour = digits(text, at, 2), minute = digits(text, at + 3, 2);
  if (!hour || !minute || text[at + 2] != ':') return std::nullopt;
  toml::Time time{*hour, *minute, 0, 0};
  at += 5;
  if (at < text.size() && text[at] == ':') {
    const auto second = digits(text, at + 1, 2);
    if (!second) return std::nullopt;
    time.second = *second;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      std::string fraction;
      while (++at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        fraction += text[at];
      }
      fraction.resize(9, '0');
      time.nanosecond = static_cast<std::uint32_t>(std::stoul(fraction));
    }
  }
  value.time = time;
  if (at < text.size()) {
    if (text[at] == 'Z' || text[at] == 'z') {
      value.offset_minutes = 0;
      ++at;
    } else {
      const auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
      if (!oh || !om || (text[at] != '+' && text[at] != '-')) return std::nullopt;
      value.offset_minutes = (text[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
      at += 6;
    }
  }
  if (at != text.size()) return std::nullopt;
  return toml::testing::datetime_text(value);
}

std::optional<double> float_value(std::string text) {
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  const bool negative = !text.empty() && text[0] == '-';
  const std::string body = negative ? text.substr(1) : text;
  if (body == "nan") return std::nan("");
  if (body == "inf") return negative ? -INFINITY : INFINITY;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_leaf(const json& node) {
  return node.is_object() && node.contains("type") && node["type"].is_string();
}

// Compares our tagged tree with the expected one: floats by value, date-times after
// bringing both to canonical form, everything else as text. `why` says where they part.
bool same(const json& ours, const json& expected, const std::string& where, std::string& why) {
  if (is_leaf(expected)) {
    if (!is_leaf(ours) || ours["type"] != expected["type"]) {
      why = where + ": expected " + expected.dump() + ", got " + ours.dump();
      return false;
    }
    const std::string type = expected["type"];
    const std::string got = ours["value"], want = expected["value"];
    bool equal = got == want;
    if (type == "float") {
      const auto a = float_value(got), b = float_value(want);
      // The corpus writes -0.0 as "0", so the sign of zero is left to our own tests.
      equal = a && b && ((std::isnan(*a) && std::isnan(*b)) || *a == *b);
    } else if (type.starts_with("date") || type.starts_with("time")) {
      const auto a = canonical_datetime(got), b = canonical_datetime(want);
      equal = a && b && *a == *b;
    }
    if (!equal) why = where + ": expected " + expected.dump() + ", got " + ours.dump();
    return equal;
  }
  if (expected.is_array()) {
    if (!ours.is_array() || ours.size() != expected.size()) {
      why = where + ": expected " + expected.dump() + ", got " + ours.dump();
      return false;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!same(ours[i], expected[i], where + "[" + std::to_string(i) + "]", why)) return false;
    }
    return true;
  }
  if (!ours.is_object() || is_leaf(ours) || ours.size() != expected.size()) {
    why = where + ": expected " + expected.dump() + ", got " + ours.dump();
    return false;
  }
  for (const auto& [key, item] : expected.items()) {
    if (!ours.contains(key)) {
      why = where + ": missing key \"" + key + "\"";
      return false;
    }
    if (!same(ours[key], item, where + "." + key, why)) return false;
  }
  return true;
}

TEST(TomlCorpus, ValidCasesGiveTheTreeTheirJsonDescribes) {
  REQUIRE_CORPUS();
  std::size_t checked = 0;
  for (const auto& path : corpus_cases("valid")) {
    const auto parsed = toml::parse(read_text(path));
    if (!parsed) {
      ADD_FAILURE() << corpus_name(path) << " refused at " << parsed.error().line << ":"
                    << parsed.error().column << ": " << parsed.error().message;
      continue;
    }
    const json expected = json::parse(read_text(fs::path(path).replace_extension(".json")), nullptr,
                                      /*allow_exceptions=*/false);
    ASSERT_FALSE(expected.is_discarded()) << "unreadable expectation for " << corpus_name(path);
    std::string why;
    EXPECT_TRUE(same(tagged(toml::Value{*parsed}), expected, "", why)) << corpus_name(path) << why;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST(TomlCorpus, InvalidCasesAreRefusedUnlessToml11AcceptsThem) {
  REQUIRE_CORPUS();
  const auto differences = load_differences();
  std::size_t checked = 0;
  for (const auto& path : corpus_cases("invalid")) {
    const auto parsed = toml::parse(read_text(path));
    const auto difference = differences.find(corpus_name(path));
    if (difference == differences.end()) {
      EXPECT_FALSE(parsed) << corpus_name(path) << " was accepted";
    } else {
      EXPECT_TRUE(parsed) << corpus_name(path) << " (" << difference->second
                          << ") refused: " << parsed.error().message;
    }
    ++checked;
  }
  EXPECT_GT(checked, differences.size());
}

TEST(TomlCorpus, EveryListedDifferenceNamesAnInvalidCorpusCase) {
  REQUIRE_CORPUS();
  const auto differences = load_differences();
  EXPECT_FALSE(differences.empty());
  for (const auto& [path, reason] : differences) {
    EXPECT_TRUE(path.starts_with("invalid/") && fs::is_regular_file(kCorpus / path)) << path;
    EXPECT_FALSE(reason.empty()) << path << " gives no reason";
  }
}

}  // namespace
