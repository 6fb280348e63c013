#include "test-support/code_signing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test-support/files.hpp"
#include "test-support/run_program.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

const char* file_stem(TestSigner signer) {
  switch (signer) {
    case TestSigner::varnu:
      return "varnu";
    case TestSigner::varnu_lowercase:
      return "varnu-lowercase";
    case TestSigner::varnu_trailing_blank:
      return "varnu-blank";
    case TestSigner::organisational_unit:
      return "varnu-org";
    case TestSigner::no_code_signing:
      return "no-code-signing";
    case TestSigner::expired:
      return "expired";
    case TestSigner::revoked:
      return "revoked";
    case TestSigner::under_revoked_ca:
      return "under-revoked";
    case TestSigner::under_ca_without_crl:
      return "under-nocrl";
    case TestSigner::untrusted_root:
      return "untrusted";
    case TestSigner::under_server_only_ca:
      return "under-server";
  }
  throw std::logic_error("unknown test signer");
}

struct AuthorityFiles {
  const char* chain;  // the authority first
  const char* key;
};

AuthorityFiles files_of(TestAuthority authority) {
  switch (authority) {
    case TestAuthority::tsa:
      return {"tsa-chain.pem", "tsa.key"};
    case TestAuthority::under_server_only_ca:
      return {"tsa-under-server-chain.pem", "tsa-under-server.key"};
    case TestAuthority::code_signing_leaf:
      return {"varnu-chain.pem", "leaf.key"};
    case TestAuthority::leaf_without_usage:
      return {"no-usage-chain.pem", "leaf.key"};
  }
  throw std::logic_error("unknown test authority");
}

platform::EnvironmentBlock tool_environment() {
  platform::EnvironmentBlock block = sanitizer_environment();
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (auto value = platform::get_environment_variable(name)) block.emplace_back(name, *value);
  }
  return block;
}

void run_tool(const fs::path& program, const std::vector<std::string>& arguments) {
  const ProgramRun run = run_program(program, arguments, tool_environment());
  if (run.timed_out || run.exit_code != 0) {
    std::string line = program.string();
    for (const auto& argument : arguments) line += " " + argument;
    throw std::runtime_error("failed (" + std::to_string(run.exit_code) + "): " + line);
  }
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("legacy timestamp: ") + what);
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  check(at + 4 <= bytes.size(), "file too short");
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

template <class T, auto Free>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

}  // namespace

CodeSigningPki::CodeSigningPki(fs::path directory) : directory_(std::move(directory)) {
  run_tool("/bin/bash", {KIV_TEST_PKI_SCRIPT, directory_.string()});
}

void CodeSigningPki::sign(const fs::path& input, const fs::path& output,
                          const SignOptions& options) const {
  const std::string stem = file_stem(options.signer);
  std::vector<std::string> arguments{
      "sign",
      "-certs",
      (directory_ / (stem + "-chain.pem")).string(),
      "-key",
      (directory_ / "leaf.key").string(),
      "-h",
      options.digest,
  };
  if (options.timestamp == TestTimestamp::rfc3161) {
    const AuthorityFiles authority = files_of(options.authority);
    arguments.insert(arguments.end(), {"-TSA-certs", (directory_ / authority.chain).string(),
                                       "-TSA-key", (directory_ / authority.key).string()});
    if (options.timestamp_time) {
      arguments.insert(arguments.end(), {"-TSA-time", std::to_string(*options.timestamp_time)});
    }
  }
  // osslsigncode refuses to write over its input.
  const fs::path target = input == output ? fs::path(output.string() + ".signing") : output;
  fs::remove(target);
  arguments.insert(arguments.end(), {"-in", input.string(), "-out", target.string()});
  run_tool(KIV_OSSLSIGNCODE, arguments);
  if (target != output) fs::rename(target, output);
  if (options.timestamp == TestTimestamp::legacy) {
    add_legacy_timestamp(output, options.timestamp_time.value_or(std::time(nullptr)),
                         options.authority);
  }
}

// Adds a PKCS#9 countersignature over the signer's signature value, with the authority's
// certificates but the root, and writes the signature back into the file's certificate table (the
// image hash does not cover the table).
void CodeSigningPki::add_legacy_timestamp(const fs::path& file, std::int64_t time,
                                          TestAuthority authority) const {
  std::string image = read_file(file);
  const std::size_t pe = le32(image, 0x3c);
  const bool plus = image.at(pe + 24) == 0x0b && image.at(pe + 25) == 0x02;
  const std::size_t entry = pe + 24 + (plus ? 112 : 96) + 4 * 8;
  const std::size_t table = le32(image, entry);
  const std::size_t length = le32(image, table);
  check(table != 0 && table + length <= image.size(), "no certificate table");

  const auto* p = reinterpret_cast<const unsigned char*>(image.data() + table + 8);
  Owned<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length - 8)));
  check(p7 != nullptr, "signature does not parse");
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  check(signer != nullptr, "no signer");

  const AuthorityFiles files = files_of(authority);
  const std::string cert_pem = read_file(directory_ / files.chain);
  const std::string key_pem = read_file(directory_ / files.key);
  Owned<BIO, BIO_free> cert_bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::vector<Owned<X509, X509_free>> chain;
  while (X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    chain.emplace_back(cert);
  }
  Owned<BIO, BIO_free> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Owned<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(!chain.empty() && key, "authority certificate or key");
  X509* tsa = chain.front().get();

  Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> counter(PKCS7_SIGNER_INFO_new());
  check(counter && PKCS7_SIGNER_INFO_set(counter.get(), tsa, key.get(), EVP_sha256()) == 1,
        "countersigner");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  check(
      EVP_Digest(ASN1_STRING_get0_data(signer->enc_digest), ASN1_STRING_length(signer->enc_digest),
                 digest, &digest_size, EVP_sha256(), nullptr) == 1,
      "digest");
  check(PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_contentType, V_ASN1_OBJECT,
                                   OBJ_nid2obj(NID_pkcs7_data)) == 1 &&
            PKCS7_add0_attrib_signing_time(
                counter.get(), ASN1_TIME_set(nullptr, static_cast<time_t>(time))) == 1 &&
            PKCS7_add1_attrib_digest(counter.get(), digest, static_cast<int>(digest_size)) == 1 &&
            PKCS7_SIGNER_INFO_sign(counter.get()) == 1,
        "countersignature");

  unsigned char* counter_der = nullptr;
  const int counter_size = i2d_PKCS7_SIGNER_INFO(counter.get(), &counter_der);
  check(counter_size > 0, "countersignature encoding");
  ASN1_STRING* value = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_STRING_set0(value, counter_der, counter_size);
  check(PKCS7_add_attribute(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, value) == 1,
        "attribute");
  for (const auto& cert : chain) {
    const bool root =
        X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
    // The signer's own chain may already hold the authority's intermediate or leaf.
    if (!root && X509_find_by_issuer_and_serial(p7->d.sign->cert, X509_get_issuer_name(cert.get()),
                                                X509_get_serialNumber(cert.get())) == nullptr) {
      check(PKCS7_add_certificate(p7.get(), cert.get()) == 1, "authority certificate");
    }
  }

  unsigned char* der = nullptr;
  const int der_size = i2d_PKCS7(p7.get(), &der);
  check(der_size > 0, "signature encoding");
  std::string entry_bytes(8, '\0');
  const auto entry_length = static_cast<std::uint32_t>(8 + der_size);
  std::memcpy(entry_bytes.data(), &entry_length, 4);
  entry_bytes[4] = 0x00;
  entry_bytes[5] = 0x02;  // WIN_CERT_REVISION_2_0
  entry_bytes[6] = 0x02;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  entry_bytes.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_free(der);
  entry_bytes.resize((entry_bytes.size() + 7) & ~std::size_t{7}, '\0');

  image.resize(table);
  image += entry_bytes;
  const auto table_size = static_cast<std::uint32_t>(entry_bytes.size());
  std::memcpy(image.data() + entry + 4, &table_size, 4);
  write_file(file, image);
}

fs::path build_windows_program(const fs::path& directory, std::string_view name,
                               std::string_view c_source) {
  const fs::path source = directory / (std::string(name) + ".c");
  const fs::path program = directory / name;
  write_file(source, c_source);
  run_tool(KIV_MINGW_GCC, {"-O2", "-s", "-o", program.string(), source.string()});
  // The driver adds ".exe" to a name without it.
  if (!fs::exists(program) && fs::exists(program.string() + ".exe")) {
    fs::rename(program.string() + ".exe", program);
  }
  return program;
}

}  // namespace test_support
