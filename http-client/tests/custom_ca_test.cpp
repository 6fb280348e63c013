// The CA bundle: its choice from the environment, the PEM rules and the error texts.

#include <gtest/gtest.h>

#include <fstream>

#include "http-client/custom_ca.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "utils/base64.hpp"
#include "utils/events.hpp"

namespace http_client {
namespace {

// Builds PEM texts from the DER bytes of two test CAs and checks which certificates the bundle
// reader returns or how it words its refusal. Wrapping any bytes under any label, in base64 lines
// of 64 characters, lets the tests offer the same certificate as plain, trusted or damaged. The
// first tests hand the text straight to the reader; the loading tests write it to a file first and
// check what the loader adds to the error. The last test covers only the choice between the
// environment variables.
std::string pem_block(const std::string& label, const std::string& der) {
  const std::string text = utils::base64_encode(der);
  std::string block = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < text.size(); i += 64) block += text.substr(i, 64) + "\n";
  return block + "-----END " + label + "-----\n";
}

class CaBundle : public ::testing::Test {
 protected:
  // The counter gives each call its own file, so a second bundle does not replace the first. The
  // unnamed stream closes at the end of its statement, which puts the text on disk before the path
  // is returned, and binary mode keeps the line ends as given.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_.path() / ("bundle" + std::to_string(++count_) + ".pem");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  test_support::TempDir dir_;
  int count_ = 0;
  test_support::TestCa first_{"First Root"};
  test_support::TestCa second_{"Second Root"};
};

TEST_F(CaBundle, SectionsAreReadByTheirLabels) {
  const std::string a = first_.certificate_der();
  const std::string b = second_.certificate_der();
  // Stands directly behind the certificate's DER inside one section. The reader has to find where
  // the certificate ends and return only that part, equal to the plain DER.
  const std::string trust_data =
      std::string("\x30\x0a\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x01", 12);
  // The expected lists are DER bytes in the order of the bundle. Text outside the sections and
  // sections with other labels must neither stop the reading nor leave an entry.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> certificates;
  } cases[] = {
      {"plain certificates",
       "junk before\n" + pem_block("CERTIFICATE", a) + pem_block("CERTIFICATE", b),
       {a, b}},
      {"trusted certificate loses its trust data",
       pem_block("TRUSTED CERTIFICATE", a + trust_data),
       {a}},
      {"trusted and plain together",
       pem_block("TRUSTED CERTIFICATE", a + trust_data) + pem_block("CERTIFICATE", b),
       {a, b}},
      {"CRLs, keys and requests are skipped",
       pem_block("X509 CRL", "crl") + pem_block("PRIVATE KEY", "key") +
           pem_block("CERTIFICATE", a) + pem_block("X509 CRL", "crl2") +
           pem_block("CERTIFICATE REQUEST", "csr"),
       {a}},
      {"CR line ends",
       [&] {
         std::string text = pem_block("CERTIFICATE", a);
         // Replaces each line feed, so the text has lone carriage returns and no CRLF pairs. A
         // reader that splits at "\n" alone would see a single line.
         for (auto& c : text) {
           if (c == '\n') c = '\r';
         }
         return text;
       }(),
       {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_ca_bundle_text(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.certificates);
  }
}

TEST_F(CaBundle, RefusedBundlesSayWhy) {
  const std::string a = first_.certificate_der();
  std::string short_length = a;
  // In DER the second byte starts the length of the outer element, and 0x80 there stands for the
  // indefinite form, which DER does not allow. With a trusted certificate the reader needs this
  // length to cut off the trust data.
  short_length[1] = static_cast<char>(0x80);
  // Only the start of each message is fixed, since the detail after "failed to parse PEM file: "
  // depends on the cause. The cut to 100 characters keeps the 28 of the BEGIN line and 72 of the
  // base64 lines, so the END line is certain to be gone.
  const struct {
    const char* name;
    std::string text;
    std::string detail_start;
  } cases[] = {
      {"only a key", pem_block("PRIVATE KEY", "key"), "no certificates found in PEM file"},
      {"empty", "", "no certificates found in PEM file"},
      {"no END line", pem_block("CERTIFICATE", a).substr(0, 100), "failed to parse PEM file: "},
      {"BEGIN inside a section", "-----BEGIN CERTIFICATE-----\n" + pem_block("CERTIFICATE", a),
       "failed to parse PEM file: "},
      {"invalid base64", "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n",
       "failed to parse PEM file: "},
      {"trusted certificate with a bad length", pem_block("TRUSTED CERTIFICATE", short_length),
       "failed to extract certificate data from TRUSTED CERTIFICATE: invalid DER length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_ca_bundle_text(c.text);
    ASSERT_FALSE(got.has_value());
    // With position 0 rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(got.error().rfind(c.detail_start, 0), 0u) << got.error();
  }
}

TEST_F(CaBundle, LoadNamesTheFileTheVariableAndTheHint) {
  const std::string hint(ca_bundle_hint);
  const auto missing = dir_.path() / "missing.pem";
  auto got = load_custom_ca_bundle({"KIV_CODE_CA_CERTIFICATE", missing});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<CustomCaError::ReadCaFile>(got.error().value()));
  // The reason for the failed read stands between the variable's name and the hint and differs by
  // platform, so only the two ends of the text are compared.
  const std::string text = got.error().display();
  EXPECT_EQ(text.rfind("Failed to read CA certificate file " + missing.string() +
                           " selected by KIV_CODE_CA_CERTIFICATE: ",
                       0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with(". " + hint)) << text;
  ASSERT_NE(got.error().source(), nullptr);

  // This file can be read but holds no certificate, so the message has no system text in it and is
  // compared in full. It must name both the path and the variable that selected it.
  const auto only_key = write(pem_block("PRIVATE KEY", "key"));
  got = load_custom_ca_bundle({"SSL_CERT_FILE", only_key});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "Failed to load CA certificates from " + only_key.string() +
                                       " selected by SSL_CERT_FILE: no certificates found in PEM "
                                       "file. " +
                                       hint);
}

TEST_F(CaBundle, CrlNoticeComesOncePerLoad) {
  // Two CRLs are needed here: with one, a notice for each entry and a notice for each load would
  // give the same count. The certificate lets the load succeed in spite of them.
  const auto path = write(pem_block("X509 CRL", "a") + pem_block("X509 CRL", "b") +
                          pem_block("CERTIFICATE", first_.certificate_der()));
  // The capture has to exist before the load, since it is meant to collect the events sent during
  // it.
  utils::events::EventCapture capture;
  auto got = load_custom_ca_bundle({"SSL_CERT_FILE", path});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  int notices = 0;
  for (const auto& event : capture.events()) {
    if (event.message == "ignoring X509 CRL entries found in custom CA bundle") ++notices;
  }
  EXPECT_EQ(notices, 1);
}

TEST_F(CaBundle, KivVariableComesFirstAndEmptyCountsAsUnset) {
  const struct {
    const char* kiv;
    const char* ssl;
    std::optional<std::string> source;
  } cases[] = {
      {"/kiv.pem", "/ssl.pem", "KIV_CODE_CA_CERTIFICATE"},
      {"", "/ssl.pem", "SSL_CERT_FILE"},
      {nullptr, "/ssl.pem", "SSL_CERT_FILE"},
      {"", "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are put under control in each row, including those that expect nothing, so a
    // value from the environment of the test run cannot decide the outcome.
    test_support::ScopedVariable kiv("KIV_CODE_CA_CERTIFICATE", c.kiv);
    test_support::ScopedVariable ssl("SSL_CERT_FILE", c.ssl);
    const auto source = select_ca_source();
    ASSERT_EQ(source.has_value(), c.source.has_value());
    if (source) {
      EXPECT_EQ(source->source_env, *c.source);
    }
  }
}

}  // namespace
}  // namespace http_client
