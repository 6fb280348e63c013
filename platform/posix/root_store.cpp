/*
 * Gathers the root certificates OpenSSL would look up by default, first from one PEM file, then
 * from a colon-separated list of directories. load_system_root_certificates picks the paths and
 * drives a Collector, whose directory pass hands matching files to its file pass, which feeds
 * certificates to add. One set of encodings is shared by these sources, so a root found twice is
 * returned once. Reported problems are appended to the errors and do not end the run.
 */
#include "platform/root_store.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace platform {

namespace {

// The entry names OpenSSL's directory lookup reads: "<8 hex digits>.<number>".
bool is_hashed_name(std::string_view name) {
  // The shortest fit is ten characters, so the size test also keeps name[8] in range. "0a1b2c3d.0"
  // passes; "0a1b2c3d.r0" fails on the r.
  if (name.size() < 10 || name[8] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

// A root whose extended key usage leaves out server authentication serves other purposes.
bool serves_tls_servers(X509* certificate) {
  const uint32_t usage = X509_get_extended_key_usage(certificate);
  return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0 ||
         (usage & XKU_SSL_SERVER) != 0 || usage == UINT32_MAX;
}

class Collector {
 public:
  explicit Collector(SystemRootCertificates& out) : out_(out) {}

  // Reads every certificate of a PEM file; `required` makes a missing file an error.
  void read_file(const std::string& path, bool required) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (required) out_.errors.push_back("cannot open " + path);
      return;
    }
    if (!S_ISREG(info.st_mode)) {
      if (required) out_.errors.push_back(path + " is not a file");
      return;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) {
      out_.errors.push_back("cannot open " + path);
      ERR_clear_error();
      return;
    }
    // Stays null if a block fails to parse, in which case nothing from the file is added.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (infos == nullptr) {
      out_.errors.push_back("cannot read certificates from " + path);
      ERR_clear_error();
      return;
    }
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      // An entry may hold only a key or a CRL, and then has no certificate.
      if (X509* certificate = sk_X509_INFO_value(infos, i)->x509) add(certificate);
    }
    // This drops the stack's references; certificates kept in the result live on through the extra
    // reference taken in add.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
  }

  void read_directory(const std::string& path, bool required) {
    struct CloseDir {
      void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
    if (!dir) {
      if (required) out_.errors.push_back("cannot open directory " + path);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (is_hashed_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    // readdir promises no order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    // The name was just listed, so a dangling link is an error even where the directory itself was
    // optional.
    for (const std::string& name : names) read_file(path + "/" + name, true);
  }

 private:
  void add(X509* certificate) {
    if (!serves_tls_servers(certificate)) return;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return;
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    // The set takes a copy, so this must come before the bytes are moved out.
    if (!seen_.insert(bytes).second) return;
    out_.certificates.push_back(std::move(bytes));
    // The DER leaves out the trust settings of a TRUSTED CERTIFICATE block; a parse that holds
    // them would be judged by them, so it is not handed on.
    const bool bare = X509_get0_trust_objects(certificate) == nullptr &&
                      X509_get0_reject_objects(certificate) == nullptr &&
                      X509_alias_get0(certificate, nullptr) == nullptr &&
                      X509_keyid_get0(certificate, nullptr) == nullptr;
    if (bare && X509_up_ref(certificate) == 1) {
      out_.parsed.emplace_back(certificate, &X509_free);
    } else {
      // The empty entry keeps parsed in step with certificates, index for index.
      out_.parsed.emplace_back();
    }
  }

  SystemRootCertificates& out_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

SystemRootCertificates load_system_root_certificates() {
  SystemRootCertificates out;
  Collector collector(out);
  const char* file = std::getenv(X509_get_default_cert_file_env());
  // A path named by the environment must exist, while the built-in default may be missing without
  // an error.
  collector.read_file(file != nullptr ? file : X509_get_default_cert_file(), file != nullptr);
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  const std::string_view list = dirs != nullptr ? dirs : X509_get_default_cert_dir();
  std::size_t start = 0;
  // Empty items are skipped: "/a::/b" gives 0 to 2, then the empty 3 to 3, then 4 to 6, and start
  // becomes 7, past the size of 6.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) {
      collector.read_directory(std::string(list.substr(start, end - start)), dirs != nullptr);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace platform
