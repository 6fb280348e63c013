#include "utils/tls-provider/crypto_provider.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace utils::tls_provider;

// What a client's ClientHello offers, captured by a server's hello callback.
struct Offer {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> signature_schemes;
};

std::vector<std::uint16_t> pairs(const unsigned char* data, std::size_t length) {
  std::vector<std::uint16_t> codes;
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    codes.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
  }
  return codes;
}

// An extension whose body is a two-byte length and a list of two-byte codes.
std::vector<std::uint16_t> extension_list(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1 || length < 2) return {};
  return pairs(data + 2, length - 2);
}

int capture_hello(SSL* ssl, int*, void* arg) {
  auto* offer = static_cast<Offer*>(arg);
  const unsigned char* suites = nullptr;
  const std::size_t length = SSL_client_hello_get0_ciphers(ssl, &suites);
  offer->suites = pairs(suites, length);
  offer->groups = extension_list(ssl, 0x000a);
  offer->signature_schemes = extension_list(ssl, 0x000d);
  return SSL_CLIENT_HELLO_ERROR;  // the hello is all we want
}

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

Offer client_hello_of(const CryptoProvider& provider) {
  ContextPtr client_context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  EXPECT_TRUE(provider.apply_to(client_context.get()));
  ContextPtr server_context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  Offer offer;
  SSL_CTX_set_client_hello_cb(server_context.get(), capture_hello, &offer);

  SslPtr client(SSL_new(client_context.get()), &SSL_free);
  SslPtr server(SSL_new(server_context.get()), &SSL_free);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_do_handshake(client.get());  // writes the ClientHello, then waits for an answer
  SSL_do_handshake(server.get());  // reads it and stops in the callback
  return offer;
}

TEST(CryptoProvider, AClientContextOffersTheProfileInOrder) {
  const Offer offer = client_hello_of(*default_crypto_provider());
  std::vector<std::uint16_t> suites;
  for (const std::uint16_t suite : offer.suites) {
    if (suite != 0x00ff) suites.push_back(suite);  // the renegotiation signal is no suite
  }
  EXPECT_EQ(suites, (std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                                                0xc030, 0xc02f, 0xcca8}));
  // X25519MLKEM768 (0x11ec) would follow; OpenSSL 3.0 does not offer it.
  EXPECT_EQ(offer.groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
  EXPECT_EQ(offer.signature_schemes,
            (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805, 0x0804,
                                        0x0601, 0x0501, 0x0401}));
}

TEST(CryptoProvider, RecordsTheEntriesThisOpenSslCannotOffer) {
  const auto provider = default_crypto_provider();
  EXPECT_EQ(provider->unavailable,
            (std::vector<std::string>{"X25519MLKEM768", "mldsa44", "mldsa65", "mldsa87"}));
  EXPECT_TRUE(provider->verifies(0x0603));
  EXPECT_FALSE(provider->verifies(0x0904));
  EXPECT_EQ(provider->group_list(), "X25519:P-256:P-384");
}

TEST(CryptoProvider, ConcurrentCallersInstallOneCopyOfTheDefault) {
  if (installed_crypto_provider() == nullptr) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back(ensure_crypto_provider);
    for (auto& caller : callers) caller.join();
  }
  const auto first = installed_crypto_provider();
  ensure_crypto_provider();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(installed_crypto_provider(), first);
  EXPECT_NE(first, default_crypto_provider()) << "a copy is installed, not the shared value";
  EXPECT_EQ(first->tls13_suites, default_crypto_provider()->tls13_suites);
  EXPECT_FALSE(install_crypto_provider(std::make_shared<const CryptoProvider>()));
}

// Runs in a fresh process, since the installed provider lives until exit.
TEST(CryptoProviderDeathTest, AProviderInstalledFirstIsNeitherReplacedNorChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Empty: it verifies no signature scheme at all, so a check would stop the process.
        const auto other = std::make_shared<const CryptoProvider>();
        if (!install_crypto_provider(other)) std::exit(2);
        ensure_crypto_provider();
        std::exit(installed_crypto_provider() == other ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
