#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "product-catalog/catalog.hpp"
#include "product-catalog/catalog_reading.hpp"
#include "product-catalog/read_failure.hpp"
#include "product-catalog/tests/catalog_text.hpp"
#include "utils/toml/toml.hpp"

namespace {

using namespace catalog_test;
using product_catalog::load_catalog;
using product_catalog::Product;
using product_catalog::VmInstance;

struct Case {
  std::string what;
  std::string text;
};

// Each text is TOML, so it is the catalog's own reading that refuses it.
void expect_refused_when_read(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto root = utils::toml::parse(c.text);
    ASSERT_TRUE(root.has_value()) << root.error().message;
    EXPECT_FALSE(product_catalog::read_catalog(*root).has_value());
    const auto loaded = load_catalog(c.text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), product_catalog::CatalogError::ProductProfileUnavailable);
  }
}

std::string code_without(std::string_view key) {
  return code_catalog(without(product_lines("code"), key));
}

std::string with_root(std::string_view key, std::string value) {
  return catalog(product_table("code", product_lines("code")),
                 with(root_lines(), key, std::move(value)));
}

// The 38 keys in declaration order, with values that pass loading for product "code".
Lines all_keys_in_order() {
  const auto required = product_lines("code");
  const auto value_of = [&](std::string_view key) {
    return std::ranges::find(required, key, &Lines::value_type::first)->second;
  };
  const std::string order[] = {
      "prompt_id",
      "prompt_rev",
      "prompt_digest",
      "prompt_kinds",
      "json_output_kinds",
      "tools_rev",
      "device_tools",
      "local_tools",
      "review_tools",
      "server_tools",
      "worker_tools",
      "vm_agents",
      "vm_instance",
      "server_via_broker",
      "pending_tools",
      "sandbox",
      "approval",
      "network",
      "mcp",
      "skills",
      "hooks",
      "agents_md",
      "shell_snapshots",
      "user_context_only",
      "turn_reminders",
      "send_request_profile",
      "external_agent_import",
      "local_subagent_model_concurrency",
      "default_model",
      "model_alias_prefix",
      "oauth_clients",
      "audience",
      "api_label",
      "billing_product",
      "conversation_store",
      "retention",
      "worker_retention_days",
      "screen_events",
  };
  Lines lines;
  for (const auto& key : order) {
    if (key == "turn_reminders") {
      lines.emplace_back(key, "\"coding-agent\"");
    } else if (key == "external_agent_import") {
      lines.emplace_back(key, "true");
    } else if (key == "local_subagent_model_concurrency") {
      lines.emplace_back(key, "3");
    } else if (key == "api_label") {
      lines.emplace_back(key, "\"code\"");
    } else {
      lines.emplace_back(key, value_of(key));
    }
  }
  return lines;
}

// Product "code" given as an array of the first `count` values, then `extra` elements.
std::string positional_code(std::size_t count, const std::vector<std::string>& extra = {}) {
  const auto lines = all_keys_in_order();
  std::string array = "[\n";
  for (std::size_t i = 0; i < count && i < lines.size(); ++i) array += lines[i].second + ",\n";
  for (const auto& element : extra) array += element + ",\n";
  array += "]";
  return body(root_lines()) + "\n[products]\ncode = " + array + "\n";
}

TEST(ReadCatalog, RefusesUnexpectedMissingAndMistypedRootKeys) {
  const auto code = product_table("code", product_lines("code"));
  expect_refused_when_read({
      {"a fifth root key", with_root("schemas", "1")},
      {"no schema", catalog(code, without(root_lines(), "schema"))},
      {"no default_product", catalog(code, without(root_lines(), "default_product"))},
      {"no issuer", catalog(code, without(root_lines(), "issuer"))},
      {"no products", body(root_lines())},
      {"schema 70000", with_root("schema", "70000")},
      {"schema -1", with_root("schema", "-1")},
      {"schema 1.0", with_root("schema", "1.0")},
      {"schema as text", with_root("schema", "\"1\"")},
      {"default_product as a number", with_root("default_product", "1")},
      {"issuer in an array", with_root("issuer", "[" + toml_string(issuer_url()) + "]")},
      {"products as text", body(root_lines()) + "products = \"code\"\n"},
  });
}

TEST(ReadProduct, RefusesUnknownAndMissingKeys) {
  std::vector<Case> cases;
  for (const std::string key :
       {"id", "kind", "audience_host", "profile_digest", "Prompt_id", "prompt_ids"}) {
    cases.push_back({"extra key " + key, code_with(key, "\"code\"")});
  }
  for (const std::string key : {"prompt_id", "screen_events", "vm_instance", "vm_agents", "sandbox",
                                "conversation_store", "worker_retention_days"}) {
    cases.push_back({"missing " + key, code_without(key)});
  }
  cases.push_back({"empty product table", catalog(product_table("code", {}))});
  expect_refused_when_read(cases);
}

TEST(ReadProduct, RefusesValuesOfTheWrongKindOrRange) {
  expect_refused_when_read({
      {"product as text", body(root_lines()) + "[products]\ncode = \"code\"\n"},
      {"product as an integer", body(root_lines()) + "[products]\ncode = 1\n"},
      {"product as a float", body(root_lines()) + "[products]\ncode = 1.5\n"},
      {"product as a boolean", body(root_lines()) + "[products]\ncode = true\n"},
      {"product as a date", body(root_lines()) + "[products]\ncode = 2026-12-18\n"},
      {"product as an array of tables",
       body(root_lines()) + "\n[[products.code]]\n" + body(product_lines("code"))},
      {"text as an integer", code_with("prompt_rev", "20261218")},
      {"text as a date", code_with("prompt_rev", "2026-12-18")},
      {"text as a boolean", code_with("prompt_id", "true")},
      {"list as one text", code_with("prompt_kinds", "\"base\"")},
      {"list with an integer", code_with("prompt_kinds", R"(["base", 1])")},
      {"list with a nested list", code_with("prompt_kinds", R"(["base", ["turn"]])")},
      {"boolean as text", code_with("mcp", "\"true\"")},
      {"boolean as an integer", code_with("mcp", "1")},
      {"worker_retention_days 65536", code_with("worker_retention_days", "65536")},
      {"worker_retention_days -1", code_with("worker_retention_days", "-1")},
      {"worker_retention_days 30.0", code_with("worker_retention_days", "30.0")},
      {"worker_retention_days as text", code_with("worker_retention_days", "\"30\"")},
      {"concurrency 0", code_with("local_subagent_model_concurrency", "0")},
      {"concurrency -3", code_with("local_subagent_model_concurrency", "-3")},
      {"concurrency 65536", code_with("local_subagent_model_concurrency", "65536")},
      {"concurrency 3.0", code_with("local_subagent_model_concurrency", "3.0")},
      {"concurrency as text", code_with("local_subagent_model_concurrency", "\"3\"")},
      {"external_agent_import as text", code_with("external_agent_import", "\"false\"")},
      {"api_label as a number", code_with("api_label", "1")},
      {"turn_reminders as a boolean", code_with("turn_reminders", "false")},
  });
}

TEST(ReadEnumeration, RefusesAnythingButTheExactNameOrItsOneEntryTable) {
  expect_refused_when_read({
      {"upper case", code_with("sandbox", "\"Read-only\"")},
      {"trailing space", code_with("sandbox", "\"read-only \"")},
      {"empty name", code_with("sandbox", "\"\"")},
      {"name of another enumeration", code_with("sandbox", "\"managed\"")},
      {"r2 in upper case", code_with("conversation_store", "\"R2\"")},
      {"index 0", code_with("sandbox", "0")},
      {"index 1", code_with("retention", "1")},
      {"name in an array", code_with("sandbox", R"(["read-only"])")},
      {"empty table", code_with("approval", "{}")},
      {"table of two names",
       code_with("approval", R"({ backend-owned = {}, workspace-managed = {} })")},
      {"table with an unknown name", code_with("approval", "{ backend = {} }")},
      {"content is text", code_with("approval", R"({ backend-owned = "yes" })")},
      {"content is a non-empty table", code_with("approval", "{ backend-owned = { a = 1 } }")},
      {"content is a non-empty array", code_with("approval", "{ backend-owned = [1] }")},
      {"content is a boolean", code_with("approval", "{ backend-owned = true }")},
  });
}

TEST(ReadVmAgentLimits, RefusesExtraOrMissingKeysAndOutOfRangeNumbers) {
  expect_refused_when_read({
      {"a fourth key",
       code_with("vm_agents", "{ concurrent = 0, depth = 0, turn_microcredits = 0, more = 0 }")},
      {"no turn_microcredits", code_with("vm_agents", "{ concurrent = 0, depth = 0 }")},
      {"depth 65536",
       code_with("vm_agents", "{ concurrent = 0, depth = 65536, turn_microcredits = 0 }")},
      {"depth -1", code_with("vm_agents", "{ concurrent = 0, depth = -1, turn_microcredits = 0 }")},
      {"concurrent -1",
       code_with("vm_agents", "{ concurrent = -1, depth = 0, turn_microcredits = 0 }")},
      {"turn_microcredits 1.0",
       code_with("vm_agents", "{ concurrent = 0, depth = 0, turn_microcredits = 1.0 }")},
      {"array of two", code_with("vm_agents", "[0, 0]")},
      {"array with a negative depth", code_with("vm_agents", "[0, -1, 0]")},
      {"array with depth 65536", code_with("vm_agents", "[0, 65536, 0]")},
      {"text", code_with("vm_agents", "\"0\"")},
      {"date-time", code_with("vm_agents", "1979-05-27T07:32:00Z")},
  });
}

TEST(ReadVmInstance, RefusesWhatIsNeitherTheStandardNameNorACustomTable) {
  expect_refused_when_read({
      {"upper case", code_with("vm_instance", "\"Standard-2\"")},
      {"trailing space", code_with("vm_instance", "\"standard-2 \"")},
      {"camelCase keys", code_with("vm_instance", "{ vcpu = 1, memoryMib = 3072, diskMb = 8000 }")},
      {"standard name as a table", code_with("vm_instance", "{ standard-2 = {} }")},
      {"array of three", code_with("vm_instance", "[1, 3072, 8000]")},
      {"integer", code_with("vm_instance", "2")},
      {"date-time", code_with("vm_instance", "1979-05-27")},
      {"vcpu 65536", code_with("vm_instance", "{ vcpu = 65536, memory_mib = 1, disk_mb = 1 }")},
      {"memory_mib 2^32",
       code_with("vm_instance", "{ vcpu = 1, memory_mib = 4294967296, disk_mb = 1 }")},
      {"no disk_mb", code_with("vm_instance", "{ vcpu = 1, memory_mib = 3072 }")},
      {"vcpu 1.0", code_with("vm_instance", "{ vcpu = 1.0, memory_mib = 1, disk_mb = 1 }")},
  });
}

TEST(ReadProduct, RefusesPositionalFormsWithTooFewElements) {
  expect_refused_when_read({
      {"37 elements", positional_code(37)},
      {"stops after user_context_only", positional_code(24)},
      {"empty array", positional_code(0)},
      {"a wrong element before the end",
       positional_code(0, {"1"}) /* an integer where prompt_id's text belongs */},
  });
}

// The TOML reader refuses these before the catalog reader sees them.
TEST(LoadCatalog, RefusesRepeatedKeysAndIntegersBeyondSixtyFourBits) {
  const auto code = product_table("code", product_lines("code"));
  const Case cases[] = {
      {"repeated root key", "schema = 1\n" + catalog(code)},
      {"repeated product key",
       code_catalog(with(product_lines("code"), "\"prompt_id\"", "\"code\""))},
      {"repeated product table", catalog(code + code)},
      {"repeated vm_agents key",
       code_with("vm_agents", "{ concurrent = 0, depth = 0, depth = 0, turn_microcredits = 0 }")},
      {"concurrent 2^64",
       code_with("vm_agents",
                 "{ concurrent = 18446744073709551616, depth = 0, turn_microcredits = 0 }")},
      {"skipped custom key at 2^64",
       code_with("vm_instance",
                 "{ vcpu = 1, memory_mib = 1, disk_mb = 1, x = 18446744073709551616 }")},
      {"below -2^63",
       code_with("vm_instance",
                 "{ vcpu = 1, memory_mib = 1, disk_mb = 1, x = -9223372036854775809 }")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(utils::toml::parse(c.text).has_value());
    EXPECT_FALSE(load_catalog(c.text).has_value());
  }
}

TEST(ReadProduct, ReadsEveryAcceptedForm) {
  struct Accepted {
    std::string what;
    std::string text;
    std::function<void(const Product&)> check;
  };
  const Accepted cases[] = {
      {"optional keys absent", code_catalog(),
       [](const Product& p) {
         EXPECT_EQ(p.turn_reminders, product_catalog::TurnReminders::Off);
         EXPECT_FALSE(p.external_agent_import);
         EXPECT_EQ(p.local_subagent_model_concurrency, std::nullopt);
         EXPECT_EQ(p.api_label, std::nullopt);
       }},
      {"turn_reminders off", code_with("turn_reminders", "\"off\""),
       [](const Product& p) { EXPECT_EQ(p.turn_reminders, product_catalog::TurnReminders::Off); }},
      {"turn_reminders coding-agent", code_with("turn_reminders", "\"coding-agent\""),
       [](const Product& p) {
         EXPECT_EQ(p.turn_reminders, product_catalog::TurnReminders::CodingAgent);
       }},
      {"enumeration names",
       code_catalog(with(with(with(product_lines("code"), "sandbox", "\"workspace-policy\""),
                              "network", "\"broker-only\""),
                         "retention", "\"user-managed\"")),
       [](const Product& p) {
         EXPECT_EQ(p.sandbox, product_catalog::Sandbox::WorkspacePolicy);
         EXPECT_EQ(p.network, product_catalog::Network::BrokerOnly);
         EXPECT_EQ(p.retention, product_catalog::Retention::UserManaged);
         EXPECT_EQ(p.conversation_store, product_catalog::ConversationStore::R2);
       }},
      {"enumeration as a table with an empty table",
       code_with("approval", "{ backend-owned = {} }"),
       [](const Product& p) { EXPECT_EQ(p.approval, product_catalog::Approval::BackendOwned); }},
      {"enumeration as a table with an empty array",
       code_with("approval", "{ workspace-managed = [] }"),
       [](const Product& p) {
         EXPECT_EQ(p.approval, product_catalog::Approval::WorkspaceManaged);
       }},
      {"64-bit limits at 2^64-1 in other notations",
       code_with("vm_agents",
                 "{ concurrent = 18446744073709551615, depth = 0xffff, "
                 "turn_microcredits = 0o1777777777777777777777 }"),
       [](const Product& p) {
         EXPECT_EQ(p.vm_agents.concurrent, UINT64_MAX);
         EXPECT_EQ(p.vm_agents.depth, 65535);
         EXPECT_EQ(p.vm_agents.turn_microcredits, UINT64_MAX);
       }},
      {"limits as an array", code_with("vm_agents", "[1, 0b10, 3]"),
       [](const Product& p) {
         EXPECT_EQ(p.vm_agents, (product_catalog::VmAgentLimits{1, 2, 3}));
       }},
      {"limits as an array with a fourth element of any kind",
       code_with("vm_agents", R"([4, 5, 6, "seven"])"),
       [](const Product& p) {
         EXPECT_EQ(p.vm_agents, (product_catalog::VmAgentLimits{4, 5, 6}));
       }},
      {"custom instance skipping keys it does not name",
       code_with("vm_instance",
                 "{ vcpu = 0, memory_mib = 4294967295, disk_mb = 8000, memoryMib = 1, "
                 "note = \"x\", big = 18446744073709551615 }"),
       [](const Product& p) {
         EXPECT_EQ(p.vm_instance, (VmInstance{VmInstance::Custom{0, 4294967295u, 8000}}));
       }},
      {"concurrency 1", code_with("local_subagent_model_concurrency", "1"),
       [](const Product& p) { EXPECT_EQ(p.local_subagent_model_concurrency, 1); }},
      {"concurrency 65535", code_with("local_subagent_model_concurrency", "65535"),
       [](const Product& p) { EXPECT_EQ(p.local_subagent_model_concurrency, 65535); }},
      {"worker_retention_days 65535", code_with("worker_retention_days", "65535"),
       [](const Product& p) { EXPECT_EQ(p.worker_retention_days, 65535); }},
      {"quoted key",
       code_catalog(
           without(with(product_lines("code"), "\"prompt_id\"", "\"quoted\""), "prompt_id")),
       [](const Product& p) { EXPECT_EQ(p.prompt_id, "quoted"); }},
      {"lists keep their order and texts as written",
       code_with("server_tools", R"(["zeta", "Alpha", "mid"])"),
       [](const Product& p) {
         EXPECT_EQ(p.server_tools, (std::vector<std::string>{"zeta", "Alpha", "mid"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto catalog = load_catalog(c.text);
    ASSERT_TRUE(catalog.has_value());
    c.check(catalog->products.at("code"));
  }
}

TEST(ReadProduct, PositionalFormReadsLikeATableOfAllKeys) {
  const auto table = load_catalog(code_catalog(all_keys_in_order()));
  ASSERT_TRUE(table.has_value());
  const auto& expected = table->products.at("code");
  EXPECT_EQ(expected.api_label, "code");
  EXPECT_EQ(expected.turn_reminders, product_catalog::TurnReminders::CodingAgent);

  const Case cases[] = {
      {"38 elements", positional_code(38)},
      {"a 39th element of another kind", positional_code(38, {"{ anything = 1 }"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto positional = load_catalog(c.text);
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->products.at("code"), expected);
  }
}

}  // namespace
