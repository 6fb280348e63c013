#pragma once
// The issuer and every audience must be the bare origin of an https server on port 443.

#include <expected>
#include <string>
#include <string_view>

#include "product-catalog/catalog.hpp"

namespace product_catalog {

struct CatalogUrl {
  std::string origin;  // "https://" followed by host, without a port
  std::string host;    // as the URL serialises it: lower case, ASCII
};

// At most one "/" may follow the host; no port but 443, no user, path, query or fragment.
std::expected<CatalogUrl, CatalogError> parse_catalog_url(std::string_view text);

}  // namespace product_catalog
