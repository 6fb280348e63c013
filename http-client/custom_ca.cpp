/*
 * Picks a PEM bundle from the environment, turns it into DER certificates and builds a transport
 * client that has them as added roots. Control runs from build_client_with_ca_policy through
 * select_ca_source and load_custom_ca_bundle to read_ca_bundle_text, which does the parsing
 * without touching files or events. Once a bundle is selected, a failure at any step is returned
 * as an error and never falls back to the system roots alone. Failures are also emitted as warning
 * events at the point where they become a CustomCaError.
 */
#include "http-client/custom_ca.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "platform/environment.hpp"
#include "utils/base64.hpp"
#include "utils/events.hpp"
#include "utils/tls-provider/crypto_provider.hpp"
#include "utils/utf.hpp"

namespace http_client {

namespace {

constexpr std::string_view events_target = "ulvan_http_client::custom_ca";
constexpr std::string_view trimming_failure =
    "failed to extract certificate data from TRUSTED CERTIFICATE: invalid DER length";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. An empty search text must not be passed: it matches at every position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The certificate inside a trusted-certificate block: its DER length says where the trust
// data begins.
std::optional<std::string> trim_der(const std::string& der) {
  const std::size_t n = der.size();
  if (n < 2) return std::nullopt;
  // Byte 0 is the tag, which is not examined; byte 1 starts the length. Below 0x80 it is the
  // length itself: 0x03 keeps 2 + 3 = 5 bytes and cuts whatever follows.
  const auto length_byte = static_cast<unsigned char>(der[1]);
  if (length_byte < 0x80) {
    if (std::size_t(length_byte) + 2 > n) return std::nullopt;
    return der.substr(0, length_byte + 2u);
  }
  // In the long form the low bits count the length bytes that follow: 0x82 0x01 0x00 gives k = 2
  // and value 256, so 256 + 2 + 2 = 260 bytes are kept. A count of zero is the indefinite form,
  // which DER does not allow. The bound on k also keeps the reads in the loop inside the data.
  const std::size_t k = length_byte - 0x80u;
  if (k == 0 || k + 2 > n) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // Tested before the shift, which would otherwise drop high bits and turn a huge length into a
    // small one. Counting bytes would not do, as leading zero bytes may make k larger than 8.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
    value = (value << 8) | static_cast<unsigned char>(der[2 + i]);
  }
  if (value > std::numeric_limits<std::uint64_t>::max() - k - 2) return std::nullopt;
  const std::uint64_t total = value + k + 2;
  if (total > n) return std::nullopt;
  return der.substr(0, static_cast<std::size_t>(total));
}

// Splits at each "\n" and each "\r", so "\r\n" yields an additional empty line, which adds nothing
// to a section's content. The views point into the given text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// For "-----BEGIN CERTIFICATE-----" the prefix takes 11 of 27 characters and the closing dashes 5,
// leaving the 11 of "CERTIFICATE". The match is exact: a line with blanks before or after the
// dashes is not a marker.
std::optional<std::string_view> label_of(std::string_view line, std::string_view kind) {
  const std::string prefix = "-----" + std::string(kind) + " ";
  if (!line.starts_with(prefix) || !line.ends_with("-----") || line.size() < prefix.size() + 5) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - 5);
}

}  // namespace

std::optional<std::string> non_empty_env_var(std::string_view name) {
  auto value = platform::get_environment_variable(name);
  if (!value || value->empty() || !utils::is_utf8(*value)) return std::nullopt;
  return value;
}

// Only the variable's value decides, not whether the file can be read: an empty first variable
// gives way to the second, but a first one naming a missing file is still selected and fails
// later, on loading.
std::optional<CaSource> select_ca_source() {
  if (auto path = non_empty_env_var("KIV_CODE_CA_CERTIFICATE")) {
    return CaSource{"KIV_CODE_CA_CERTIFICATE", std::filesystem::path(*path)};
  }
  if (auto path = non_empty_env_var("SSL_CERT_FILE")) {
    return CaSource{"SSL_CERT_FILE", std::filesystem::path(*path)};
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> read_ca_bundle_text(std::string_view input,
                                                                         bool* normalized,
                                                                         bool* had_crl) {
  std::string text(input);
  // Holds for the whole input: one trusted block makes every certificate go through trim_der. An
  // ordinary certificate comes out unchanged there, because its DER length already covers all its
  // bytes.
  const bool trimming = text.find("TRUSTED CERTIFICATE") != std::string::npos;
  if (trimming) {
    replace_all(text, "BEGIN TRUSTED CERTIFICATE", "BEGIN CERTIFICATE");
    replace_all(text, "END TRUSTED CERTIFICATE", "END CERTIFICATE");
    // Both flags are only ever set to true, and possibly before a later parse failure, so the
    // caller must start them at false and may read them even when an error is returned.
    if (normalized) *normalized = true;
  }
  std::vector<std::string> certificates;
  std::optional<std::string> label;  // inside a section
  std::string content;
  for (std::string_view line : lines_of(text)) {
    if (!label) {
      if (auto begin = label_of(line, "BEGIN")) {
        label = std::string(*begin);
        content.clear();
      }
      // Text outside sections, such as a comment above a certificate, is ignored.
      continue;
    }
    if (label_of(line, "BEGIN")) {
      return std::unexpected("failed to parse PEM file: section " + *label +
                             " has a BEGIN line inside it");
    }
    if (auto end = label_of(line, "END")) {
      if (*end != *label) {
        return std::unexpected("failed to parse PEM file: section " + *label +
                               " ends with the END line of " + std::string(*end));
      }
      // Done for sections of every label, so broken base64 in a block that would be dropped still
      // refuses the whole bundle.
      auto decoded = utils::base64_decode(content);
      if (!decoded) {
        return std::unexpected("failed to parse PEM file: section " + *label +
                               " holds invalid base64");
      }
      if (*label == "CERTIFICATE") {
        if (trimming) {
          auto trimmed = trim_der(*decoded);
          if (!trimmed) return std::unexpected(std::string(trimming_failure));
          decoded = std::move(trimmed);
        }
        certificates.push_back(std::move(*decoded));
      } else if (*label == "X509 CRL") {
        // CRLs are only noted and other labels are dropped silently; neither counts as a
        // certificate.
        if (had_crl) *had_crl = true;
      }
      label.reset();
      continue;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') content += c;
    }
  }
  // Reached with an open section when the text was cut off before its END line.
  if (label) {
    return std::unexpected("failed to parse PEM file: section " + *label + " has no END line");
  }
  if (certificates.empty())
    return std::unexpected(std::string("no certificates found in PEM file"));
  return certificates;
}

std::expected<std::vector<std::string>, CustomCaError> load_custom_ca_bundle(
    const CaSource& source) {
  const std::vector<utils::events::Field> where{{"source_env", std::string(source.source_env)},
                                                {"ca_path", source.path.string()}};
  auto fail = [&](CustomCaError error) {
    auto fields = where;
    fields.push_back({"error", error.display()});
    utils::events::emit(events_target, utils::events::Level::Warn,
                        "failed to load custom CA bundle", std::move(fields));
    return std::unexpected(std::move(error));
  };

  // Opening a stream reports no cause of failure by itself; clearing errno first keeps a stale
  // value from being taken for one, and it is read right after the open because later calls may
  // change it.
  errno = 0;
  std::ifstream file(source.path, std::ios::binary);
  const int open_error = errno;
  std::string text;
  if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  std::error_code status_error;
  // Some platforms let a directory be opened like a file, so it is detected separately and its
  // error takes precedence over errno.
  const bool directory = std::filesystem::is_directory(source.path, status_error);
  if (!file.is_open() || file.bad() || directory) {
    const int os = directory         ? static_cast<int>(std::errc::is_a_directory)
                   : open_error != 0 ? open_error
                                     : static_cast<int>(std::errc::io_error);
    return fail(CustomCaError::ReadCaFile{source.source_env, source.path, IoError::from_os(os)});
  }
  bool normalized = false;
  bool had_crl = false;
  auto certificates = read_ca_bundle_text(text, &normalized, &had_crl);
  // Both notices come before the result is checked, so they are also emitted for a bundle that is
  // then refused.
  if (normalized) {
    utils::events::emit(events_target, utils::events::Level::Info,
                        "normalizing OpenSSL TRUSTED CERTIFICATE labels in custom CA bundle",
                        where);
  }
  if (had_crl) {
    utils::events::emit(events_target, utils::events::Level::Info,
                        "ignoring X509 CRL entries found in custom CA bundle", where);
  }
  if (!certificates) {
    return fail(CustomCaError::InvalidCaFile{source.source_env, source.path,
                                             std::move(certificates.error())});
  }
  auto fields = where;
  fields.push_back({"certificate_count", std::to_string(certificates->size())});
  utils::events::emit(events_target, utils::events::Level::Info,
                      "loaded certificates from custom CA bundle", std::move(fields));
  return std::move(*certificates);
}

std::expected<std::shared_ptr<TransportClient>, CustomCaError> build_client_with_ca_policy(
    TransportBuilder builder) {
  const auto source = select_ca_source();
  if (!source) {
    utils::events::emit(
        events_target, utils::events::Level::Info,
        "using system root certificates because no CA override environment variable was "
        "selected",
        {{"ulvan_ca_certificate_configured", "false"}, {"ssl_cert_file_configured", "false"}});
    auto built = std::move(builder).build();
    if (!built) {
      utils::events::emit(events_target, utils::events::Level::Warn,
                          "failed to build client while using system root certificates",
                          {{"error", built.error().display()}});
      return std::unexpected(
          CustomCaError(CustomCaError::BuildClientWithSystemRoots{built.error()}));
    }
    return std::move(*built);
  }

  utils::tls_provider::ensure_crypto_provider();
  const std::vector<utils::events::Field> where{{"source_env", std::string(source->source_env)},
                                                {"ca_path", source->path.string()}};
  utils::events::emit(events_target, utils::events::Level::Info,
                      "building the HTTP client with the OpenSSL backend for the custom CA bundle",
                      where);
  // Set only when a bundle is selected; the branch for system roots leaves the builder's backend
  // as it was.
  builder.tls_backend(TlsBackend::TlsLibrary);
  auto certificates = load_custom_ca_bundle(*source);
  if (!certificates) return std::unexpected(std::move(certificates.error()));
  // All or nothing: the first certificate that is refused ends the build. The reported index
  // starts at 1 and counts certificates only, so in a file with a certificate, a CRL and a
  // certificate the last one is number 2.
  for (std::size_t i = 0; i < certificates->size(); ++i) {
    auto certificate = TransportCertificate::from_der((*certificates)[i]);
    if (!certificate) {
      auto fields = where;
      fields.push_back({"certificate_index", std::to_string(i + 1)});
      fields.push_back({"error", certificate.error().display()});
      utils::events::emit(events_target, utils::events::Level::Warn,
                          "failed to register CA certificate", std::move(fields));
      return std::unexpected(CustomCaError(CustomCaError::RegisterCertificate{
          source->source_env, source->path, i + 1, certificate.error()}));
    }
    builder.add_root_certificate(std::move(*certificate));
  }
  auto built = std::move(builder).build();
  if (!built) {
    auto fields = where;
    fields.push_back({"error", built.error().display()});
    utils::events::emit(events_target, utils::events::Level::Warn,
                        "failed to build client after loading custom CA bundle", std::move(fields));
    return std::unexpected(CustomCaError(
        CustomCaError::BuildClientWithCustomCa{source->source_env, source->path, built.error()}));
  }
  return std::move(*built);
}

}  // namespace http_client
