#include "product-catalog/profile_digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "product-catalog/catalog.hpp"
#include "product-catalog/tests/catalog_text.hpp"

namespace {

using namespace catalog_test;
using product_catalog::Product;
using product_catalog::profile_projection;
using product_catalog::VmInstance;

Product sample_product() {
  Product p;
  p.id = "code";
  p.prompt_id = "code";
  p.prompt_rev = "r1";
  p.prompt_digest = "d";
  p.prompt_kinds = {"base", "turn"};
  p.tools_rev = "t";
  p.device_tools = {"dev"};
  p.local_tools = {"b", "a"};
  p.review_tools = {"a"};
  p.worker_tools = {"w"};
  p.vm_agents = {UINT64_MAX, 7, 0};
  p.vm_instance = VmInstance{VmInstance::Custom{1, 3072, 8000}};
  p.server_via_broker = true;
  p.pending_tools = {"p"};
  p.sandbox = product_catalog::Sandbox::ReadOnly;
  p.approval = product_catalog::Approval::WorkspaceManaged;
  p.network = product_catalog::Network::BrokerOnly;
  p.mcp = true;
  p.hooks = true;
  p.shell_snapshots = true;
  p.turn_reminders = product_catalog::TurnReminders::CodingAgent;
  p.send_request_profile = true;
  p.external_agent_import = true;
  p.local_subagent_model_concurrency = 3;
  p.default_model = "kiv-x";
  p.model_alias_prefix = "kiv-";
  p.oauth_clients = {"c1", "c2"};
  p.audience = "https://api-code.varnu.example";
  p.api_label = "label";
  p.billing_product = "bill";
  p.conversation_store = product_catalog::ConversationStore::LocalJsonl;
  p.retention = product_catalog::Retention::Days;
  p.worker_retention_days = 30;
  p.screen_events = {"message", "assistant.tool"};
  p.kind = product_catalog::ProductKind::Code;
  p.audience_host = "api-code.varnu.example";
  p.profile_digest = "not projected";
  return p;
}

const std::string sample_projection =
    R"(["https://auth.example",1,{"id":"code","prompt_id":"code","prompt_rev":"r1",)"
    R"("prompt_digest":"d","prompt_kinds":["base","turn"],"json_output_kinds":[],)"
    R"("tools_rev":"t","device_tools":["dev"],"local_tools":["b","a"],"review_tools":["a"],)"
    R"("server_tools":[],"worker_tools":["w"],)"
    R"("vm_agents":{"concurrent":18446744073709551615,"depth":7,"turn_microcredits":0},)"
    R"("vm_instance":{"vcpu":1,"memoryMib":3072,"diskMb":8000},"server_via_broker":true,)"
    R"("pending_tools":["p"],"sandbox":"read-only","approval":"workspace-managed",)"
    R"("network":"broker-only","mcp":true,"skills":false,"hooks":true,"agents_md":false,)"
    R"("shell_snapshots":true,"user_context_only":false,"turn_reminders":"coding-agent",)"
    R"("send_request_profile":true,"default_model":"kiv-x","model_alias_prefix":"kiv-",)"
    R"("oauth_clients":["c1","c2"],"audience":"https://api-code.varnu.example",)"
    R"("billing_product":"bill","conversation_store":"local-jsonl","retention":"days",)"
    R"("worker_retention_days":30,"screen_events":["message","assistant.tool"]}])";

TEST(ProfileProjection, WritesItsMembersInTheirFixedOrder) {
  EXPECT_EQ(profile_projection("https://auth.example", 1, sample_product()), sample_projection);
}

TEST(ProfileProjection, StandardInstanceIsTextAndTurnRemindersOffIsLeftOut) {
  auto product = sample_product();
  product.vm_instance = VmInstance{VmInstance::StandardInstance{}};
  product.turn_reminders = product_catalog::TurnReminders::Off;
  std::string expected = sample_projection;
  const std::string custom = R"({"vcpu":1,"memoryMib":3072,"diskMb":8000})";
  expected.replace(expected.find(custom), custom.size(), R"("standard-2")");
  const std::string reminders = R"("turn_reminders":"coding-agent",)";
  expected.erase(expected.find(reminders), reminders.size());
  EXPECT_EQ(profile_projection("https://auth.example", 1, product), expected);
}

TEST(ProfileProjection, EscapesOnlyQuotesBackslashesAndControls) {
  auto product = sample_product();
  product.prompt_rev = "\t\"\\\x1f\b\f\n\r\x01/\xC3\xA9\x7F";
  const auto projection = profile_projection("https://auth.example", 1, product);
  ASSERT_TRUE(projection.has_value());
  const std::string expected = R"("prompt_rev":"\t\"\\\u001f\b\f\n\r\u0001/)"
                               "\xC3\xA9\x7F\"";
  EXPECT_NE(projection->find(expected), std::string::npos) << *projection;
}

// The SHA-256 of sample_projection, worked out apart from the code under test.
TEST(ProfileDigest, IsTheSha256OfTheProjectionInLowercaseHex) {
  EXPECT_EQ(product_catalog::profile_digest("https://auth.example", 1, sample_product()),
            "372395db5762f8b29504600ccbc6102c98f9ae237e4043a000dba47d8246db14");
}

struct Case {
  std::string what;
  std::string text;
};

std::string digest_of(const std::string& text) {
  const auto catalog = product_catalog::load_catalog(text);
  if (!catalog) return "refused";
  return catalog->products.at("code").profile_digest;
}

TEST(ProfileDigest, FollowsProjectedSettingsOnly) {
  const std::string base = digest_of(code_catalog());
  ASSERT_NE(base, "refused");
  auto reversed = product_lines("code");
  std::ranges::reverse(reversed);
  const std::string suffix(product_catalog::AUDIENCE_HOST_SUFFIX);

  const Case same[] = {
      {"the same text again", code_catalog()},
      {"turn_reminders off", code_with("turn_reminders", "\"off\"")},
      {"external_agent_import", code_with("external_agent_import", "true")},
      {"local_subagent_model_concurrency", code_with("local_subagent_model_concurrency", "7")},
      {"keys in another order", code_catalog(reversed)},
      {"audience with a slash", code_with("audience", toml_string(audience_url("code") + "/"))},
      {"audience with port 443", code_with("audience", toml_string(audience_url("code") + ":443"))},
      {"audience in upper case", code_with("audience", toml_string("https://API-Code" + suffix))},
  };
  for (const auto& c : same) EXPECT_EQ(digest_of(c.text), base) << c.what;

  const Case changed[] = {
      {"another issuer", catalog(product_table("code", product_lines("code")),
                                 with(root_lines(), "issuer", "\"https://login.other.example\""))},
      {"prompt_rev", code_with("prompt_rev", "\"2\"")},
      {"list order", code_with("local_tools", R"(["patch", "exec"])")},
      {"custom instance", code_with("vm_instance", "{ vcpu = 1, memory_mib = 1, disk_mb = 1 }")},
      {"turn_reminders coding-agent", code_with("turn_reminders", "\"coding-agent\"")},
      {"an enumeration", code_with("sandbox", "\"workspace-policy\"")},
      {"a boolean", code_with("hooks", "true")},
      {"a number", code_with("worker_retention_days", "31")},
      {"screen_events", code_with("screen_events", R"(["message", "tool"])")},
  };
  for (const auto& c : changed) {
    const auto digest = digest_of(c.text);
    EXPECT_NE(digest, "refused") << c.what;
    EXPECT_NE(digest, base) << c.what;
  }
}

}  // namespace
