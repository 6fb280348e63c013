/*
 * Builds the OpenSSL client contexts that HTTP connections use and hands them out as shared
 * configs. One path takes its roots from a CA source, the other from the client settings, which
 * may also carry a client certificate and key. Both end in the same helper, which applies the
 * crypto provider, the protocol range and peer verification. PEM text is split into labelled DER
 * sections first, so roots and identities share one reader. Failures travel back as values, except
 * that a context which cannot be made on the CA source path aborts the process.
 */
#include "http-client/tls_client_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http-client/native_roots.hpp"
#include "utils/tls-provider/crypto_provider.hpp"

namespace http_client {

namespace {

// Takes the newest entry of OpenSSL's per-thread error queue and empties the queue, so a second
// call for the same failure yields only the fallback.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

IoError other(std::string text) {
  return IoError::with_inner(IoErrorKind::Other, share_error(MessageError(std::move(text))));
}

// The label is the text after BEGIN, such as "RSA PRIVATE KEY"; the DER is binary and may hold
// zero bytes, so its length must travel with it.
struct PemSection {
  std::string label;
  std::string der;
};

// Every section of PEM text in order, or the PEM reader's error.
std::expected<std::vector<PemSection>, std::string> pem_sections(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::vector<PemSection> sections;
  // The loop tells the end of the text from a fault by the newest queued error, so entries left by
  // earlier calls must go first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        // Running out of sections queues an error too; left there, it could be taken for the
        // failure of a later OpenSSL call. Text without any BEGIN line also ends here, with an
        // empty list.
        ERR_clear_error();
        return sections;  // no further section
      }
      // One malformed section fails the whole text, and the sections read before it are dropped.
      return std::unexpected(openssl_error_text("invalid PEM text"));
    }
    sections.push_back(
        {name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// A fresh client context on the process default provider: TLS 1.3 and 1.2, `roots`, peers
// verified.
std::expected<SharedTlsClientConfig, std::string> new_client_config(const RootStore& roots) {
  utils::tls_provider::ensure_crypto_provider();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return std::unexpected(openssl_error_text("cannot make a TLS context"));
  // From here the config owns the context, so the early returns below free it.
  auto config = std::make_shared<const TlsClientConfig>(context);
  auto provider = utils::tls_provider::installed_crypto_provider();
  if (!provider) provider = utils::tls_provider::default_crypto_provider();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 || !provider->apply_to(context)) {
    return std::unexpected(openssl_error_text("the TLS library refused the crypto profile"));
  }
  X509_STORE* store = roots.to_x509_store();
  if (store == nullptr) return std::unexpected(std::string("out of memory"));
  // The context takes over the store's reference, so the store is not freed here.
  SSL_CTX_set_cert_store(context, store);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return config;
}

}  // namespace

// Runs when the last shared owner lets go. OpenSSL counts references, so connections still open on
// the context keep it alive.
TlsClientConfig::~TlsClientConfig() {
  SSL_CTX_free(context_);
}

std::expected<SharedTlsClientConfig, CustomCaError> tls_client_config(
    const std::optional<CaSource>& source) {
  utils::tls_provider::ensure_crypto_provider();
  auto roots = root_store_from_env(source);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto config = new_client_config(*roots);
  if (!config) {
    // Only a TLS library out of memory refuses a plain client context.
    std::fprintf(stderr, "the TLS library cannot make a client context: %s\n",
                 config.error().c_str());
    std::abort();
  }
  return std::move(*config);
}

std::expected<SharedTlsClientConfig, CustomCaError> proxy_tls_config() {
  return tls_client_config(select_ca_source());
}

// An empty optional means the settings ask for nothing special. A root certificate replaces the
// environment's roots rather than adding to them; an identity alone keeps the environment's roots.
std::expected<std::optional<SharedTlsClientConfig>, IoError> build_explicit_tls_config(
    const HttpClientSettings& settings) {
  if (!settings.root_certificate && !settings.client_identity) return std::nullopt;

  RootStore roots;
  if (!settings.root_certificate) {
    auto loaded = root_store_from_env(select_ca_source());
    if (!loaded) {
      return std::unexpected(
          IoError::with_inner(IoErrorKind::Other, share_error(std::move(loaded.error()))));
    }
    roots = std::move(*loaded);
  } else {
    const auto& pem = settings.root_certificate->pem;
    auto sections = pem_sections(pem ? *pem : std::string());
    if (!sections) return std::unexpected(other(std::move(sections.error())));
    for (const PemSection& section : *sections) {
      // Other sections, such as a private key in the same PEM text, are passed over without an
      // error.
      if (section.label != "CERTIFICATE") continue;
      if (auto added = roots.add_der(section.der); !added) {
        return std::unexpected(
            IoError::with_inner(IoErrorKind::Other, share_error(std::move(added.error()))));
      }
    }
  }

  auto made = new_client_config(roots);
  if (!made) return std::unexpected(other(std::move(made.error())));
  SharedTlsClientConfig config = std::move(*made);

  if (settings.client_identity) {
    const auto& pem = settings.client_identity->pem;
    auto sections = pem_sections(pem ? *pem : std::string());
    if (!sections) return std::unexpected(other(std::move(sections.error())));
    std::vector<const PemSection*> chain;
    const PemSection* key = nullptr;
    for (const PemSection& section : *sections) {
      if (section.label == "CERTIFICATE") chain.push_back(&section);
      if (section.label == "RSA PRIVATE KEY" || section.label == "PRIVATE KEY" ||
          section.label == "EC PRIVATE KEY") {
        key = &section;  // the last one counts
      }
    }
    // Checked before the chain, so an identity with no PEM text at all reports the missing key.
    if (key == nullptr) {
      return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidData, "missing private key"));
    }
    if (chain.empty()) return std::unexpected(other("no client certificate in the identity"));
    // The context is still changed here, which is sound only because no one else holds the config
    // yet.
    SSL_CTX* context = config->native();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // d2i_X509 advances the pointer it is given, hence a local copy for each certificate.
      const auto* der = reinterpret_cast<const unsigned char*>(chain[i]->der.data());
      X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(chain[i]->der.size()));
      // Order in the PEM text matters: of three certificates, the first becomes the client's own
      // and the second and third its chain. Both calls take their own reference, so the free below
      // is right in either case.
      const int used = certificate == nullptr ? 0
                       : i == 0               ? SSL_CTX_use_certificate(context, certificate)
                                              : SSL_CTX_add1_chain_cert(context, certificate);
      X509_free(certificate);
      if (used != 1)
        return std::unexpected(other(openssl_error_text("invalid client certificate")));
    }
    const auto* der = reinterpret_cast<const unsigned char*>(key->der.data());
    // The two older labels name their key type. "PRIVATE KEY" is PKCS#8, which carries the type
    // inside, so OpenSSL detects it.
    const int type = key->label == "RSA PRIVATE KEY"  ? EVP_PKEY_RSA
                     : key->label == "EC PRIVATE KEY" ? EVP_PKEY_EC
                                                      : EVP_PKEY_NONE;
    EVP_PKEY* private_key =
        type == EVP_PKEY_NONE
            ? d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(key->der.size()))
            : d2i_PrivateKey(type, nullptr, &der, static_cast<long>(key->der.size()));
    // The check compares the key with the certificate loaded above, so the certificates must go in
    // first; a key for another certificate ends as "invalid client key" or OpenSSL's own text.
    const int used = private_key != nullptr && SSL_CTX_use_PrivateKey(context, private_key) == 1 &&
                             SSL_CTX_check_private_key(context) == 1
                         ? 1
                         : 0;
    EVP_PKEY_free(private_key);
    if (used != 1) return std::unexpected(other(openssl_error_text("invalid client key")));
  }
  return std::optional<SharedTlsClientConfig>(std::move(config));
}

}  // namespace http_client
