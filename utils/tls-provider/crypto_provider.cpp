#include "utils/tls-provider/crypto_provider.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace utils::tls_provider {

namespace {

struct Entry {
  std::string_view iana;
  std::string_view openssl;
};

constexpr Entry tls13_profile[] = {
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
};

constexpr Entry tls12_profile[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
};

constexpr Entry group_profile[] = {
    {"x25519", "X25519"},
    {"secp256r1", "P-256"},
    {"secp384r1", "P-384"},
    {"X25519MLKEM768", "X25519MLKEM768"},
};

struct SchemeEntry {
  std::string_view name;
  std::uint16_t code;
};

constexpr SchemeEntry signature_profile[] = {
    {"ecdsa_secp384r1_sha384", 0x0503},
    {"ecdsa_secp256r1_sha256", 0x0403},
    {"ecdsa_secp521r1_sha512", 0x0603},
    {"ed25519", 0x0807},
    {"rsa_pss_rsae_sha512", 0x0806},
    {"rsa_pss_rsae_sha384", 0x0805},
    {"rsa_pss_rsae_sha256", 0x0804},
    {"rsa_pkcs1_sha512", 0x0601},
    {"rsa_pkcs1_sha384", 0x0501},
    {"rsa_pkcs1_sha256", 0x0401},
    {"mldsa44", 0x0904},
    {"mldsa65", 0x0905},
    {"mldsa87", 0x0906},
};

constexpr std::uint16_t ecdsa_nistp521_sha512 = 0x0603;

std::string join(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ':';
    list += name;
  }
  return list;
}

[[noreturn]] void fatal(std::string_view text) {
  std::cerr << text << '\n';
  std::abort();
}

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Functions rather than OpenSSL's macros, so they can be passed along.
int set_groups(SSL_CTX* context, const char* list) {
  return static_cast<int>(SSL_CTX_set1_groups_list(context, list));
}
int set_signature_schemes(SSL_CTX* context, const char* list) {
  return static_cast<int>(SSL_CTX_set1_sigalgs_list(context, list));
}

// Which of the profile's entries this OpenSSL offers, asked one entry at a time.
CryptoProvider build_default_provider() {
  CryptoProvider provider;
  const ContextPtr probe(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  if (!probe) fatal("OpenSSL could not create a TLS context for the crypto provider");
  SSL_CTX* context = probe.get();
  auto offers = [&](auto setter, std::string_view name) {
    const bool ok = setter(context, std::string(name).c_str()) == 1;
    ERR_clear_error();
    return ok;
  };
  auto sort_in = [&](const auto& profile, auto setter, std::vector<std::string>& into) {
    for (const Entry& entry : profile) {
      if (offers(setter, entry.openssl)) {
        into.emplace_back(entry.openssl);
      } else {
        provider.unavailable.emplace_back(entry.iana);
      }
    }
  };
  sort_in(tls13_profile, SSL_CTX_set_ciphersuites, provider.tls13_suites);
  sort_in(tls12_profile, SSL_CTX_set_cipher_list, provider.tls12_suites);
  sort_in(group_profile, set_groups, provider.groups);
  for (const SchemeEntry& entry : signature_profile) {
    if (offers(set_signature_schemes, entry.name)) {
      provider.signature_schemes.push_back({std::string(entry.name), entry.code});
    } else {
      provider.unavailable.emplace_back(entry.name);
    }
  }
  return provider;
}

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const CryptoProvider> provider;
};

Installed& installed() {
  static Installed slot;
  return slot;
}

}  // namespace

std::string CryptoProvider::tls13_suite_list() const {
  return join(tls13_suites);
}
std::string CryptoProvider::tls12_suite_list() const {
  return join(tls12_suites);
}
std::string CryptoProvider::group_list() const {
  return join(groups);
}

std::string CryptoProvider::signature_scheme_list() const {
  std::string list;
  for (const SignatureScheme& scheme : signature_schemes) {
    if (!list.empty()) list += ':';
    list += scheme.name;
  }
  return list;
}

bool CryptoProvider::verifies(std::uint16_t code) const {
  return std::ranges::any_of(signature_schemes,
                             [code](const SignatureScheme& scheme) { return scheme.code == code; });
}

bool CryptoProvider::apply_to(SSL_CTX* context) const {
  const bool ok = SSL_CTX_set_ciphersuites(context, tls13_suite_list().c_str()) == 1 &&
                  SSL_CTX_set_cipher_list(context, tls12_suite_list().c_str()) == 1 &&
                  set_groups(context, group_list().c_str()) == 1 &&
                  set_signature_schemes(context, signature_scheme_list().c_str()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

std::shared_ptr<const CryptoProvider> default_crypto_provider() {
  static const std::shared_ptr<const CryptoProvider> provider =
      std::make_shared<const CryptoProvider>(build_default_provider());
  return provider;
}

std::shared_ptr<const CryptoProvider> installed_crypto_provider() {
  Installed& slot = installed();
  const std::lock_guard lock(slot.mutex);
  return slot.provider;
}

std::expected<void, std::shared_ptr<const CryptoProvider>> install_crypto_provider(
    std::shared_ptr<const CryptoProvider> provider) {
  Installed& slot = installed();
  const std::lock_guard lock(slot.mutex);
  if (slot.provider) return std::unexpected(slot.provider);
  slot.provider = std::move(provider);
  return {};
}

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto copy = std::make_shared<const CryptoProvider>(*default_crypto_provider());
    if (!install_crypto_provider(std::move(copy))) return;
    const auto current = installed_crypto_provider();
    if (!current) fatal("the OpenSSL crypto provider should be installed as the process default");
    if (!current->verifies(ecdsa_nistp521_sha512)) {
      fatal("the installed OpenSSL crypto provider must support ECDSA_NISTP521_SHA512");
    }
  });
}

}  // namespace utils::tls_provider
