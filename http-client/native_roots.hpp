#pragma once
// Root stores of the TLS library: the operating system's roots, plus the environment's CA
// bundle, for TLS connections the program makes outside the transport.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "http-client/custom_ca.hpp"
#include "http-client/custom_ca_error.hpp"
#include "http-client/transport_error.hpp"
#include "platform/root_store.hpp"

namespace http_client {

// An ordered list of trust anchors.
class RootStore {
 public:
  // Adds a DER certificate as a trust anchor; the TLS library may refuse it.
  std::expected<void, TlsError> add_der(std::string_view der);
  // Adds a certificate the TLS library has parsed already.
  void add_parsed(std::shared_ptr<X509> certificate) { anchors_.push_back(std::move(certificate)); }

  std::size_t size() const { return anchors_.size(); }
  bool empty() const { return anchors_.empty(); }
  const std::vector<std::shared_ptr<X509>>& anchors() const { return anchors_; }

  // A fresh OpenSSL store holding the anchors, for an SSL_CTX to own; null when out of memory.
  X509_STORE* to_x509_store() const;

 private:
  std::vector<std::shared_ptr<X509>> anchors_;
};

// The operating system's roots that the TLS library accepts; never fails, may be empty.
RootStore load_native_roots();

// The system roots, plus the bundle of `source` when there is one. Loads that run at the same
// moment share one read of the system roots; a finished load is never reused, and with
// SSL_CERT_FILE or SSL_CERT_DIR set every call reads the roots itself.
std::expected<RootStore, CustomCaError> root_store_from_env(const std::optional<CaSource>& source);

namespace detail {
// Replaces the system root loader (tests count and pace its calls); gives the previous one.
using SystemRootLoader = platform::SystemRootCertificates (*)();
SystemRootLoader exchange_system_root_loader(SystemRootLoader loader);
}  // namespace detail

}  // namespace http_client
