#include "product-catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "product-catalog/catalog_reading.hpp"
#include "product-catalog/catalog_url.hpp"
#include "product-catalog/read_failure.hpp"
#include "product-catalog/tests/catalog_text.hpp"
#include "utils/digest.hpp"
#include "utils/toml/toml.hpp"

namespace {

using namespace catalog_test;
using product_catalog::CatalogError;
using product_catalog::load_catalog;
using product_catalog::ProductKind;

const std::string suffix(product_catalog::AUDIENCE_HOST_SUFFIX);

std::vector<std::string> ids_of(const product_catalog::Catalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& [id, product] : catalog.products) ids.push_back(id);
  return ids;
}

// A broken embedded text would otherwise show only as "offline" at run time.
TEST(EmbeddedCatalog, LoadsTheThreeProductsInIdOrder) {
  const auto catalog = product_catalog::init_catalog();
  ASSERT_TRUE(catalog.has_value());
  EXPECT_TRUE(product_catalog::PRODUCTS_TOML.starts_with(
      "# Generated from Core contracts/v1/products.toml. See NOTICE.\n"));
  EXPECT_EQ(catalog->schema, 1);
  EXPECT_EQ(catalog->default_product, "code");
  EXPECT_EQ(catalog->issuer, issuer_url());
  EXPECT_EQ(catalog->issuer_host, KIV_ISSUER_HOST);
  ASSERT_EQ(ids_of(*catalog), (std::vector<std::string>{"assistant", "code", "office"}));

  struct Expected {
    std::string id;
    ProductKind kind;
    std::string audience_host;
  };
  const Expected expected[] = {
      {"assistant", ProductKind::Assistant, "api-assistant" + suffix},
      {"code", ProductKind::Code, "api-code" + suffix},
      {"office", ProductKind::Office, "api-office-addon" + suffix},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const auto& product = catalog->products.at(e.id);
    EXPECT_EQ(product.id, e.id);
    EXPECT_EQ(product.kind, e.kind);
    EXPECT_EQ(product.audience_host, e.audience_host);
    EXPECT_EQ(product.audience, "https://" + e.audience_host);
    EXPECT_TRUE(utils::is_lower_hex(product.profile_digest, 64)) << product.profile_digest;
  }

  const auto& code = catalog->products.at("code");
  EXPECT_EQ(code.turn_reminders, product_catalog::TurnReminders::CodingAgent);
  EXPECT_TRUE(code.external_agent_import);
  EXPECT_EQ(code.local_subagent_model_concurrency, 3);
  EXPECT_EQ(code.api_label, std::nullopt);
  EXPECT_EQ(code.device_tools.size(), 9u);
  EXPECT_EQ(code.local_tools.size(), 11u);
  EXPECT_EQ(code.vm_instance.shape,
            (decltype(code.vm_instance.shape){product_catalog::VmInstance::Custom{1, 3072, 8000}}));

  const auto& assistant = catalog->products.at("assistant");
  EXPECT_EQ(assistant.turn_reminders, product_catalog::TurnReminders::Off);
  EXPECT_FALSE(assistant.external_agent_import);
  EXPECT_EQ(assistant.local_subagent_model_concurrency, std::nullopt);
  EXPECT_EQ(assistant.server_tools.size(), 24u);
  EXPECT_EQ(assistant.screen_events[2], "assistant.tool");
  EXPECT_TRUE(std::holds_alternative<product_catalog::VmInstance::StandardInstance>(
      assistant.vm_instance.shape));

  const auto& office = catalog->products.at("office");
  EXPECT_EQ(office.api_label, "office-addon");
  EXPECT_EQ(office.billing_product, "office-agent");
  EXPECT_EQ(office.pending_tools.size(), 28u);
  EXPECT_EQ(office.server_tools.size(), 7u);

  EXPECT_NE(code.profile_digest, assistant.profile_digest);
  EXPECT_NE(code.profile_digest, office.profile_digest);
}

// Every projected setting of the embedded text is pinned through its product's digest, worked
// out by tests/embedded_digests.py from the projection rules; an edited tool list, revision,
// name or flag shows here.
TEST(EmbeddedCatalog, ProfileDigestsAreThoseWorkedOutApart) {
  if (std::string_view(KIV_ISSUER_HOST) != "auth.varnu.example" || suffix != ".varnu.example") {
    GTEST_SKIP() << "the digests are worked out for the default hosts";
  }
  const auto catalog = product_catalog::init_catalog();
  ASSERT_TRUE(catalog.has_value());
  const std::pair<std::string, std::string> expected[] = {
      {"assistant", "dc4584b1831789b8491ec117fd4565e8578fa7d2c68136bf826c68adc21cd4e2"},
      {"code", "836be5ccac70b8aa0b14707eff50edebebb9823a0b2e8f9674715b7b93f5a321"},
      {"office", "a49b01b8ac4f6560af114f74e600d4b18af9332bbe39fa3a43e19244bcaa64bb"},
  };
  for (const auto& [id, digest] : expected) {
    EXPECT_EQ(catalog->products.at(id).profile_digest, digest) << id;
  }
}

TEST(ProductCatalog, LoadsOnceAndGivesEveryThreadTheSameResult) {
  constexpr int thread_count = 8;
  std::vector<const product_catalog::CatalogResult*> seen(thread_count);
  std::vector<std::jthread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &product_catalog::product_catalog(); });
  }
  threads.clear();  // joins
  for (const auto* result : seen) EXPECT_EQ(result, &product_catalog::product_catalog());
  const auto& result = product_catalog::product_catalog();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, *product_catalog::init_catalog());
}

TEST(CatalogOnce, LoadsItsTextOnceAndKeepsAFailure) {
  int reads = 0;
  product_catalog::CatalogOnce once([&]() -> std::string_view {
    ++reads;
    return "schema = ";  // no TOML document
  });
  const auto* first = &once.get();
  EXPECT_EQ(*first, product_catalog::CatalogResult(
                        std::unexpected(CatalogError::ProductProfileUnavailable)));
  EXPECT_EQ(&once.get(), first);
  EXPECT_EQ(reads, 1) << "a failed load is never retried";
}

TEST(CatalogError, HasTheOneErrorText) {
  EXPECT_EQ(product_catalog::error_text(CatalogError::ProductProfileUnavailable),
            "product_profile_unavailable");
}

TEST(LoadCatalog, FillsDerivedFieldsAndOrdersProductsById) {
  const auto text = catalog(product_table("zeta", product_lines("zeta")) +
                            product_table("office", product_lines("office")) +
                            product_table("code", product_lines("code")) +
                            product_table("assistant", product_lines("assistant")) +
                            product_table("a_b", product_lines("a_b")) +
                            product_table("a-b", product_lines("a-b")) +
                            product_table("codes", product_lines("codes")));
  const auto catalog = load_catalog(text);
  ASSERT_TRUE(catalog.has_value());
  // Byte order: "-" before "_" before letters, a prefix before what extends it.
  EXPECT_EQ(ids_of(*catalog), (std::vector<std::string>{"a-b", "a_b", "assistant", "code", "codes",
                                                        "office", "zeta"}));
  const std::pair<std::string, ProductKind> kinds[] = {
      {"a-b", ProductKind::Other},           {"a_b", ProductKind::Other},
      {"assistant", ProductKind::Assistant}, {"code", ProductKind::Code},
      {"codes", ProductKind::Other},         {"office", ProductKind::Office},
      {"zeta", ProductKind::Other},
  };
  for (const auto& [id, kind] : kinds) {
    const auto& product = catalog->products.at(id);
    EXPECT_EQ(product.id, id);
    EXPECT_EQ(product.kind, kind) << id;
    EXPECT_EQ(product.audience_host, "api-" + id + suffix);
    EXPECT_EQ(product.audience, "https://api-" + id + suffix);
    EXPECT_TRUE(utils::is_lower_hex(product.profile_digest, 64)) << id;
  }
}

TEST(ParseCatalogUrl, AcceptsOnlyABareHttpsOrigin) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
  };
  const Case cases[] = {
      {"https://auth.varnu.example", "auth.varnu.example"},
      {"https://auth.varnu.example/", "auth.varnu.example"},
      {"https://auth.varnu.example:443", "auth.varnu.example"},
      {"https://auth.varnu.example:443/", "auth.varnu.example"},
      {"HTTPS://Auth.VARNU.example", "auth.varnu.example"},
      {"https://b\xC3\xBC"
       "cher.varnu.example",
       "xn--bcher-kva.varnu.example"},
      {"https://auth.varnu.example//", ""},
      {"https://auth.varnu.example:8443", ""},
      {"https://auth.varnu.example:80", ""},
      {"http://auth.varnu.example", ""},
      {"wss://auth.varnu.example", ""},
      {"https://user@auth.varnu.example", ""},
      {"https://user:secret@auth.varnu.example", ""},
      {"https://:secret@auth.varnu.example", ""},
      {"https://auth.varnu.example?", ""},
      {"https://auth.varnu.example/?q=1", ""},
      {"https://auth.varnu.example#", ""},
      {"https://auth.varnu.example/path", ""},
      {"https://auth.varnu.example/path/", ""},
      {"https://auth.varnu.example\\", ""},
      {"https://auth.varnu.example ", ""},
      {"https://auth.varnu.example\t", ""},
      {"https://auth.varnu.example\r", ""},
      {"https://auth.var\rnu.example", ""},
      {"https://auth.varnu.example\v", ""},
      {"https://auth.varnu.example\f", ""},
      {"https://auth.var\nnu.example", ""},
      {"https://auth.varnu\xC2\xA0"
       "example",
       ""},
      {"https://auth.varnu.example\xE3\x80\x80", ""},
      {"https://auth.varnu.example\xE2\x80\xA8", ""},
      {"https:auth.varnu.example", ""},
      {"auth.varnu.example", ""},
      {"https://", ""},
      {"https:///", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = product_catalog::parse_catalog_url(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->origin, "https://" + c.host);
  }
}

TEST(LoadCatalog, StoresIssuerAndAudienceAsTheirOrigins) {
  auto root = with(root_lines(), "issuer",
                   toml_string("HTTPS://" + std::string(KIV_ISSUER_HOST) + ":443/"));
  auto lines =
      with(product_lines("code"), "audience", toml_string("https://API-CODE" + suffix + ":443/"));
  const auto catalog = load_catalog(catalog_test::catalog(product_table("code", lines), root));
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->issuer, issuer_url());
  EXPECT_EQ(catalog->issuer_host, KIV_ISSUER_HOST);
  EXPECT_EQ(catalog->products.at("code").audience, audience_url("code"));
  EXPECT_EQ(catalog->products.at("code").audience_host, "api-code" + suffix);
}

struct Case {
  std::string what;
  std::string text;
};

// Each text reads as a catalog, so it is a loading rule that refuses it.
void expect_refused_by_a_rule(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto root = utils::toml::parse(c.text);
    ASSERT_TRUE(root.has_value()) << root.error().message;
    const auto read = product_catalog::read_catalog(*root);
    ASSERT_TRUE(read.has_value()) << product_catalog::describe(read.error());
    const auto loaded = load_catalog(c.text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), CatalogError::ProductProfileUnavailable);
  }
}

TEST(LoadCatalog, RefusesBadRootValuesAndOrigins) {
  const auto code = product_table("code", product_lines("code"));
  expect_refused_by_a_rule({
      {"schema 2", catalog(code, with(root_lines(), "schema", "2"))},
      {"schema 0", catalog(code, with(root_lines(), "schema", "0"))},
      {"default product names no product",
       catalog(code, with(root_lines(), "default_product", "\"Code\""))},
      {"no products", catalog("", with(root_lines(), "products", "{}"))},
      {"http issuer", catalog(code, with(root_lines(), "issuer", "\"http://auth.example\""))},
      {"issuer with a path",
       catalog(code, with(root_lines(), "issuer", toml_string(issuer_url() + "/x")))},
      {"issuer with two slashes",
       catalog(code, with(root_lines(), "issuer", toml_string(issuer_url() + "//")))},
      {"audience on another port",
       code_with("audience", toml_string(audience_url("code") + ":444"))},
      {"audience with a query", code_with("audience", toml_string(audience_url("code") + "/?a"))},
      {"audience with a user", code_with("audience", toml_string("https://u@api-code" + suffix))},
  });
}

TEST(LoadCatalog, RefusesAudienceHostsWithTheWrongShapeOrLabel) {
  const auto office = [](std::string_view label, std::optional<std::string_view> api_label) {
    auto lines = with(product_lines("office"), "audience", toml_string(audience_url(label)));
    if (api_label) lines = with(lines, "api_label", toml_string(*api_label));
    return catalog(product_table("office", lines),
                   with(root_lines(), "default_product", "\"office\""));
  };
  expect_refused_by_a_rule({
      {"label of another product", code_with("audience", toml_string(audience_url("office")))},
      {"other suffix", code_with("audience", "\"https://api-code.other.example\"")},
      {"suffix without its dot",
       code_with("audience", toml_string("https://api-code" + suffix.substr(1)))},
      {"no api- prefix", code_with("audience", toml_string("https://code" + suffix))},
      {"empty label", code_with("audience", toml_string("https://api-" + suffix))},
      {"label breaking the name rule", code_with("audience", toml_string(audience_url("co.de")))},
      {"api_label that the host does not carry", code_with("api_label", "\"code-addon\"")},
      {"empty api_label", code_with("api_label", "\"\"")},
      {"host with api_label but none given", office("office-addon", std::nullopt)},
      {"host with the id while api_label is given", office("office", "office-addon")},
  });
  EXPECT_TRUE(load_catalog(office("office-addon", "office-addon")).has_value());
  EXPECT_TRUE(load_catalog(office("office", std::nullopt)).has_value());
}

TEST(LoadCatalog, RefusesBadNamesDigestsAndModels) {
  const std::string long_name(121, 'n');
  expect_refused_by_a_rule({
      {"id breaking the name rule",
       catalog(product_table("\"co.de\"", with(product_lines("code"), "api_label", "\"code\"")),
               with(root_lines(), "default_product", "\"co.de\""))},
      {"empty prompt_id", code_with("prompt_id", "\"\"")},
      {"prompt_id of 121 bytes", code_with("prompt_id", toml_string(long_name))},
      {"prompt_id with a dot", code_with("prompt_id", "\"co.de\"")},
      {"prompt_id not ASCII", code_with("prompt_id",
                                        "\"c\xC3\xB6"
                                        "de\"")},
      {"billing_product with a space", code_with("billing_product", "\"co de\"")},
      {"empty prompt_rev", code_with("prompt_rev", "\"\"")},
      {"tools_rev in upper case", code_with("tools_rev", toml_string(std::string(64, 'B')))},
      {"prompt_digest of 63 characters",
       code_with("prompt_digest", toml_string(std::string(63, 'a')))},
      {"prompt_digest of 65 characters",
       code_with("prompt_digest", toml_string(std::string(65, 'a')))},
      {"empty model_alias_prefix",
       code_catalog(with(with(product_lines("code"), "model_alias_prefix", "\"\""), "default_model",
                         "\"auto\""))},
      {"default_model without the prefix", code_with("default_model", "\"kv-auto\"")},
      {"upper case after the prefix", code_with("default_model", "\"kiv-Auto\"")},
      {"underscore after the prefix", code_with("default_model", "\"kiv-a_b\"")},
      {"dot after the prefix", code_with("default_model", "\"kiv-a.b\"")},
      {"61 bytes after the prefix",
       code_with("default_model", toml_string("kiv-" + std::string(61, 'a')))},
  });
}

TEST(LoadCatalog, RefusesBadListsAndBrokenSetRelations) {
  std::vector<Case> cases = {
      {"prompt_kinds without base", code_with("prompt_kinds", R"(["turn"])")},
      {"json_output_kinds outside prompt_kinds", code_with("json_output_kinds", R"(["title"])")},
      {"review_tools outside local_tools", code_with("review_tools", R"(["exec", "other"])")},
      {"review_tools with no local_tools", code_with("local_tools", "[]")},
      {"pending in device_tools", code_with("pending_tools", R"(["device"])")},
      {"pending in local_tools", code_with("pending_tools", R"(["patch"])")},
      {"pending in server_tools", code_with("pending_tools", R"(["search"])")},
      {"pending in worker_tools", code_with("pending_tools", R"(["plan"])")},
      {"no oauth_clients", code_with("oauth_clients", "[]")},
      {"no screen_events", code_with("screen_events", "[]")},
      {"worker_retention_days 0", code_with("worker_retention_days", "0")},
  };
  // The nine checked lists refuse an entry outside the name rule and a repeated entry.
  const std::pair<std::string, std::string> lists[] = {
      {"prompt_kinds", R"("base", "turn")"}, {"json_output_kinds", R"("turn")"},
      {"device_tools", R"("device")"},       {"local_tools", R"("exec", "patch")"},
      {"review_tools", R"("exec")"},         {"server_tools", R"("search")"},
      {"worker_tools", R"("plan")"},         {"pending_tools", R"("later")"},
      {"oauth_clients", R"("client")"},
  };
  for (const auto& [key, entries] : lists) {
    const std::string bad_entries[] = {"\"a.b\"", "\"\"", toml_string(std::string(121, 'x'))};
    for (const auto& bad : bad_entries) {
      cases.push_back({key + " holding " + bad, code_with(key, "[" + entries + ", " + bad + "]")});
    }
    const std::string first = entries.substr(0, entries.find(','));
    cases.push_back(
        {key + " repeating an entry", code_with(key, "[" + entries + ", " + first + "]")});
  }
  expect_refused_by_a_rule(cases);
}

TEST(LoadCatalog, RefusesProductsThatShareAnAudienceOrBillingProduct) {
  const auto two = [](const Lines& second) {
    return catalog(product_table("code", product_lines("code")) +
                   product_table("assistant", second));
  };
  auto same_audience = with(product_lines("assistant"), "api_label", "\"code\"");
  expect_refused_by_a_rule({
      {"same billing product",
       two(with(product_lines("assistant"), "billing_product", "\"code\""))},
      {"same audience", two(with(same_audience, "audience", toml_string(audience_url("code"))))},
      {"same audience in upper case with a slash",
       two(with(same_audience, "audience", toml_string("https://API-CODE" + suffix + "/")))},
  });
  EXPECT_TRUE(load_catalog(two(product_lines("assistant"))).has_value());
}

TEST(LoadCatalog, AcceptsTheEdgesOfEachRule) {
  const Case cases[] = {
      {"default_model equal to its prefix", code_with("default_model", "\"kiv-\"")},
      {"60 bytes after the prefix",
       code_with("default_model", toml_string("kiv-" + std::string(60, 'a')))},
      {"prompt_id of 120 bytes", code_with("prompt_id", toml_string(std::string(120, 'P')))},
      {"screen_events are not names",
       code_with("screen_events", R"(["assistant.tool", "", "two words", "two words"])")},
      {"empty lists where allowed",
       code_catalog(with(
           with(with(with(with(product_lines("code"), "device_tools", "[]"), "local_tools", "[]"),
                     "review_tools", "[]"),
                "pending_tools", "[]"),
           "json_output_kinds", "[]"))},
      {"prompt_rev of any text", code_with("prompt_rev", "\" \\t\\\"/\"")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(load_catalog(c.text).has_value()) << c.what;
  }
}

}  // namespace
