#include "product-catalog/catalog_reading.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "product-catalog/product_reading.hpp"
#include "product-catalog/value_reading.hpp"

namespace product_catalog {

namespace {

using utils::toml::Value;

std::unexpected<ReadFailure> fail(ReadFailureKind kind, std::string detail) {
  return std::unexpected(ReadFailure{kind, std::move(detail)});
}

enum class RootKey { Schema, DefaultProduct, Issuer, Products };

constexpr std::array<std::string_view, 4> root_keys = {"schema", "default_product", "issuer",
                                                       "products"};

std::expected<RootKey, ReadFailure> catalog_field(std::string_view key) {
  for (std::size_t i = 0; i < root_keys.size(); ++i) {
    if (key == root_keys[i]) return static_cast<RootKey>(i);
  }
  return fail(ReadFailureKind::UnexpectedKey,
              "\"" + std::string(key) + "\", expected schema, default_product, issuer, products");
}

std::expected<std::string, ReadFailure> read_text(const Value& value) {
  const auto* text = value.as_string();
  if (!text) {
    return fail(ReadFailureKind::WrongKind, describe_value(value) + ", expected a string");
  }
  return *text;
}

std::expected<std::map<std::string, Product>, ReadFailure> read_products(const Value& value) {
  const auto* table = value.as_table();
  if (!table) {
    return fail(ReadFailureKind::WrongKind,
                describe_value(value) + ", expected a table of products");
  }
  std::map<std::string, Product> products;
  for (const auto& [id, entry] : *table) {
    auto product = read_product(entry);
    if (!product) return std::unexpected(std::move(product.error()));
    products.emplace(id, std::move(*product));
  }
  return products;
}

}  // namespace

std::expected<Catalog, ReadFailure> read_catalog(const utils::toml::Table& root) {
  std::optional<std::uint16_t> schema;
  std::optional<std::string> default_product;
  std::optional<std::string> issuer;
  std::optional<std::map<std::string, Product>> products;
  std::array<bool, root_keys.size()> met{};

  for (const auto& [key, value] : root) {
    auto field = catalog_field(key);
    if (!field) return std::unexpected(std::move(field.error()));
    if (met[static_cast<std::size_t>(*field)]) return fail(ReadFailureKind::RepeatedKey, key);
    met[static_cast<std::size_t>(*field)] = true;
    switch (*field) {
      case RootKey::Schema: {
        auto number = read_unsigned(value, UINT16_MAX);
        if (!number) return std::unexpected(std::move(number.error()));
        schema = static_cast<std::uint16_t>(*number);
        break;
      }
      case RootKey::DefaultProduct: {
        auto text = read_text(value);
        if (!text) return std::unexpected(std::move(text.error()));
        default_product = std::move(*text);
        break;
      }
      case RootKey::Issuer: {
        auto text = read_text(value);
        if (!text) return std::unexpected(std::move(text.error()));
        issuer = std::move(*text);
        break;
      }
      case RootKey::Products: {
        auto read = read_products(value);
        if (!read) return std::unexpected(std::move(read.error()));
        products = std::move(*read);
        break;
      }
    }
  }

  if (!schema) return fail(ReadFailureKind::MissingKey, "schema");
  if (!default_product) return fail(ReadFailureKind::MissingKey, "default_product");
  if (!issuer) return fail(ReadFailureKind::MissingKey, "issuer");
  if (!products) return fail(ReadFailureKind::MissingKey, "products");

  Catalog catalog;
  catalog.schema = *schema;
  catalog.default_product = std::move(*default_product);
  catalog.issuer = std::move(*issuer);
  catalog.products = std::move(*products);
  return catalog;
}

}  // namespace product_catalog
