#include "product-catalog/catalog.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>

#include "product-catalog/catalog_reading.hpp"
#include "product-catalog/catalog_url.hpp"
#include "product-catalog/profile_digest.hpp"
#include "utils/digest.hpp"
#include "utils/toml/toml.hpp"

namespace product_catalog {

// The same build setting ends the audiences of the embedded products.toml.
const std::string_view AUDIENCE_HOST_SUFFIX = KIV_AUDIENCE_SUFFIX;

namespace {

constexpr std::string_view audience_prefix = "api-";
constexpr std::size_t max_name_length = 120;
constexpr std::size_t max_model_name_length = 60;

bool is_name(std::string_view text) {
  if (text.empty() || text.size() > max_name_length) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_digest_form(std::string_view text) {
  return utils::is_lower_hex(text, 64);
}

bool contains(const std::vector<std::string>& list, std::string_view entry) {
  return std::ranges::find(list, entry) != list.end();
}

bool all_within(const std::vector<std::string>& entries, const std::vector<std::string>& list) {
  return std::ranges::all_of(entries, [&](const std::string& e) { return contains(list, e); });
}

bool check_name_lists(std::initializer_list<const std::vector<std::string>*> lists) {
  for (const auto* list : lists) {
    if (!std::ranges::all_of(*list, is_name)) return false;
    const std::set<std::string_view> distinct(list->begin(), list->end());
    if (distinct.size() != list->size()) return false;
  }
  return true;
}

bool check_pending_tools(const Product& product) {
  return std::ranges::none_of(product.pending_tools, [&](const std::string& tool) {
    return contains(product.device_tools, tool) || contains(product.local_tools, tool) ||
           contains(product.server_tools, tool) || contains(product.worker_tools, tool);
  });
}

bool check_model_name(const Product& product) {
  std::string_view model = product.default_model;
  if (!model.starts_with(product.model_alias_prefix)) return false;
  model.remove_prefix(product.model_alias_prefix.size());
  return model.size() <= max_model_name_length && std::ranges::all_of(model, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

bool check_audience_label(const Product& product, std::string_view label) {
  return is_name(label) && label == product.api_label.value_or(product.id);
}

// The host is "api-", the label, then the suffix.
bool check_audience_host(const Product& product) {
  std::string_view host = product.audience_host;
  if (!host.starts_with(audience_prefix)) return false;
  if (host.size() < audience_prefix.size() + AUDIENCE_HOST_SUFFIX.size() ||
      !host.ends_with(AUDIENCE_HOST_SUFFIX)) {
    return false;
  }
  host.remove_prefix(audience_prefix.size());
  host.remove_suffix(AUDIENCE_HOST_SUFFIX.size());
  return check_audience_label(product, host);
}

ProductKind kind_of(std::string_view id) {
  if (id == "code") return ProductKind::Code;
  if (id == "assistant") return ProductKind::Assistant;
  if (id == "office") return ProductKind::Office;
  return ProductKind::Other;
}

// What one load has seen so far: no two products may share an audience or a billing
// product.
struct SeenInLoad {
  std::set<std::string> audiences;
  std::set<std::string> billing_products;
};

// Fills the derived fields and tests the product's rules, in this order.
bool settle_product(const Catalog& catalog, const std::string& id, Product& product,
                    SeenInLoad& seen) {
  product.id = id;
  product.kind = kind_of(id);
  auto audience = parse_catalog_url(product.audience);
  if (!audience) return false;
  product.audience = std::move(audience->origin);
  product.audience_host = std::move(audience->host);

  if (!is_name(product.id) || !is_name(product.prompt_id) || !is_name(product.billing_product)) {
    return false;
  }
  if (product.prompt_rev.empty()) return false;
  if (!contains(product.prompt_kinds, "base")) return false;
  if (!all_within(product.json_output_kinds, product.prompt_kinds)) return false;
  if (!is_digest_form(product.tools_rev) || !is_digest_form(product.prompt_digest)) return false;
  if (product.model_alias_prefix.empty() || !check_model_name(product)) return false;
  if (!check_audience_host(product)) return false;
  if (product.oauth_clients.empty() || product.worker_retention_days == 0 ||
      product.screen_events.empty()) {
    return false;
  }
  if (!check_name_lists({&product.prompt_kinds, &product.json_output_kinds, &product.device_tools,
                         &product.local_tools, &product.review_tools, &product.server_tools,
                         &product.worker_tools, &product.pending_tools, &product.oauth_clients})) {
    return false;
  }
  if (!all_within(product.review_tools, product.local_tools)) return false;
  if (!check_pending_tools(product)) return false;
  if (!seen.audiences.insert(product.audience).second) return false;
  if (!seen.billing_products.insert(product.billing_product).second) return false;

  auto digest = profile_digest(catalog.issuer, catalog.schema, product);
  if (!digest) return false;
  product.profile_digest = std::move(*digest);
  return true;
}

}  // namespace

std::string_view error_text(CatalogError error) {
  switch (error) {
    case CatalogError::ProductProfileUnavailable:
      return "product_profile_unavailable";
  }
  return "product_profile_unavailable";
}

CatalogResult load_catalog(std::string_view text) {
  const auto unavailable = std::unexpected(CatalogError::ProductProfileUnavailable);

  const auto root = utils::toml::parse(text);
  if (!root) return unavailable;
  auto read = read_catalog(*root);
  if (!read) return unavailable;
  Catalog catalog = std::move(*read);

  auto issuer = parse_catalog_url(catalog.issuer);
  if (!issuer) return unavailable;
  catalog.issuer = std::move(issuer->origin);
  catalog.issuer_host = std::move(issuer->host);

  if (catalog.schema != 1) return unavailable;
  if (!catalog.products.contains(catalog.default_product)) return unavailable;

  SeenInLoad seen;
  for (auto& [id, product] : catalog.products) {
    if (!settle_product(catalog, id, product, seen)) return unavailable;
  }
  return catalog;
}

CatalogResult init_catalog() {
  return load_catalog(PRODUCTS_TOML);
}

const CatalogResult& CatalogOnce::get() {
  // Threads that race for the first load wait for it and then read the stored result
  // without a lock.
  std::call_once(once_, [this] { result_.emplace(load_catalog(text_())); });
  return *result_;
}

const CatalogResult& product_catalog() {
  static CatalogOnce catalog([] { return PRODUCTS_TOML; });
  return catalog.get();
}

}  // namespace product_catalog
