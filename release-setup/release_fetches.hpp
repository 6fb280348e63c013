#pragma once
// The release side's network reads besides the package itself: the client for a release URL,
// the release manifest as a JSON value, and the three legal texts the user is asked to accept.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http-client/client.hpp"
#include "http-client/request_builder.hpp"
#include "release-setup/manifest_records.hpp"
#include "release-setup/setup_codes.hpp"
#include "release-setup/setup_outcome.hpp"

namespace release_setup {

// The largest manifest body: 256 KiB.
inline constexpr std::uint64_t largest_manifest = 262144;

// A route-aware client with the default settings for a URL that begins "https://"; any other
// URL is refused with "manifest_unavailable" before anything is built.
std::expected<http_client::HttpClient, SetupError> release_client(std::string_view url);

// A GET of `url` on a clone of the client; a URL that does not parse fails at the send.
http_client::HttpRequestBuilder get_request(const http_client::HttpClient& client,
                                            std::string_view url);

// One GET of the manifest: 200 and a body of at most 256 KiB that is one JSON value. The
// caller bounds it with its own deadline.
boost::asio::awaitable<std::expected<nlohmann::json, SetupError>> fetch_manifest(
    const http_client::HttpClient& client, std::string_view url);

// License, terms and notices, in this order.
struct LegalTexts {
  std::string license;
  std::string terms;
  std::string notices;
};

// The license and terms in Korean or English and the notices, fetched at once; the first
// failure ends all three. Each body must have the document's size, SHA-256 and be UTF-8.
boost::asio::awaitable<std::expected<LegalTexts, SetupFailure>> fetch_legal_documents(
    const http_client::HttpClient& client, const Legal& legal, bool korean);

}  // namespace release_setup
