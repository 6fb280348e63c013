#pragma once
// The profile projection: one compact JSON array of the issuer origin, the schema and a
// product's signed settings, written member by member in a fixed order, and its digest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "product-catalog/catalog.hpp"

namespace product_catalog {

// Nothing only when a text is not UTF-8, which a text read from TOML never is.
std::optional<std::string> profile_projection(std::string_view issuer, std::uint16_t schema,
                                              const Product& product);

// SHA-256 of the projection, 64 lowercase hexadecimal characters.
std::optional<std::string> profile_digest(std::string_view issuer, std::uint16_t schema,
                                          const Product& product);

}  // namespace product_catalog
