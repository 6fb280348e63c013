#pragma once
// Small valid catalog documents, built line by line so that a test changes only the line it
// is about.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "product-catalog/catalog.hpp"

namespace catalog_test {

// Key and TOML value text of each line of a table.
using Lines = std::vector<std::pair<std::string, std::string>>;

inline std::string issuer_url() {
  return "https://" + std::string(KIV_ISSUER_HOST);
}

inline std::string audience_url(std::string_view label) {
  return "https://api-" + std::string(label) + std::string(product_catalog::AUDIENCE_HOST_SUFFIX);
}

inline std::string toml_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// A product that passes every rule, with only the required keys.
inline Lines product_lines(std::string_view id) {
  return {
      {"prompt_id", toml_string(id)},
      {"prompt_rev", "\"1\""},
      {"prompt_digest", toml_string(std::string(64, 'a'))},
      {"prompt_kinds", R"(["base", "turn"])"},
      {"json_output_kinds", R"(["turn"])"},
      {"tools_rev", toml_string(std::string(64, 'b'))},
      {"device_tools", R"(["device"])"},
      {"local_tools", R"(["exec", "patch"])"},
      {"review_tools", R"(["exec"])"},
      {"server_tools", R"(["search"])"},
      {"worker_tools", R"(["plan"])"},
      {"vm_agents", "{ concurrent = 0, depth = 0, turn_microcredits = 0 }"},
      {"vm_instance", "\"standard-2\""},
      {"server_via_broker", "false"},
      {"pending_tools", R"(["later"])"},
      {"sandbox", "\"read-only\""},
      {"approval", "\"backend-owned\""},
      {"network", "\"managed\""},
      {"mcp", "true"},
      {"skills", "false"},
      {"hooks", "false"},
      {"agents_md", "false"},
      {"shell_snapshots", "false"},
      {"user_context_only", "false"},
      {"send_request_profile", "false"},
      {"default_model", "\"kiv-auto\""},
      {"model_alias_prefix", "\"kiv-\""},
      {"oauth_clients", R"(["client"])"},
      {"audience", toml_string(audience_url(id))},
      {"billing_product", toml_string(id)},
      {"conversation_store", "\"r2\""},
      {"retention", "\"days\""},
      {"worker_retention_days", "30"},
      {"screen_events", R"(["message"])"},
  };
}

inline Lines root_lines() {
  return {{"schema", "1"}, {"default_product", "\"code\""}, {"issuer", toml_string(issuer_url())}};
}

// Replaces the value under `key`, or adds the line when the key is absent.
inline Lines with(Lines lines, std::string_view key, std::string value) {
  const auto it = std::ranges::find(lines, key, &Lines::value_type::first);
  if (it == lines.end()) {
    lines.emplace_back(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
  return lines;
}

inline Lines without(Lines lines, std::string_view key) {
  std::erase_if(lines, [&](const auto& line) { return line.first == key; });
  return lines;
}

inline std::string body(const Lines& lines) {
  std::string text;
  for (const auto& [key, value] : lines) text += key + " = " + value + "\n";
  return text;
}

// "[products.<header>]" and the product's lines.
inline std::string product_table(std::string_view header, const Lines& lines) {
  return "\n[products." + std::string(header) + "]\n" + body(lines);
}

inline std::string catalog(const std::string& products, const Lines& root = root_lines()) {
  return body(root) + products;
}

// The one-product catalog of product "code", with `lines` in place of its defaults.
inline std::string code_catalog(const Lines& lines = product_lines("code")) {
  return catalog(product_table("code", lines));
}

// The one-product catalog of product "code" with one line changed or added.
inline std::string code_with(std::string_view key, std::string value) {
  return code_catalog(with(product_lines("code"), key, std::move(value)));
}

}  // namespace catalog_test
