#include "product-catalog/catalog_url.hpp"

#include <array>

#include "utils/url/url.hpp"

namespace product_catalog {

namespace {

// The Unicode White_Space characters, as UTF-8. The text came from TOML, so it is valid
// UTF-8 and a byte search finds exactly these characters.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The URL parser quietly drops tabs and line breaks and turns "\" into "/", so what
// follows the scheme is tested on the text itself first.
bool rest_is_bare_authority(std::string_view rest) {
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("#/?@\\") != std::string_view::npos) return false;
  for (const auto space : white_space) {
    if (rest.find(space) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<CatalogUrl, CatalogError> parse_catalog_url(std::string_view text) {
  const auto unavailable = std::unexpected(CatalogError::ProductProfileUnavailable);
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return unavailable;
  if (!rest_is_bare_authority(text.substr(separator + 3))) return unavailable;

  const auto url = utils::url::parse(text);
  if (!url) return unavailable;
  if (url->scheme() != "https" || url->port_or_default() != 443 || url->path() != "/" ||
      !url->username().empty() || !url->password().empty() || url->query() || url->fragment() ||
      !url->host()) {
    return unavailable;
  }
  const std::string& host = url->host()->serialized;
  return CatalogUrl{"https://" + host, host};
}

}  // namespace product_catalog
