#pragma once
// TLS-library client configurations for connections the program makes outside the transport
// (TLS to an https proxy that the Windows-authentication tunnel reaches).

#include <expected>
#include <memory>
#include <optional>

#include <openssl/types.h>

#include "http-client/client_builder.hpp"
#include "http-client/custom_ca.hpp"
#include "http-client/custom_ca_error.hpp"
#include "http-client/error_chain.hpp"

namespace http_client {

// TLS 1.3 and 1.2 on the process-wide crypto provider, peers verified against its roots, with
// an optional client certificate; shared and never changed once built.
class TlsClientConfig {
 public:
  explicit TlsClientConfig(SSL_CTX* context) : context_(context) {}
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // For SSL_new; the host name to verify is set per connection (SSL_set1_host).
  SSL_CTX* native() const { return context_; }

 private:
  SSL_CTX* context_;
};

using SharedTlsClientConfig = std::shared_ptr<const TlsClientConfig>;

// The system roots plus the bundle of `source` when there is one.
std::expected<SharedTlsClientConfig, CustomCaError> tls_client_config(
    const std::optional<CaSource>& source);

// tls_client_config of the environment's bundle.
std::expected<SharedTlsClientConfig, CustomCaError> proxy_tls_config();

// Nothing when the settings carry neither a root certificate nor a client identity; else a
// configuration with only that root (or the environment's roots) and that identity.
std::expected<std::optional<SharedTlsClientConfig>, IoError> build_explicit_tls_config(
    const HttpClientSettings& settings);

}  // namespace http_client
