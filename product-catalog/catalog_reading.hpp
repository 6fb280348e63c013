#pragma once
// Reads the root table of a parsed catalog document: exactly schema, default_product,
// issuer and products, each once.

#include <expected>

#include "product-catalog/catalog.hpp"
#include "product-catalog/read_failure.hpp"
#include "utils/toml/toml.hpp"

namespace product_catalog {

// A Catalog as written: issuer and every audience still as their texts, derived fields
// unset. Nothing is validated beyond kinds and ranges.
std::expected<Catalog, ReadFailure> read_catalog(const utils::toml::Table& root);

}  // namespace product_catalog
