#pragma once
// The process-wide TLS crypto profile: cipher suites, key-exchange groups and signature
// schemes in their order of preference, which every TLS context of the HTTP client applies.

namespace utils::tls_provider {

// Installs the profile as the process default once; later calls return at once.
void ensure_crypto_provider();

}  // namespace utils::tls_provider
