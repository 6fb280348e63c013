#pragma once
// A Kerberos realm of the tests' own: an MIT KDC on 127.0.0.1 with its database, a service
// key for a proxy ("HTTP/localhost" and "HTTP/127.0.0.1") in a keytab, and a user with a
// ticket in a credential cache, all in a temporary directory. The KDC runs in the foreground
// and is stopped by its process id when the realm is destroyed.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "test-support/temp_dir.hpp"

namespace test_support {

class KerberosRealm {
 public:
  // The realm with the user's ticket, or why it cannot be made on this machine.
  static std::expected<std::unique_ptr<KerberosRealm>, std::string> start();
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  std::string keytab() const;
  // KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5CCNAME for the realm, and no replay cache (the
  // proxy's helper runs as another user).
  std::map<std::string, std::string> environment() const;

 private:
  KerberosRealm() = default;
  TempDir dir_;
  pid_t kdc_ = -1;
};

}  // namespace test_support
