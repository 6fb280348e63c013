/*
 * Renders a CustomCaError as a message for users, as a structured debug text and as a link to its
 * underlying error. The three methods each visit the variant in value_ with one lambda per
 * alternative, so a new alternative needs a case in all of them.
 */
#include "http-client/custom_ca_error.hpp"

namespace http_client {

// Appended only to failures that a different bundle file could cure: reading, parsing and
// registering. The two client build failures go without it.
const std::string_view ca_bundle_hint =
    "If you set KIV_CODE_CA_CERTIFICATE or SSL_CERT_FILE, ensure it points to a PEM file "
    "containing one or more CERTIFICATE blocks, or unset it to use system roots.";

namespace {

// Merges several lambdas into one callable for std::visit. The using-declaration brings their call
// operators into one overload set; without it, a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

std::string text(const std::filesystem::path& path) {
  return path.string();
}

std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

}  // namespace

std::string CustomCaError::display() const {
  // Copied into a std::string so that it can be joined with operator+ in the lambdas, which also
  // makes each of them return std::string, as std::visit needs one common result type.
  const std::string hint(ca_bundle_hint);
  return std::visit(
      Overload{
          [&](const ReadCaFile& e) {
            return "Failed to read CA certificate file " + text(e.path) + " selected by " +
                   std::string(e.source_env) + ": " + e.source.display() + ". " + hint;
          },
          [&](const InvalidCaFile& e) {
            // The detail is plain text from the PEM parser rather than an error object, so it is
            // inserted directly. With the detail "no certificates found in PEM file", that text
            // stands between the variable's name and the hint.
            return "Failed to load CA certificates from " + text(e.path) + " selected by " +
                   std::string(e.source_env) + ": " + e.detail + ". " + hint;
          },
          [&](const RegisterCertificate& e) {
            // The index is printed as stored, already counted from 1: index 2 gives "Failed to
            // parse certificate #2 from ...".
            return "Failed to parse certificate #" + std::to_string(e.certificate_index) +
                   " from " + text(e.path) + " selected by " + std::string(e.source_env) + ": " +
                   e.source.display() + ". " + hint;
          },
          [&](const BuildClientWithCustomCa& e) {
            return "Failed to build HTTP client while using CA bundle from " + text(e.path) + " (" +
                   std::string(e.source_env) + "): " + e.source.display();
          },
          [&](const BuildClientWithSystemRoots& e) {
            return "Failed to build HTTP client while using system root certificates: " +
                   e.source.display();
          },
          [&](const RegisterTlsRootCertificate& e) {
            return "Failed to register certificate #" + std::to_string(e.certificate_index) +
                   " from " + text(e.path) + " selected by " + std::string(e.source_env) +
                   " in OpenSSL root store: " + e.source.display() + ". " + hint;
          },
      },
      value_);
}

// Names the alternative and its fields and uses the debug form of the nested error, where
// display() uses the readable one. The hint is left out.
std::string CustomCaError::debug() const {
  return std::visit(
      Overload{
          [](const ReadCaFile& e) {
            return "ReadCaFile { source_env: \"" + std::string(e.source_env) +
                   "\", path: " + quoted(e.path) + ", source: " + e.source.debug() + " }";
          },
          [](const InvalidCaFile& e) {
            return "InvalidCaFile { source_env: \"" + std::string(e.source_env) +
                   "\", path: " + quoted(e.path) + ", detail: \"" + e.detail + "\" }";
          },
          [](const RegisterCertificate& e) {
            return "RegisterCertificate { source_env: \"" + std::string(e.source_env) +
                   "\", path: " + quoted(e.path) +
                   ", certificate_index: " + std::to_string(e.certificate_index) +
                   ", source: " + e.source.debug() + " }";
          },
          [](const BuildClientWithCustomCa& e) {
            return "BuildClientWithCustomCa { source_env: \"" + std::string(e.source_env) +
                   "\", path: " + quoted(e.path) + ", source: " + e.source.debug() + " }";
          },
          [](const BuildClientWithSystemRoots& e) {
            // Written with parentheses instead of named fields, as the nested error is all this
            // alternative shows.
            return "BuildClientWithSystemRoots(" + e.source.debug() + ")";
          },
          [](const RegisterTlsRootCertificate& e) {
            return "RegisterTlsRootCertificate { source_env: \"" + std::string(e.source_env) +
                   "\", path: " + quoted(e.path) +
                   ", certificate_index: " + std::to_string(e.certificate_index) +
                   ", source: " + e.source.debug() + " }";
          },
      },
      value_);
}

// The pointer refers to an error stored inside value_, so it is valid only while this object lives
// and keeps its value. The lambdas must take their argument by reference, or the address would be
// that of a dying copy, and they spell out the return type because the addresses and nullptr
// differ in type. InvalidCaFile gives null because it carries only text; callers must test for
// that.
const ErrorObject* CustomCaError::source() const {
  return std::visit(
      Overload{
          [](const ReadCaFile& e) -> const ErrorObject* { return &e.source; },
          [](const InvalidCaFile&) -> const ErrorObject* { return nullptr; },
          [](const RegisterCertificate& e) -> const ErrorObject* { return &e.source; },
          [](const BuildClientWithCustomCa& e) -> const ErrorObject* { return &e.source; },
          [](const BuildClientWithSystemRoots& e) -> const ErrorObject* { return &e.source; },
          [](const RegisterTlsRootCertificate& e) -> const ErrorObject* { return &e.source; },
      },
      value_);
}

}  // namespace http_client
