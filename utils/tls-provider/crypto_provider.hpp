#pragma once
// The process-wide TLS crypto profile: cipher suites, key-exchange groups and signature
// schemes in their order of preference, which every TLS context of the HTTP client applies.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace utils::tls_provider {

struct SignatureScheme {
  std::string name;  // the TLS SignatureScheme name, which OpenSSL takes as well
  std::uint16_t code = 0;
};

// Each list is in order of preference and holds only what the TLS library can offer; the
// profile's entries it cannot offer are kept in `unavailable`.
struct CryptoProvider {
  std::vector<std::string> tls13_suites;  // OpenSSL names, for SSL_CTX_set_ciphersuites
  std::vector<std::string> tls12_suites;  // OpenSSL names, for SSL_CTX_set_cipher_list
  std::vector<std::string> groups;        // for SSL_CTX_set1_groups_list
  std::vector<SignatureScheme> signature_schemes;
  std::vector<std::string> unavailable;  // IANA names

  // The colon-separated lists that OpenSSL and libcurl's options take
  // (CURLOPT_TLS13_CIPHERS, CURLOPT_SSL_CIPHER_LIST, CURLOPT_SSL_EC_CURVES, sigalgs).
  std::string tls13_suite_list() const;
  std::string tls12_suite_list() const;
  std::string group_list() const;
  std::string signature_scheme_list() const;

  // Whether the provider verifies the TLS signature scheme `code`.
  bool verifies(std::uint16_t code) const;

  // Sets suites, groups and signature schemes on `context`; false when OpenSSL refuses one.
  bool apply_to(SSL_CTX* context) const;
};

// The profile of this program, built once on first use and shared until exit.
std::shared_ptr<const CryptoProvider> default_crypto_provider();

// The process default, when one was installed.
std::shared_ptr<const CryptoProvider> installed_crypto_provider();

// Installs `provider` as the process default; when one is installed already, keeps it and
// fails with it.
std::expected<void, std::shared_ptr<const CryptoProvider>> install_crypto_provider(
    std::shared_ptr<const CryptoProvider> provider);

// Installs a copy of the default profile as the process default once; later calls return at
// once, and concurrent callers wait for the first. A provider installed earlier is kept.
void ensure_crypto_provider();

}  // namespace utils::tls_provider
