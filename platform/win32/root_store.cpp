#include "platform/root_store.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform {
namespace {

// A root whose extended key usage leaves out server authentication serves other purposes;
// one without the extension (or with every usage) serves them all.
bool serves_tls_servers(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) {
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<std::byte> memory(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(memory.data());
  if (!::CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

}  // namespace

SystemRootCertificates load_system_root_certificates() {
  SystemRootCertificates out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    out.errors.push_back("cannot open the ROOT store: win32 error " +
                         std::to_string(::GetLastError()));
    return out;
  }
  std::unordered_set<std::string> seen;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    if (!serves_tls_servers(certificate)) continue;
    std::string der(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                    certificate->cbCertEncoded);
    if (seen.insert(der).second) out.certificates.push_back(std::move(der));
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace platform
