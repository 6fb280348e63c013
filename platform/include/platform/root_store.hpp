#pragma once
// The current user's "ROOT" certificate store as the TLS client reads it: the certificates
// valid for server authentication (CertOpenSystemStoreW and CertEnumCertificatesInStore on
// Windows; on POSIX OpenSSL's default verify locations, where SSL_CERT_FILE and SSL_CERT_DIR
// name the file and the directory instead).

#include <memory>
#include <string>
#include <vector>

struct x509_st;  // the TLS library's certificate

namespace platform {

struct SystemRootCertificates {
  std::vector<std::string> certificates;  // DER, in store order, each once
  std::vector<std::string> errors;        // what could not be read, one text each
  // Where the back end read the store with the TLS library: for each certificate, the
  // library's own parse of exactly its DER (null where it holds more, such as trust settings),
  // so that the roots are not parsed twice. Empty where the back end has none.
  std::vector<std::shared_ptr<x509_st>> parsed;
};

SystemRootCertificates load_system_root_certificates();

}  // namespace platform
