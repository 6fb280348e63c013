#pragma once
// The current user's "ROOT" certificate store as the TLS client reads it: the certificates
// valid for server authentication (CertOpenSystemStoreW and CertEnumCertificatesInStore on
// Windows; on POSIX OpenSSL's default verify locations, where SSL_CERT_FILE and SSL_CERT_DIR
// name the file and the directory instead).

#include <string>
#include <vector>

namespace platform {

struct SystemRootCertificates {
  std::vector<std::string> certificates;  // DER, in store order, each once
  std::vector<std::string> errors;        // what could not be read, one text each
};

SystemRootCertificates load_system_root_certificates();

}  // namespace platform
