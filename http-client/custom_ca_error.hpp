/*
 * Holds one of six failure records in a variant and presents it through the ErrorObject interface.
 * A caller can print the error, follow its cause through source(), or read value() to see which
 * step failed and with which file.
 */
#pragma once
// Why a CA bundle from the environment could not be used.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "http-client/error_chain.hpp"
#include "http-client/transport_error.hpp"

namespace http_client {

class CustomCaError final : public ErrorObject {
 public:
  struct ReadCaFile {
    // A view, not a copy: the characters it points to must outlive this error and every copy of
    // it.
    std::string_view source_env;
    std::filesystem::path path;
    IoError source;
  };
  struct InvalidCaFile {
    std::string_view source_env;
    std::filesystem::path path;
    std::string detail;
  };
  struct RegisterCertificate {
    std::string_view source_env;
    std::filesystem::path path;
    std::size_t certificate_index = 0;  // from 1
    TransportError source;
  };
  struct BuildClientWithCustomCa {
    std::string_view source_env;
    std::filesystem::path path;
    TransportError source;
  };
  struct BuildClientWithSystemRoots {
    TransportError source;
  };
  struct RegisterTlsRootCertificate {
    std::string_view source_env;
    std::filesystem::path path;
    std::size_t certificate_index = 0;  // from 1
    TlsError source;
  };
  using Variant =
      std::variant<ReadCaFile, InvalidCaFile, RegisterCertificate, BuildClientWithCustomCa,
                   BuildClientWithSystemRoots, RegisterTlsRootCertificate>;

  // Deliberately usable as an implicit conversion, so a function returning CustomCaError can
  // return one of the records directly. A type that Variant cannot hold fails to compile.
  template <class V>
  CustomCaError(V value) : value_(std::move(value)) {}

  const Variant& value() const { return value_; }

  std::string display() const override;
  std::string debug() const override;
  const ErrorObject* source() const override;

 private:
  Variant value_;
};

// The advice that ends the texts about an unusable bundle.
extern const std::string_view ca_bundle_hint;

}  // namespace http_client
