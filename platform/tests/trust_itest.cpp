#include "platform/trust.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/posix/authenticode_pe.hpp"
#include "test-support/code_signing.hpp"
#include "test-support/files.hpp"
#include "test-support/run_program.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
namespace tr = trust_result;
using test_support::read_file;
using test_support::SignOptions;
using test_support::TestSigner;
using test_support::TestTimestamp;
using test_support::write_file;

struct Outcome {
  std::int32_t result = -1;
  std::int32_t close_result = -1;
  bool has_counter_signer = false;
  std::uint32_t counter_signer_error = 0;
  std::uint32_t counter_signer_chain = 0;
  std::u16string signer_name;
};

Outcome verify_handle(const Handle& file, std::uint32_t revocation = wtd::revoke_wholechain) {
  const std::u16string path = u"program.exe";
  WintrustFileInfo info;
  info.file_path = path.c_str();
  info.file = file.native();
  WintrustData data;
  data.ui_choice = wtd::ui_none;
  data.revocation_checks = revocation;
  data.union_choice = wtd::choice_file;
  data.file = &info;
  data.state_action = wtd::stateaction_verify;
  data.prov_flags = wtd::revocation_check_chain_exclude_root;

  Outcome outcome;
  outcome.result = win_verify_trust(nullptr, wintrust_action_generic_verify_v2, data);
  CryptProviderData* provider = wt_helper_prov_data_from_state_data(data.state_data);
  if (auto* counter = wt_helper_get_prov_signer_from_chain(provider, 0, true, 0)) {
    outcome.has_counter_signer = true;
    outcome.counter_signer_error = counter->error;
    outcome.counter_signer_chain = counter->cs_cert_chain;
  }
  auto* signer = wt_helper_get_prov_signer_from_chain(provider, 0, false, 0);
  if (auto* leaf = wt_helper_get_prov_cert_from_chain(signer, 0); leaf && leaf->cert) {
    char16_t name[64] = {};
    const std::uint32_t n =
        cert_get_name_string(leaf->cert, cert_name::simple_display_type, 0, nullptr, name, 64);
    if (n >= 1 && n <= 64) outcome.signer_name.assign(name, n - 1);
  }
  data.state_action = wtd::stateaction_close;
  outcome.close_result = win_verify_trust(nullptr, wintrust_action_generic_verify_v2, data);
  EXPECT_EQ(data.state_data, nullptr);
  return outcome;
}

Outcome verify_path(const fs::path& path, std::uint32_t revocation = wtd::revoke_wholechain) {
  auto file = create_file(path, access::read, share::read, Disposition::open_existing);
  if (!file) {
    ADD_FAILURE() << "cannot open " << path << ": " << describe(file.error());
    return {};
  }
  return verify_handle(*file, revocation);
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
void put32(std::string& bytes, std::size_t at, std::uint32_t v) {
  std::memcpy(bytes.data() + at, &v, 4);
}

// Where the fields the hash leaves out lie in a well-formed PE file.
struct Fields {
  std::size_t pe = 0;
  std::size_t optional = 0;
  std::size_t checksum = 0;
  std::size_t cert_entry = 0;
  std::size_t cert_table = 0;  // file size when unsigned
};

Fields fields_of(const std::string& image) {
  Fields f;
  f.pe = le32(image, 0x3c);
  f.optional = f.pe + 24;
  const bool plus = image[f.optional] == 0x0b && image[f.optional + 1] == 0x02;
  f.checksum = f.optional + 64;
  f.cert_entry = f.optional + (plus ? 112 : 96) + 4 * 8;
  const std::uint32_t table = le32(image, f.cert_entry);
  f.cert_table = table != 0 ? table : image.size();
  return f;
}

// `image` with its PKCS#7 changed by `change` and written back into the certificate table,
// which the image hash does not cover.
std::string with_signature(const std::string& image, const std::function<void(PKCS7&)>& change) {
  const Fields f = fields_of(image);
  const std::uint32_t length = le32(image, f.cert_table);
  const auto* p = reinterpret_cast<const unsigned char*>(image.data() + f.cert_table + 8);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, length - 8), PKCS7_free);
  if (!p7) {
    ADD_FAILURE() << "the signature does not parse";
    return image;
  }
  change(*p7);
  unsigned char* der = nullptr;
  const int size = i2d_PKCS7(p7.get(), &der);
  if (size <= 0) {
    ADD_FAILURE() << "the signature does not encode";
    return image;
  }
  std::string entry(8, '\0');
  put32(entry, 0, static_cast<std::uint32_t>(8 + size));
  entry[5] = 0x02;  // WIN_CERT_REVISION_2_0
  entry[6] = 0x02;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  entry.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  entry.resize((entry.size() + 7) & ~std::size_t{7}, '\0');
  std::string out = image.substr(0, f.cert_table) + entry;
  put32(out, f.cert_entry + 4, static_cast<std::uint32_t>(entry.size()));
  return out;
}

PKCS7_SIGNER_INFO* signer_info(PKCS7& p7) {
  return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(&p7), 0);
}

// Replaces the one occurrence of `from` in the certificate table by `to`, of the same size.
bool replace_in_table(std::string& image, const std::string& from, const std::string& to) {
  const std::size_t at = image.find(from, fields_of(image).cert_table);
  if (at == std::string::npos || from.size() != to.size() ||
      image.find(from, at + 1) != std::string::npos) {
    return false;
  }
  image.replace(at, from.size(), to);
  return true;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new test_support::TempDir;
    pki_ = new test_support::CodeSigningPki(temp_->path() / "pki");
    program_ = new fs::path(test_support::build_windows_program(temp_->path(), "program.exe"));
  }
  static void TearDownTestSuite() {
    delete program_;
    delete pki_;
    delete temp_;
  }

  fs::path signed_copy(const std::string& name, const SignOptions& options = {},
                       const fs::path* input = nullptr) const {
    const fs::path out = temp_->path() / name;
    pki_->sign(input != nullptr ? *input : *program_, out, options);
    return out;
  }

  fs::path write(const std::string& name, const std::string& bytes) const {
    const fs::path path = temp_->path() / name;
    write_file(path, bytes);
    return path;
  }

  std::vector<std::uint8_t> sha256_image_hash(const std::string& bytes) const {
    auto file = create_file(write("hashed.exe", bytes), access::read, share::read,
                            Disposition::open_existing);
    if (!file) return {};
    const int fd = static_cast<int>(file->native());
    const auto layout = authenticode::read_pe_layout(fd);
    if (!layout) return {};
    return authenticode::image_hash(fd, *layout, EVP_sha256())
        .value_or(std::vector<std::uint8_t>{});
  }

  static test_support::TempDir* temp_;
  static test_support::CodeSigningPki* pki_;
  static fs::path* program_;

  test_support::ScopedVariable cert_file_{"SSL_CERT_FILE", pki_->bundle().string()};
  test_support::ScopedVariable cert_dir_{"SSL_CERT_DIR", pki_->directory().string()};
};

test_support::TempDir* TrustTest::temp_ = nullptr;
test_support::CodeSigningPki* TrustTest::pki_ = nullptr;
fs::path* TrustTest::program_ = nullptr;

TEST_F(TrustTest, SignedFilesGiveTheirWindowsResult) {
  struct Case {
    const char* name;
    SignOptions options;
    std::int32_t result;
    bool counter_signed;
    std::int32_t counter_error = 0;
    std::uint32_t counter_chain = 2;  // the authority and the root
  };
  constexpr std::int64_t time_in_2018 = 1514764800;  // before the authority's validity
  const std::vector<Case> cases = {
      {"good with timestamp", {}, tr::success, true},
      {"good without timestamp", {.timestamp = TestTimestamp::none}, tr::success, false},
      {"sha1 digests", {.digest = "sha1"}, tr::success, true},
      {"sha512 digests", {.digest = "sha512"}, tr::success, true},
      {"untrusted root", {.signer = TestSigner::untrusted_root}, tr::cert_untrusted_root, true},
      {"server authentication only",
       {.signer = TestSigner::no_code_signing},
       tr::cert_wrong_usage,
       true},
      {"revoked leaf", {.signer = TestSigner::revoked}, tr::cert_revoked, true},
      {"revoked intermediate", {.signer = TestSigner::under_revoked_ca}, tr::cert_revoked, true},
      {"intermediate without CRL",
       {.signer = TestSigner::under_ca_without_crl},
       tr::cert_revocation_failure,
       true},
      {"expired leaf without timestamp",
       {.signer = TestSigner::expired, .timestamp = TestTimestamp::none},
       tr::cert_expired,
       false},
      {"expired leaf stamped now", {.signer = TestSigner::expired}, tr::cert_expired, true},
      {"legacy countersignature", {.timestamp = TestTimestamp::legacy}, tr::success, true},
      {"stamped before the authority's validity",
       {.timestamp_time = time_in_2018},
       tr::success,
       true,
       tr::cert_expired},
      {"legacy stamp before the authority's validity",
       {.timestamp = TestTimestamp::legacy, .timestamp_time = time_in_2018},
       tr::success,
       true,
       tr::cert_expired},
      {"expired leaf with a legacy stamp within its validity",
       {.signer = TestSigner::expired,
        .timestamp = TestTimestamp::legacy,
        .timestamp_time = test_support::time_in_2020},
       tr::success,
       true},
      {"expired leaf with a legacy stamp of now",
       {.signer = TestSigner::expired, .timestamp = TestTimestamp::legacy},
       tr::cert_expired,
       true},
      {"expired leaf stamped within its validity",
       {.signer = TestSigner::expired, .timestamp_time = test_support::time_in_2020},
       tr::success,
       true},
      {"intermediate limited to server authentication",
       {.signer = TestSigner::under_server_only_ca},
       tr::cert_wrong_usage,
       true},
      // A timestamp that fails leaves the chain judged now.
      {"expired leaf stamped within its validity under a server-only intermediate",
       {.signer = TestSigner::expired,
        .timestamp_time = test_support::time_in_2020,
        .authority = test_support::TestAuthority::under_server_only_ca},
       tr::cert_expired,
       true,
       tr::cert_wrong_usage,
       3},
      {"expired leaf with a legacy stamp within its validity by a code-signing leaf",
       {.signer = TestSigner::expired,
        .timestamp = TestTimestamp::legacy,
        .timestamp_time = test_support::time_in_2020,
        .authority = test_support::TestAuthority::code_signing_leaf},
       tr::cert_expired,
       true,
       tr::cert_wrong_usage,
       3},
      {"expired leaf with a legacy stamp within its validity by a leaf without usages",
       {.signer = TestSigner::expired,
        .timestamp = TestTimestamp::legacy,
        .timestamp_time = test_support::time_in_2020,
        .authority = test_support::TestAuthority::leaf_without_usage},
       tr::cert_expired,
       true,
       tr::cert_wrong_usage,
       3},
      // The same two authorities in a token: the usage is judged on this path too.
      {"expired leaf stamped within its validity by a code-signing leaf",
       {.signer = TestSigner::expired,
        .timestamp_time = test_support::time_in_2020,
        .authority = test_support::TestAuthority::code_signing_leaf},
       tr::cert_expired,
       true,
       tr::cert_wrong_usage,
       3},
      {"expired leaf stamped within its validity by a leaf without usages",
       {.signer = TestSigner::expired,
        .timestamp_time = test_support::time_in_2020,
        .authority = test_support::TestAuthority::leaf_without_usage},
       tr::cert_expired,
       true,
       tr::cert_wrong_usage,
       3},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        verify_path(signed_copy("case" + std::to_string(index++) + ".exe", c.options));
    EXPECT_EQ(outcome.result, c.result) << std::hex << outcome.result;
    EXPECT_EQ(outcome.close_result, 0);
    EXPECT_EQ(outcome.has_counter_signer, c.counter_signed);
    if (c.counter_signed) {
      EXPECT_EQ(outcome.counter_signer_error, static_cast<std::uint32_t>(c.counter_error))
          << std::hex << outcome.counter_signer_error;
      EXPECT_EQ(outcome.counter_signer_chain, c.counter_chain);
    }
    if (c.result == tr::success) {
      EXPECT_EQ(outcome.signer_name, u"Varnu Inc.");
    }
  }
}

TEST_F(TrustTest, SimpleDisplayNameIsTheCommonNameElseTheOrganisationalUnit) {
  struct Case {
    TestSigner signer;
    std::u16string name;
  };
  for (const Case& c : std::vector<Case>{{TestSigner::varnu, u"Varnu Inc."},
                                         {TestSigner::varnu_lowercase, u"varnu inc."},
                                         {TestSigner::varnu_trailing_blank, u"Varnu Inc. "},
                                         {TestSigner::organisational_unit, u"Varnu Inc."}}) {
    const Outcome outcome = verify_path(signed_copy("name.exe", {.signer = c.signer}));
    EXPECT_EQ(outcome.result, tr::success);
    EXPECT_EQ(outcome.signer_name, c.name);
  }
}

TEST_F(TrustTest, NameStringReportsItsSizeAndCutsLongNamesShort) {
  auto file =
      create_file(signed_copy("sized.exe"), access::read, share::read, Disposition::open_existing);
  ASSERT_TRUE(file);
  WintrustFileInfo info{.file_path = u"sized.exe", .file = file->native()};
  WintrustData data{.ui_choice = wtd::ui_none,
                    .union_choice = wtd::choice_file,
                    .file = &info,
                    .state_action = wtd::stateaction_verify};
  ASSERT_EQ(win_verify_trust(nullptr, wintrust_action_generic_verify_v2, data), 0);
  auto* signer = wt_helper_get_prov_signer_from_chain(
      wt_helper_prov_data_from_state_data(data.state_data), 0, false, 0);
  const CertContext* cert = wt_helper_get_prov_cert_from_chain(signer, 0)->cert;
  EXPECT_EQ(cert_get_name_string(cert, cert_name::simple_display_type, 0, nullptr, nullptr, 0),
            11u);
  char16_t small[5];
  EXPECT_EQ(cert_get_name_string(cert, cert_name::simple_display_type, 0, nullptr, small, 5), 5u);
  EXPECT_EQ(std::u16string(small), u"Varn");
  EXPECT_EQ(wt_helper_get_prov_cert_from_chain(signer, signer->cs_cert_chain), nullptr);
  EXPECT_EQ(wt_helper_get_prov_signer_from_chain(
                wt_helper_prov_data_from_state_data(data.state_data), 1, false, 0),
            nullptr);
  data.state_action = wtd::stateaction_close;
  EXPECT_EQ(win_verify_trust(nullptr, wintrust_action_generic_verify_v2, data), 0);
}

TEST_F(TrustTest, RevocationIsCheckedOnlyWhenAsked) {
  const fs::path revoked = signed_copy("revoked.exe", {.signer = TestSigner::revoked});
  EXPECT_EQ(verify_path(revoked, wtd::revoke_none).result, tr::success);
  EXPECT_EQ(verify_path(revoked, wtd::revoke_wholechain).result, tr::cert_revoked);
}

TEST_F(TrustTest, StoreWithoutTheRootTrustsNothing) {
  const fs::path good = signed_copy("good.exe");
  const fs::path only_crls = write("crls.pem", read_file(pki_->directory() / "inter.crl"));
  test_support::ScopedVariable file("SSL_CERT_FILE", only_crls.string());
  const Outcome outcome = verify_path(good);
  EXPECT_NE(outcome.result, tr::success);
  // The timestamp's authority chains to the same missing root.
  EXPECT_NE(outcome.counter_signer_error, 0u);
}

TEST_F(TrustTest, UnsignedAndForeignFilesHaveNoSignature) {
  EXPECT_EQ(verify_path(*program_).result, tr::no_signature);
  EXPECT_EQ(verify_path(write("text.exe", "just some text, no program at all")).result,
            tr::subject_form_unknown);
}

TEST_F(TrustTest, ResignedFileIsJudgedByItsNewSignature) {
  const fs::path first = signed_copy("first.exe", {.signer = TestSigner::revoked});
  const fs::path second = signed_copy("second.exe", {.digest = "sha512"}, &first);
  EXPECT_EQ(verify_path(second).result, tr::success);
  const fs::path third = signed_copy("third.exe", {.signer = TestSigner::varnu_lowercase}, &second);
  const Outcome outcome = verify_path(third);
  EXPECT_EQ(outcome.result, tr::success);
  EXPECT_EQ(outcome.signer_name, u"varnu inc.");
}

TEST_F(TrustTest, FileIsReadThroughTheHandleNotReopened) {
  const fs::path path = signed_copy("held.exe");
  auto file = create_file(path, access::read, share::read, Disposition::open_existing);
  ASSERT_TRUE(file);
  // Another file takes the name; the open handle still reads the signed one.
  write_file(temp_->path() / "other.exe", read_file(*program_));
  fs::rename(temp_->path() / "other.exe", path);
  EXPECT_EQ(verify_handle(*file).result, tr::success);
  EXPECT_EQ(verify_path(path).result, tr::no_signature);
}

TEST_F(TrustTest, ExcludedFieldsMayChangeButNoOtherByte) {
  const std::string good = read_file(signed_copy("flip.exe"));
  const Fields f = fields_of(good);
  ASSERT_LT(f.cert_table, good.size());

  std::string checksum = good;
  checksum[f.checksum] ^= 0x5a;
  EXPECT_EQ(verify_path(write("checksum.exe", checksum)).result, tr::success);

  // Every single-bit flip of a hashed byte is caught. The positions are random but
  // reproducible; the headers are always among them.
  std::mt19937 random(20240611);
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < 0x200 && i < f.cert_table; i += 7) positions.push_back(i);
  std::uniform_int_distribution<std::size_t> anywhere(0, f.cert_table - 1);
  for (int i = 0; i < 150; ++i) positions.push_back(anywhere(random));
  for (const std::size_t at : positions) {
    if (at >= f.checksum && at < f.checksum + 4) continue;
    if (at >= f.cert_entry && at < f.cert_entry + 8) continue;
    std::string flipped = good;
    flipped[at] ^= static_cast<char>(1u << (at % 8));
    const Outcome outcome = verify_path(write("flipped.exe", flipped));
    EXPECT_NE(outcome.result, tr::success) << "bit flip at " << at << " passed";
  }
}

TEST_F(TrustTest, CodeChangeIsABadDigest) {
  std::string image = read_file(signed_copy("tampered.exe"));
  const Fields f = fields_of(image);
  // The first section's raw data: the code.
  const std::size_t sections = f.optional + static_cast<unsigned char>(image[f.pe + 20]) +
                               (static_cast<unsigned char>(image[f.pe + 21]) << 8);
  const std::size_t code = le32(image, sections + 20);
  ASSERT_LT(code + 16, f.cert_table);
  image[code + 16] ^= 0x01;
  EXPECT_EQ(verify_path(write("tampered.exe", image)).result, tr::bad_digest);
}

// The image digest that the signature covers is itself covered: the signed content through the
// message digest of the signed attributes, and those through the signature.
TEST_F(TrustTest, SignedContentCannotBeReplaced) {
  const std::string good = read_file(signed_copy("replaced.exe"));
  std::string image = good;
  image[fields_of(image).pe + 8] ^= 0x01;  // the link time stamp: hashed, never run
  const std::string old_digest = text_of(sha256_image_hash(good));
  const std::string new_digest = text_of(sha256_image_hash(image));
  ASSERT_EQ(old_digest.size(), 32u);
  ASSERT_NE(old_digest, new_digest);
  EXPECT_EQ(verify_path(write("replaced.exe", image)).result, tr::bad_digest);

  ASSERT_TRUE(replace_in_table(image, old_digest, new_digest));
  EXPECT_EQ(verify_path(write("replaced.exe", image)).result, tr::hash_value);

  // The message digest follows the new content: only the signature still tells.
  image = with_signature(image, [](PKCS7& p7) {
    const ASN1_STRING* content = p7.d.sign->contents->d.other->value.sequence;
    const unsigned char* p = ASN1_STRING_get0_data(content);
    long length = 0;
    int tag = 0;
    int cls = 0;
    ASN1_get_object(&p, &length, &tag, &cls, ASN1_STRING_length(content));
    unsigned char digest[32];
    ASSERT_EQ(
        EVP_Digest(p, static_cast<std::size_t>(length), digest, nullptr, EVP_sha256(), nullptr), 1);
    ASN1_OCTET_STRING* attribute = PKCS7_digest_from_attributes(signer_info(p7)->auth_attr);
    ASSERT_NE(attribute, nullptr);
    ASSERT_EQ(ASN1_OCTET_STRING_set(attribute, digest, sizeof digest), 1);
  });
  EXPECT_EQ(verify_path(write("replaced.exe", image)).result, tr::bad_signature);
}

// A timestamp vouches for one signature value at one time: taken from another signature, or
// with its time changed, it fails and the chain is judged now.
TEST_F(TrustTest, TimestampsCannotBeMovedOrRedated) {
  constexpr std::int64_t time_in_2025 = 1748736000;  // 2025-06-01T00:00:00Z
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  auto transplanted = [this](TestTimestamp kind) {
    // The same program and signer; another digest gives another signature value.
    const std::string stamped =
        read_file(signed_copy("stamped.exe", {.signer = TestSigner::expired,
                                              .timestamp = kind,
                                              .timestamp_time = test_support::time_in_2020,
                                              .digest = "sha512"}));
    EXPECT_EQ(verify_path(write("stamped.exe", stamped)).result, tr::success);
    const std::string bare = read_file(
        signed_copy("bare.exe", {.signer = TestSigner::expired, .timestamp = TestTimestamp::none}));
    STACK_OF(X509_ATTRIBUTE)* attributes = nullptr;
    std::vector<X509*> certs;
    with_signature(stamped, [&](PKCS7& p7) {
      attributes = sk_X509_ATTRIBUTE_deep_copy(signer_info(p7)->unauth_attr, X509_ATTRIBUTE_dup,
                                               X509_ATTRIBUTE_free);
      for (int i = 0; i < sk_X509_num(p7.d.sign->cert); ++i) {
        certs.push_back(X509_dup(sk_X509_value(p7.d.sign->cert, i)));
      }
    });
    EXPECT_NE(attributes, nullptr);
    return with_signature(bare, [&](PKCS7& p7) {
      PKCS7_SIGNER_INFO* si = signer_info(p7);
      sk_X509_ATTRIBUTE_pop_free(si->unauth_attr, X509_ATTRIBUTE_free);
      si->unauth_attr = attributes;
      for (X509* cert : certs) {
        PKCS7_add_certificate(&p7, cert);
        X509_free(cert);
      }
    });
  };
  auto redated = [this](TestTimestamp kind, std::string from, std::string to) {
    std::string image = read_file(signed_copy(
        "redated.exe",
        {.signer = TestSigner::expired, .timestamp = kind, .timestamp_time = time_in_2025}));
    EXPECT_TRUE(replace_in_table(image, from, to)) << "no time " << from << " in the signature";
    return image;
  };
  const std::vector<Case> cases = {
      {"time-stamp token of another signature",
       [&] { return transplanted(TestTimestamp::rfc3161); }},
      {"countersignature of another signature",
       [&] { return transplanted(TestTimestamp::legacy); }},
      // GeneralizedTime in the token's TSTInfo, UTCTime in the countersignature's attributes.
      {"token redated",
       [&] { return redated(TestTimestamp::rfc3161, "20250601000000Z", "20200601000000Z"); }},
      {"countersignature redated",
       [&] { return redated(TestTimestamp::legacy, "250601000000Z", "200601000000Z"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = verify_path(write("moved.exe", c.make()));
    EXPECT_EQ(outcome.result, tr::cert_expired) << std::hex << outcome.result;
    EXPECT_TRUE(outcome.has_counter_signer);
    EXPECT_EQ(outcome.counter_signer_error, static_cast<std::uint32_t>(tr::time_stamp))
        << std::hex << outcome.counter_signer_error;
  }
}

// The signer is the certificate that the signer info names, wherever it stands among the
// certificates; other certificates lend it nothing.
TEST_F(TrustTest, SignerIsTheCertificateTheSignerInfoNames) {
  const std::string lowercase =
      read_file(signed_copy("named.exe", {.signer = TestSigner::varnu_lowercase}));
  const std::string pem = read_file(pki_->directory() / "varnu.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> varnu(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(varnu);

  // Same key, other certificate, put first: the name must still be the signer's own.
  const Outcome first =
      verify_path(write("named.exe", with_signature(lowercase, [&](PKCS7& p7) {
                          ASSERT_GT(sk_X509_unshift(p7.d.sign->cert, X509_dup(varnu.get())), 0);
                        })));
  EXPECT_EQ(first.result, tr::success);
  EXPECT_EQ(first.signer_name, u"varnu inc.");

  const Outcome missing = verify_path(
      write("named.exe", with_signature(lowercase, [&](PKCS7& p7) {
              PKCS7_ISSUER_AND_SERIAL* id = signer_info(p7)->issuer_and_serial;
              X509* leaf = X509_find_by_issuer_and_serial(p7.d.sign->cert, id->issuer, id->serial);
              ASSERT_NE(leaf, nullptr);
              X509_free(sk_X509_delete_ptr(p7.d.sign->cert, leaf));
              ASSERT_GT(sk_X509_push(p7.d.sign->cert, X509_dup(varnu.get())), 0);
            })));
  EXPECT_EQ(missing.result, tr::no_signer_cert) << std::hex << missing.result;
}

// Revocation comes only from a CRL that its issuer signed and that is current; any other
// leaves the status unknown, which fails.
TEST_F(TrustTest, CrlsThatCannotSpeakForACertificateLeaveItsStatusUnknown) {
  const fs::path program = signed_copy("crl.exe", {.signer = TestSigner::under_ca_without_crl});
  const std::string roots =
      read_file(pki_->directory() / "root.pem") + read_file(pki_->directory() / "root.crl");
  struct Case {
    const char* crl;
    std::int32_t result;
  };
  for (const Case& c : std::vector<Case>{{"inter-nocrl.crl", tr::success},
                                         {"inter-nocrl-stale.crl", tr::cert_revocation_failure},
                                         {"inter-nocrl-forged.crl", tr::cert_revocation_failure}}) {
    SCOPED_TRACE(c.crl);
    const fs::path bundle = write("crl-bundle.pem", roots + read_file(pki_->directory() / c.crl));
    test_support::ScopedVariable file("SSL_CERT_FILE", bundle.string());
    EXPECT_EQ(verify_path(program).result, c.result) << std::hex << verify_path(program).result;
  }
}

// A section whose raw data runs on past the end of the program would be loaded from the
// certificate table, which the hash leaves out: signed all the same, it never passes.
TEST_F(TrustTest, SectionReachingIntoTheCertificateTableIsRefused) {
  std::string image = read_file(*program_);
  const Fields f = fields_of(image);
  const std::size_t count = static_cast<unsigned char>(image[f.pe + 6]);
  const std::size_t sections = f.optional + static_cast<unsigned char>(image[f.pe + 20]) +
                               (static_cast<unsigned char>(image[f.pe + 21]) << 8);
  std::size_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t header = sections + 40 * i;
    if (le32(image, header + 20) > le32(image, last + 20)) last = header;
  }
  ASSERT_NE(last, 0u);
  ASSERT_EQ(le32(image, last + 20) + le32(image, last + 16), image.size());
  put32(image, last + 16, le32(image, last + 16) + 0x1000);
  const fs::path input = write("overrun.exe", image);
  EXPECT_EQ(verify_path(signed_copy("overrun-signed.exe", {}, &input)).result, tr::bad_digest);
}

// The malformed files: each built from a good signed file with one field broken.
TEST_F(TrustTest, MalformedFilesAreRefusedNeverCrash) {
  const std::string good = read_file(signed_copy("base.exe"));
  const Fields f = fields_of(good);
  const std::size_t table = f.cert_table;
  const std::uint32_t table_size = le32(good, f.cert_entry + 4);
  const std::size_t der = table + 8;  // the PKCS#7 inside the first WIN_CERTIFICATE

  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::int32_t result;  // 0: any failure
  };
  auto with = [&](auto change) {
    return [&good, change] {
      std::string s = good;
      change(s);
      return s;
    };
  };
  const std::vector<Case> cases = {
      {"empty file", [] { return std::string(); }, tr::subject_form_unknown},
      {"MZ only", [] { return std::string("MZ"); }, tr::subject_form_unknown},
      {"truncated in the DOS header", [&] { return good.substr(0, 0x30); },
       tr::subject_form_unknown},
      {"PE offset past the end", with([](std::string& s) { put32(s, 0x3c, 0x7ffffff0); }),
       tr::subject_form_unknown},
      {"PE offset at the very end",
       with([](std::string& s) { put32(s, 0x3c, static_cast<std::uint32_t>(s.size() - 4)); }),
       tr::subject_form_unknown},
      {"no PE signature", with([&](std::string& s) { s[f.pe] = 'X'; }), tr::subject_form_unknown},
      {"truncated in the optional header", [&] { return good.substr(0, f.optional + 40); },
       tr::subject_form_unknown},
      {"optional header size past the end", with([&](std::string& s) {
         s[f.pe + 20] = '\xff';
         s[f.pe + 21] = '\xff';
       }),
       0},
      {"unknown optional header magic", with([&](std::string& s) { s[f.optional] = 0x07; }),
       tr::subject_form_unknown},
      {"huge directory count with a short optional header", with([&](std::string& s) {
         put32(s, f.cert_entry - 4 * 8 - 4, 0xffffffff);
         s[f.pe + 20] = static_cast<char>(f.cert_entry - 4 * 8 - f.optional);
         s[f.pe + 21] = 0;
       }),
       0},
      {"no security directory",
       with([&](std::string& s) { put32(s, f.cert_entry - 4 * 8 - 4, 4); }), tr::no_signature},
      {"certificate table past the end",
       with([&](std::string& s) { put32(s, f.cert_entry, 0xfffffff8); }), tr::no_signature},
      {"certificate table size past the end",
       with([&](std::string& s) { put32(s, f.cert_entry + 4, table_size + 8); }), tr::no_signature},
      {"certificate table size wrapping around",
       with([&](std::string& s) { put32(s, f.cert_entry + 4, 0xffffffff); }), tr::no_signature},
      {"certificate table inside the headers",
       with([&](std::string& s) { put32(s, f.cert_entry, 8); }), tr::no_signature},
      {"data after the certificate table", [&] { return good + std::string(8, '\0'); },
       tr::no_signature},
      {"certificate table not aligned",
       [&] {
         std::string s = good.substr(0, table) + "\0" + good.substr(table);
         put32(s, f.cert_entry, static_cast<std::uint32_t>(table + 1));
         return s;
       },
       tr::no_signature},
      {"entry length zero", with([&](std::string& s) { put32(s, table, 0); }), tr::no_signature},
      {"entry length past the table",
       with([&](std::string& s) { put32(s, table, table_size + 1); }), tr::no_signature},
      {"entry of another type", with([&](std::string& s) { s[table + 6] = 0x01; }),
       tr::no_signature},
      {"PKCS#7 cut short", with([&](std::string& s) { put32(s, table, le32(s, table) / 2); }),
       tr::no_signature},
      {"PKCS#7 length field huge", with([&](std::string& s) {
         // SEQUENCE with a four-byte length: claim far more than the file holds.
         ASSERT_EQ(static_cast<unsigned char>(s[der + 1]), 0x82u);
         s[der + 1] = static_cast<char>(0x84);
         put32(s, der + 2, 0xffffff7f);
       }),
       tr::no_signature},
      {"PKCS#7 garbage",
       with([&](std::string& s) { std::memset(s.data() + der, 0x30, table_size - 8); }),
       tr::no_signature},
      {"PKCS#7 not signed data", with([&](std::string& s) { s[der + 4 + 2 + 8] = 0x03; }),
       tr::no_signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = verify_path(write("malformed.exe", c.make()));
    if (c.result != 0) {
      EXPECT_EQ(outcome.result, c.result) << std::hex << outcome.result;
    } else {
      EXPECT_NE(outcome.result, tr::success);
    }
    EXPECT_EQ(outcome.close_result, 0);
  }
}

// The DER of the signature in the table's first entry, without what may follow it there.
std::string signature_der(const std::string& image) {
  const std::size_t at = fields_of(image).cert_table + 8;
  const auto* p = reinterpret_cast<const unsigned char*>(image.data() + at);
  long length = 0;
  int tag = 0;
  int cls = 0;
  ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(image.size() - at));
  const auto header =
      static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(image.data() + at));
  return image.substr(at, header + static_cast<std::size_t>(length));
}

// A WIN_CERTIFICATE of `type` around `content`, padded to a quadword with `fill`.
std::string win_certificate(const std::string& content, char fill = '\0', std::uint16_t type = 2) {
  std::string entry(8, '\0');
  put32(entry, 0, static_cast<std::uint32_t>(8 + content.size()));
  entry[5] = 0x02;  // WIN_CERT_REVISION_2_0
  entry[6] = static_cast<char>(type);
  entry += content;
  entry.resize((entry.size() + 7) & ~std::size_t{7}, fill);
  return entry;
}

// `image` with its certificate table replaced by `table`.
std::string with_table(const std::string& image, const std::string& table) {
  const Fields f = fields_of(image);
  std::string out = image.substr(0, f.cert_table) + table;
  put32(out, f.cert_entry + 4, static_cast<std::uint32_t>(table.size()));
  return out;
}

// Nothing in the certificate table is covered by the image hash, so the table must hold the
// signature and nothing else: one entry, zeros after the PKCS#7 and in its padding.
TEST_F(TrustTest, CertificateTableHoldsTheSignatureAndNothingElse) {
  const std::string good = read_file(signed_copy("table.exe"));
  const std::string der = signature_der(good);
  ASSERT_GT(der.size(), 100u);
  // Zeros inside the entry that leave three bytes of padding after it.
  const std::string zeros((13 - der.size() % 8) % 8 + 8, '\0');
  ASSERT_EQ(win_certificate(der + zeros).size() - (8 + der.size() + zeros.size()), 3u);
  const std::string signature = win_certificate(der);

  struct Case {
    const char* name;
    std::string table;
    std::int32_t result;
  };
  const std::vector<Case> cases = {
      {"the signature alone", signature, tr::success},
      {"zeros after the PKCS#7 and after its entry", win_certificate(der + zeros), tr::success},
      {"a non-zero byte after the PKCS#7 inside its entry", win_certificate(der + "\x01" + zeros),
       tr::no_signature},
      {"non-zero padding after the entry", win_certificate(der + zeros, '\x01'), tr::no_signature},
      {"a second signature entry after it", signature + signature, tr::no_signature},
      {"an entry of another type after it", signature + win_certificate("certificate", '\0', 1),
       tr::no_signature},
      {"an entry of another type before it", win_certificate("certificate", '\0', 1) + signature,
       tr::no_signature},
      {"a zero quadword after the entry", signature + std::string(8, '\0'), tr::no_signature},
      {"bytes appended inside the table", signature + "appended", tr::no_signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = verify_path(write("table-case.exe", with_table(good, c.table)));
    EXPECT_EQ(outcome.result, c.result) << std::hex << outcome.result;
  }
}

// `image` with its signed content naming `md` for the image digest, the digest recomputed and
// the signer info signed anew with the leaf's key: a signature that differs only in the image
// digest's algorithm. Its timestamp is dropped (it was over the old signature value).
std::string with_image_digest(const std::string& image, const EVP_MD* md, const fs::path& dir,
                              const fs::path& key_file) {
  const fs::path unsigned_copy = dir / "digested.exe";
  write_file(unsigned_copy, image);
  auto file = create_file(unsigned_copy, access::read, share::read, Disposition::open_existing);
  if (!file) return {};
  const int fd = static_cast<int>(file->native());
  const auto layout = authenticode::read_pe_layout(fd);
  if (!layout) return {};
  const auto hash = authenticode::image_hash(fd, *layout, md);
  if (!hash) return {};

  auto der_of_sequence = [](const std::string& content) {
    std::string out(1, '\x30');
    if (content.size() < 0x80) {
      out += static_cast<char>(content.size());
    } else {
      out += '\x82';
      out += static_cast<char>(content.size() >> 8);
      out += static_cast<char>(content.size() & 0xff);
    }
    return out + content;
  };

  std::string changed = with_signature(image, [&](PKCS7& p7) {
    ASN1_STRING* content = p7.d.sign->contents->d.other->value.sequence;
    const unsigned char* p = ASN1_STRING_get0_data(content);
    long length = 0;
    int tag = 0;
    int cls = 0;
    ASN1_get_object(&p, &length, &tag, &cls, ASN1_STRING_length(content));
    // The first element (the PE image data) stays; the DigestInfo after it is made anew.
    const unsigned char* attribute = p;
    long attribute_length = 0;
    ASN1_get_object(&p, &attribute_length, &tag, &cls, length);
    const std::string kept(reinterpret_cast<const char*>(attribute),
                           static_cast<std::size_t>(p - attribute + attribute_length));
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> info(X509_SIG_new(), X509_SIG_free);
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(info.get(), &algorithm, &digest);
    ASSERT_EQ(X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr),
              1);
    ASSERT_EQ(ASN1_OCTET_STRING_set(digest, hash->data(), static_cast<int>(hash->size())), 1);
    unsigned char* info_der = nullptr;
    const int info_size = i2d_X509_SIG(info.get(), &info_der);
    ASSERT_GT(info_size, 0);
    const std::string inner =
        kept + std::string(reinterpret_cast<char*>(info_der), static_cast<std::size_t>(info_size));
    OPENSSL_free(info_der);
    const std::string whole = der_of_sequence(inner);
    ASSERT_EQ(ASN1_STRING_set(content, whole.data(), static_cast<int>(whole.size())), 1);

    PKCS7_SIGNER_INFO* si = signer_info(p7);
    unsigned char message_digest[32];
    ASSERT_EQ(
        EVP_Digest(inner.data(), inner.size(), message_digest, nullptr, EVP_sha256(), nullptr), 1);
    ASN1_OCTET_STRING* attribute_digest = PKCS7_digest_from_attributes(si->auth_attr);
    ASSERT_NE(attribute_digest, nullptr);
    ASSERT_EQ(ASN1_OCTET_STRING_set(attribute_digest, message_digest, sizeof message_digest), 1);
    sk_X509_ATTRIBUTE_pop_free(si->unauth_attr, X509_ATTRIBUTE_free);
    si->unauth_attr = nullptr;
  });
  // Signed over the attributes as they are encoded in the file.
  const std::string key_pem = read_file(key_file);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    ADD_FAILURE() << "no leaf key";
    return {};
  }
  return with_signature(changed, [&](PKCS7& p7) {
    PKCS7_SIGNER_INFO* si = signer_info(p7);
    unsigned char* attributes = nullptr;
    const int size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attributes,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    ASSERT_GT(size, 0);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t signature_size = 0;
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &signature_size, attributes,
                             static_cast<std::size_t>(size)),
              1);
    std::vector<unsigned char> signature(signature_size);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &signature_size, attributes,
                             static_cast<std::size_t>(size)),
              1);
    OPENSSL_free(attributes);
    ASSERT_EQ(
        ASN1_OCTET_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature_size)),
        1);
  });
}

// The image digest is one of the SHA family; an MD5 one is refused though all else is sound.
TEST_F(TrustTest, ImageDigestOfMd5IsRefused) {
  const std::string good = read_file(signed_copy("digest.exe", {.timestamp = TestTimestamp::none}));
  const fs::path key = pki_->directory() / "leaf.key";
  struct Case {
    const char* name;
    const EVP_MD* md;
    std::int32_t result;
  };
  for (const Case& c : std::vector<Case>{{"SHA-256, signed anew", EVP_sha256(), tr::success},
                                         {"SHA-1, signed anew", EVP_sha1(), tr::success},
                                         {"MD5, signed anew", EVP_md5(), tr::no_signature}}) {
    SCOPED_TRACE(c.name);
    const std::string image = with_image_digest(good, c.md, temp_->path(), key);
    ASSERT_FALSE(image.empty());
    const Outcome outcome = verify_path(write("digest-case.exe", image));
    EXPECT_EQ(outcome.result, c.result) << std::hex << outcome.result;
  }
}

// The SpcIndirectDataContent digest that osslsigncode computes for an unsigned file.
std::optional<std::vector<std::uint8_t>> osslsigncode_digest(const fs::path& file,
                                                             const fs::path& out) {
  fs::remove(out);
  const auto run = test_support::run_program(
      KIV_OSSLSIGNCODE,
      {"extract-data", "-h", "sha256", "-in", file.string(), "-out", out.string()}, {});
  if (run.exit_code != 0) return std::nullopt;
  const std::string der = read_file(out);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
      d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
  if (!p7 || p7->d.sign->contents->d.other == nullptr) return std::nullopt;
  const ASN1_STRING* content = p7->d.sign->contents->d.other->value.sequence;
  const unsigned char* bytes = ASN1_STRING_get0_data(content);
  const int size = ASN1_STRING_length(content);
  // DigestInfo ends the content: OCTET STRING of 32 bytes.
  if (size < 34 || bytes[size - 34] != 0x04 || bytes[size - 33] != 0x20) return std::nullopt;
  return std::vector<std::uint8_t>(bytes + size - 32, bytes + size);
}

TEST_F(TrustTest, ImageHashMatchesOsslsigncodeOnFilesOfOtherToolchains) {
  struct Foreign {
    const char* path;
    bool pe32_plus;
  };
  const std::vector<Foreign> files = {
      {"/usr/lib/mono/4.5/mcs.exe", false},                                 // mono-mcs: .NET
      {"/usr/i686-w64-mingw32/lib/zlib1.dll", false},                       // libz-mingw-w64
      {"/usr/x86_64-w64-mingw32/lib/zlib1.dll", true},                      // libz-mingw-w64
      {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe", true},  // wine64
  };
  int compared = 0;
  for (const Foreign& foreign : files) {
    SCOPED_TRACE(foreign.path);
    if (!fs::exists(foreign.path)) {
      std::printf("skipping %s: not installed\n", foreign.path);
      continue;
    }
    // Signing pads the file to a multiple of eight bytes, and the padding is hashed: compare
    // on a padded copy.
    std::string bytes = read_file(foreign.path);
    bytes.resize((bytes.size() + 7) & ~std::size_t{7}, '\0');
    const fs::path copy = write("foreign.bin", bytes);
    const auto expected = osslsigncode_digest(copy, temp_->path() / "foreign.der");
    ASSERT_TRUE(expected);

    auto file = create_file(copy, access::read, share::read, Disposition::open_existing);
    ASSERT_TRUE(file);
    const auto layout = authenticode::read_pe_layout(static_cast<int>(file->native()));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->pe32_plus, foreign.pe32_plus);
    const auto hash =
        authenticode::image_hash(static_cast<int>(file->native()), *layout, EVP_sha256());
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, *expected);

    // Signed by osslsigncode, the file verifies.
    EXPECT_EQ(verify_path(signed_copy("foreign-signed.bin", {}, &copy)).result, tr::success);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no PE file of another toolchain is installed";
}

}  // namespace
}  // namespace platform
