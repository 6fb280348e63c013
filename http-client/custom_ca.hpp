#pragma once
// The CA bundle a user may name in the environment, and transport clients that trust it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http-client/custom_ca_error.hpp"
#include "http-client/transport.hpp"

namespace http_client {

struct CaSource {
  std::string_view source_env;  // "KIV_CODE_CA_CERTIFICATE" or "SSL_CERT_FILE"
  std::filesystem::path path;
};

// The variable's value, or nothing when it is unset, empty or not valid Unicode.
std::optional<std::string> non_empty_env_var(std::string_view name);

// KIV_CODE_CA_CERTIFICATE, else SSL_CERT_FILE, else nothing.
std::optional<CaSource> select_ca_source();

// The bundle's certificates (DER, in file order, at least one).
std::expected<std::vector<std::string>, CustomCaError> load_custom_ca_bundle(
    const CaSource& source);

// The certificates of PEM text under the bundle rules, or the detail of why it is refused.
std::expected<std::vector<std::string>, std::string> read_ca_bundle_text(std::string_view text,
                                                                         bool* normalized = nullptr,
                                                                         bool* had_crl = nullptr);

// Builds the transport with the environment's bundle added to its roots, or with the
// system roots alone when no bundle is selected.
std::expected<std::shared_ptr<TransportClient>, CustomCaError> build_client_with_ca_policy(
    TransportBuilder builder);

}  // namespace http_client
