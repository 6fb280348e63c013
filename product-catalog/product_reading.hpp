#pragma once
// Reads one entry of `products` into a Product: a table keyed by the 38 setting names, or
// an array of the 38 values in their declared order.

#include <expected>

#include "product-catalog/catalog.hpp"
#include "product-catalog/read_failure.hpp"
#include "utils/toml/toml.hpp"

namespace product_catalog {

// The derived fields stay unset (id, audience_host and profile_digest empty, kind Other);
// audience holds the text as written.
std::expected<Product, ReadFailure> read_product(const utils::toml::Value& value);

}  // namespace product_catalog
