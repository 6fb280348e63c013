// Prepares a Wine prefix as a user's Windows machine for whole runs of the setup program:
//   root FILE    trusts the DER certificate FILE as a root (the machine's ROOT store)
//   crl FILE     adds the DER CRL FILE to the machine's CA store
//   proxy LIST   the current user's static proxy list ("127.0.0.1:8080"), as the
//                Internet Settings hold it; "none" leaves a direct connection
// Roots added by an earlier run carry a name of their own and are removed first, so the
// store holds the latest test PKI only. Exits with 0, or 1 with a message on error.
#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const wchar_t test_root_name[] = L"kiv test root";

bool read_file(const char* path, std::vector<BYTE>& bytes) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  BYTE chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  std::fclose(file);
  return !bytes.empty();
}

int fail(const char* what, const char* detail) {
  std::fprintf(stderr, "windows machine: %s %s (error %lu)\n", what, detail, GetLastError());
  return 1;
}

// The machine's own part of a system store, in the registry: what is added there stays, and
// it can be enumerated and changed without the roots the system supplies itself.
HCERTSTORE machine_store(const wchar_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                       name);
}

bool is_test_root(PCCERT_CONTEXT certificate) {
  wchar_t name[64] = {};
  DWORD size = sizeof name;
  return CertGetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, name, &size) &&
         std::wcscmp(name, test_root_name) == 0;
}

void remove_earlier_roots(HCERTSTORE store) {
  std::vector<PCCERT_CONTEXT> found;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if (is_test_root(certificate)) found.push_back(CertDuplicateCertificateContext(certificate));
  }
  // Deleting frees the context.
  for (PCCERT_CONTEXT old : found) CertDeleteCertificateFromStore(old);
}

bool add_root(HCERTSTORE store, const std::vector<BYTE>& der) {
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    return false;
  }
  CRYPT_DATA_BLOB name{sizeof test_root_name,
                       reinterpret_cast<BYTE*>(const_cast<wchar_t*>(test_root_name))};
  const bool named = CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0, &name);
  CertFreeCertificateContext(added);
  return named;
}

void put_dword(std::vector<BYTE>& blob, DWORD value) {
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(value >> (8 * i)));
}

void put_text(std::vector<BYTE>& blob, const std::string& text) {
  put_dword(blob, static_cast<DWORD>(text.size()));
  blob.insert(blob.end(), text.begin(), text.end());
}

// The connection settings as the Internet options store them: a version, a change counter,
// the kinds of connection (1 direct, 2 through the proxy list), the proxy list, the bypass
// list and the automatic configuration address.
bool set_proxy(const std::string& list) {
  std::vector<BYTE> blob;
  put_dword(blob, 0x46);
  put_dword(blob, 0);
  put_dword(blob, list == "none" ? 1 : 3);
  put_text(blob, list == "none" ? "" : list);
  put_text(blob, "");
  put_text(blob, "");
  for (int i = 0; i < 8; ++i) put_dword(blob, 0);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\"
                      L"Connections",
                      0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok = RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                                 static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  HCERTSTORE roots = machine_store(L"ROOT");
  HCERTSTORE authorities = machine_store(L"CA");
  if (roots == nullptr || authorities == nullptr) return fail("cannot open", "the stores");
  remove_earlier_roots(roots);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string action = argv[i];
    const char* value = argv[i + 1];
    std::vector<BYTE> der;
    if (action == "proxy") {
      if (!set_proxy(value)) return fail("cannot set the proxy", value);
    } else if (action == "root") {
      if (!read_file(value, der) || !add_root(roots, der)) return fail("cannot add root", value);
    } else if (action == "crl") {
      if (!read_file(value, der) ||
          !CertAddEncodedCRLToStore(authorities, X509_ASN_ENCODING, der.data(),
                                    static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                    nullptr)) {
        return fail("cannot add CRL", value);
      }
    } else {
      return fail("unknown action", argv[i]);
    }
  }
  CertCloseStore(authorities, 0);
  CertCloseStore(roots, 0);
  return 0;
}
