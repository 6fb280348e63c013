#include "test-support/code_signing.hpp"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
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
  const bool token_made_here = options.authority == TestAuthority::code_signing_leaf ||
                               options.authority == TestAuthority::leaf_without_usage;
  if (options.timestamp == TestTimestamp::rfc3161 && !token_made_here) {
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
  const std::int64_t time = options.timestamp_time.value_or(std::time(nullptr));
  if (options.timestamp == TestTimestamp::legacy) {
    add_legacy_timestamp(output, time, options.authority);
  } else if (options.timestamp == TestTimestamp::rfc3161 && token_made_here) {
    add_rfc3161_timestamp(output, time, options.authority);
  }
}

namespace {

// A signed file and its signature, taken out of the certificate table to be changed.
struct SignedImage {
  std::string image;
  std::size_t entry = 0;  // the certificate-table directory entry
  std::size_t table = 0;
  Owned<PKCS7, PKCS7_free> p7;
};

SignedImage read_signed_image(const fs::path& file) {
  SignedImage s;
  s.image = read_file(file);
  const std::size_t pe = le32(s.image, 0x3c);
  const bool plus = s.image.at(pe + 24) == 0x0b && s.image.at(pe + 25) == 0x02;
  s.entry = pe + 24 + (plus ? 112 : 96) + 4 * 8;
  s.table = le32(s.image, s.entry);
  const std::size_t length = le32(s.image, s.table);
  check(s.table != 0 && s.table + length <= s.image.size(), "no certificate table");
  const auto* p = reinterpret_cast<const unsigned char*>(s.image.data() + s.table + 8);
  s.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(length - 8)));
  check(s.p7 != nullptr, "signature does not parse");
  return s;
}

// Writes the signature back as the table's one entry (the image hash does not cover it).
void write_signed_image(const fs::path& file, SignedImage& s) {
  unsigned char* der = nullptr;
  const int der_size = i2d_PKCS7(s.p7.get(), &der);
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

  s.image.resize(s.table);
  s.image += entry_bytes;
  const auto table_size = static_cast<std::uint32_t>(entry_bytes.size());
  std::memcpy(s.image.data() + s.entry + 4, &table_size, 4);
  write_file(file, s.image);
}

struct Authority {
  std::vector<Owned<X509, X509_free>> chain;  // the authority first
  Owned<EVP_PKEY, EVP_PKEY_free> key;
};

Authority load_authority(const fs::path& directory, TestAuthority authority) {
  const AuthorityFiles files = files_of(authority);
  const std::string cert_pem = read_file(directory / files.chain);
  const std::string key_pem = read_file(directory / files.key);
  Owned<BIO, BIO_free> cert_bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Authority a;
  while (X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    a.chain.emplace_back(cert);
  }
  Owned<BIO, BIO_free> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  a.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(!a.chain.empty() && a.key, "authority certificate or key");
  return a;
}

bool is_root(X509* cert) {
  return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

std::vector<unsigned char> sha256_of_signature(PKCS7_SIGNER_INFO* signer) {
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  check(EVP_Digest(ASN1_STRING_get0_data(signer->enc_digest),
                   static_cast<std::size_t>(ASN1_STRING_length(signer->enc_digest)), digest.data(),
                   &size, EVP_sha256(), nullptr) == 1,
        "digest");
  digest.resize(size);
  return digest;
}

}  // namespace

// Adds a PKCS#9 countersignature over the signer's signature value, with the authority's
// certificates but the root.
void CodeSigningPki::add_legacy_timestamp(const fs::path& file, std::int64_t time,
                                          TestAuthority authority) const {
  SignedImage s = read_signed_image(file);
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(s.p7.get()), 0);
  check(signer != nullptr, "no signer");
  const Authority a = load_authority(directory_, authority);
  X509* tsa = a.chain.front().get();

  Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> counter(PKCS7_SIGNER_INFO_new());
  check(counter && PKCS7_SIGNER_INFO_set(counter.get(), tsa, a.key.get(), EVP_sha256()) == 1,
        "countersigner");
  const std::vector<unsigned char> digest = sha256_of_signature(signer);
  check(PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_contentType, V_ASN1_OBJECT,
                                   OBJ_nid2obj(NID_pkcs7_data)) == 1 &&
            PKCS7_add0_attrib_signing_time(
                counter.get(), ASN1_TIME_set(nullptr, static_cast<time_t>(time))) == 1 &&
            PKCS7_add1_attrib_digest(counter.get(), digest.data(),
                                     static_cast<int>(digest.size())) == 1 &&
            PKCS7_SIGNER_INFO_sign(counter.get()) == 1,
        "countersignature");

  unsigned char* counter_der = nullptr;
  const int counter_size = i2d_PKCS7_SIGNER_INFO(counter.get(), &counter_der);
  check(counter_size > 0, "countersignature encoding");
  ASN1_STRING* value = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_STRING_set0(value, counter_der, counter_size);
  check(PKCS7_add_attribute(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, value) == 1,
        "attribute");
  for (const auto& cert : a.chain) {
    // The signer's own chain may already hold the authority's intermediate or leaf.
    if (!is_root(cert.get()) &&
        X509_find_by_issuer_and_serial(s.p7->d.sign->cert, X509_get_issuer_name(cert.get()),
                                       X509_get_serialNumber(cert.get())) == nullptr) {
      check(PKCS7_add_certificate(s.p7.get(), cert.get()) == 1, "authority certificate");
    }
  }
  write_signed_image(file, s);
}

// Adds an RFC 3161 time-stamp token (a SignedData over a TSTInfo whose imprint is the
// signer's signature value) made with the authority's key, as osslsigncode's authority makes
// one, but without its check of the authority's usage.
void CodeSigningPki::add_rfc3161_timestamp(const fs::path& file, std::int64_t time,
                                           TestAuthority authority) const {
  SignedImage s = read_signed_image(file);
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(s.p7.get()), 0);
  check(signer != nullptr, "no signer");
  const Authority a = load_authority(directory_, authority);

  Owned<TS_TST_INFO, TS_TST_INFO_free> tst(TS_TST_INFO_new());
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
  Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> imprint(TS_MSG_IMPRINT_new());
  Owned<X509_ALGOR, X509_ALGOR_free> algorithm(X509_ALGOR_new());
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
  Owned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> when(
      ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(time)));
  std::vector<unsigned char> digest = sha256_of_signature(signer);
  check(tst && policy && imprint && algorithm && serial && when &&
            X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) == 1 &&
            TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) == 1 &&
            TS_MSG_IMPRINT_set_msg(imprint.get(), digest.data(), static_cast<int>(digest.size())) ==
                1 &&
            ASN1_INTEGER_set(serial.get(), 1) == 1 && TS_TST_INFO_set_version(tst.get(), 1) == 1 &&
            TS_TST_INFO_set_policy_id(tst.get(), policy.get()) == 1 &&
            TS_TST_INFO_set_msg_imprint(tst.get(), imprint.get()) == 1 &&
            TS_TST_INFO_set_serial(tst.get(), serial.get()) == 1 &&
            TS_TST_INFO_set_time(tst.get(), when.get()) == 1,
        "TSTInfo");
  unsigned char* tst_der = nullptr;
  const int tst_size = i2d_TS_TST_INFO(tst.get(), &tst_der);
  check(tst_size > 0, "TSTInfo encoding");
  Owned<BIO, BIO_free> content(BIO_new_mem_buf(tst_der, tst_size));

  struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> others(sk_X509_new_null());
  for (std::size_t i = 1; i < a.chain.size(); ++i) {
    if (!is_root(a.chain[i].get())) sk_X509_push(others.get(), a.chain[i].get());
  }
  constexpr unsigned flags = CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP;
  Owned<CMS_ContentInfo, CMS_ContentInfo_free> token(
      CMS_sign(nullptr, nullptr, others.get(), nullptr, flags));
  check(token && CMS_set1_eContentType(token.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1 &&
            CMS_add1_signer(token.get(), a.chain.front().get(), a.key.get(), EVP_sha256(), flags) !=
                nullptr &&
            CMS_final(token.get(), content.get(), nullptr, flags) == 1,
        "time-stamp token");
  OPENSSL_free(tst_der);
  unsigned char* token_der = nullptr;
  const int token_size = i2d_CMS_ContentInfo(token.get(), &token_der);
  check(token_size > 0, "time-stamp token encoding");

  Owned<ASN1_OBJECT, ASN1_OBJECT_free> type(OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1));
  X509_ATTRIBUTE* attribute =
      X509_ATTRIBUTE_create_by_OBJ(nullptr, type.get(), V_ASN1_SEQUENCE, token_der, token_size);
  OPENSSL_free(token_der);
  check(attribute != nullptr, "time-stamp attribute");
  if (signer->unauth_attr == nullptr) signer->unauth_attr = sk_X509_ATTRIBUTE_new_null();
  check(sk_X509_ATTRIBUTE_push(signer->unauth_attr, attribute) > 0, "time-stamp attribute");
  write_signed_image(file, s);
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
