// Differential test: every corpus URL parsed here must read exactly as Node's URL class read
// it when expectations.json was generated (see generate_expectations.js), except the cases in
// known_divergences.json, where this parser's own result is checked instead.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/url/url.hpp"

namespace utils::url::testdata {
extern const std::string_view EXPECTATIONS_JSON;
extern const std::string_view DIVERGENCES_JSON;
}  // namespace utils::url::testdata

namespace {

using utils::url::Url;
using Fields = std::map<std::string, std::string>;

nlohmann::json load(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(json.is_discarded());
  return json;
}

// The fields as the URL class of a browser exposes them.
Fields fields_of(const Url& url) {
  const auto prefixed = [](char mark, const std::optional<std::string>& part) {
    return part && !part->empty() ? mark + *part : std::string();
  };
  return {
      {"href", url.href()},
      {"origin", url.origin()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"hostname", url.host() ? url.host()->serialized : ""},
      {"port", url.port() ? std::to_string(*url.port()) : ""},
      {"pathname", url.path()},
      {"search", prefixed('?', url.query())},
      {"hash", prefixed('#', url.fragment())},
  };
}

std::string describe_case(const nlohmann::json& c) {
  std::string text = c["section"].get<std::string>() + ": " + c["input"].dump();
  if (c.contains("base")) text += " against " + c["base"].dump();
  return text;
}

std::expected<Url, utils::url::ParseError> parse_case(const nlohmann::json& c) {
  if (!c.contains("base")) return utils::url::parse(c["input"].get<std::string>());
  const auto base = utils::url::parse(c["base"].get<std::string>());
  EXPECT_TRUE(base.has_value()) << "base of " << describe_case(c);
  if (!base) return base;
  return utils::url::parse(c["input"].get<std::string>(), &*base);
}

using CaseKey = std::pair<std::string, std::string>;  // input, base ("" when none)

CaseKey key_of(const nlohmann::json& c) {
  return {c["input"].get<std::string>(), c.value("base", std::string())};
}

TEST(UrlCorpus, MatchesNodeFieldByField) {
  const auto expectations = load(utils::url::testdata::EXPECTATIONS_JSON);
  const auto divergences = load(utils::url::testdata::DIVERGENCES_JSON);
  ASSERT_TRUE(expectations.contains("cases"));
  ASSERT_GT(expectations["cases"].size(), 500u);

  std::map<CaseKey, const nlohmann::json*> diverging;
  for (const auto& d : divergences) diverging.emplace(key_of(d), &d);

  std::size_t checked = 0, skipped = 0;
  for (const auto& c : expectations["cases"]) {
    const auto url = parse_case(c);
    if (const auto d = diverging.find(key_of(c)); d != diverging.end()) {
      // Our own result must be the one the divergence list records, and Node's must differ.
      const auto& ours = (*d->second)["ours"];
      if (ours.is_null()) {
        EXPECT_FALSE(url.has_value()) << describe_case(c);
        EXPECT_FALSE(c.contains("failure")) << "not a divergence: " << describe_case(c);
      } else {
        ASSERT_TRUE(url.has_value()) << describe_case(c);
        EXPECT_EQ(url->href(), ours.get<std::string>()) << describe_case(c);
        EXPECT_NE(c.value("href", std::string()), url->href())
            << "not a divergence: " << describe_case(c);
      }
      diverging.erase(d);
      ++skipped;
      continue;
    }
    ++checked;
    if (c.contains("failure")) {
      EXPECT_FALSE(url.has_value()) << describe_case(c) << " parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << describe_case(c) << " failed: " << utils::url::describe(url.error())
                    << "; expected " << c["href"];
      continue;
    }
    for (const auto& [name, value] : fields_of(*url)) {
      EXPECT_EQ(value, c[name].get<std::string>()) << name << " of " << describe_case(c);
    }
  }
  for (const auto& [key, d] : diverging) {
    ADD_FAILURE() << "divergence matches no corpus case: " << (*d)["input"].dump();
  }
  EXPECT_GT(checked, 10 * skipped);
}

// Reading the serialisation again gives the same URL: what the transport is handed is what
// the policy looked at.
TEST(UrlCorpus, SerialisationReadsBackUnchanged) {
  const auto expectations = load(utils::url::testdata::EXPECTATIONS_JSON);
  for (const auto& c : expectations["cases"]) {
    const auto url = parse_case(c);
    if (!url) continue;
    const auto again = utils::url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << describe_case(c) << " gave " << url->href();
    EXPECT_EQ(*again, *url) << describe_case(c) << " gave " << url->href();
  }
}

}  // namespace
