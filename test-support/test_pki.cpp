#include "test-support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

void set_name(X509_NAME* name, const std::string& common_name) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
}

void set_serial(X509* cert) {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(bytes, sizeof bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
}

void set_validity(X509* cert, std::chrono::system_clock::time_point from,
                  std::chrono::system_clock::time_point to) {
  ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(to));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

bool is_ipv4(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  X509* cert = X509_new();
  keys_->cert = cert;
  X509_set_version(cert, 2);
  set_serial(cert);
  const auto now = std::chrono::system_clock::now();
  set_validity(cert, now - std::chrono::hours(24), now + std::chrono::hours(24 * 30));
  set_name(X509_get_subject_name(cert), common_name);
  set_name(X509_get_issuer_name(cert), common_name);
  X509_set_pubkey(cert, keys_->key);
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "CA signature");
  certificate_pem_ = to_pem(cert);
}

TestCa::~TestCa() = default;

std::string TestCa::certificate_der() const {
  unsigned char* out = nullptr;
  const int length = i2d_X509(keys_->cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& names,
                                std::chrono::system_clock::time_point not_before,
                                std::chrono::system_clock::time_point not_after) const {
  EVP_PKEY* key = new_key();
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  set_serial(cert);
  set_validity(cert, not_before, not_after);
  set_name(X509_get_subject_name(cert), names.empty() ? "server" : names.front());
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  X509_set_pubkey(cert, key);
  std::string alt;
  for (const std::string& name : names) {
    if (!alt.empty()) alt += ",";
    alt += (is_ipv4(name) ? "IP:" : "DNS:") + name;
  }
  if (!alt.empty()) add_extension(cert, keys_->cert, NID_subject_alt_name, alt);
  add_extension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, keys_->cert, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "server signature");
  IssuedCertificate issued{to_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

std::vector<std::string> origin_names() {
  return {KIV_DOWNLOAD_HOST, "localhost", "127.0.0.1"};
}

}  // namespace test_support
