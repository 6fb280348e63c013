#pragma once
// A squid proxy on 127.0.0.1 that demands proxy authentication for everything, NTLM through
// the test support's own helper, Negotiate through squid's Kerberos helper, or both in a
// given order, and logs the user of each request. It is started in a temporary directory (as
// an unprivileged user when the tests run as root) and stopped by its process id when
// destroyed.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test-support/temp_dir.hpp"

namespace test_support {

class Squid {
 public:
  enum class Auth { Ntlm, Negotiate };
  struct Options {
    // The schemes the proxy's 407 offers, in this order.
    std::vector<Auth> auth = {Auth::Ntlm};
    // Negotiate: the keytab with the service key, and the environment (KRB5_CONFIG ...).
    std::string keytab;
    std::map<std::string, std::string> environment;
    // Every request goes on through this proxy on 127.0.0.1 (a CONNECT proxy of the tests).
    std::optional<std::uint16_t> parent_port;
  };

  // The running proxy, or why it cannot run on this machine.
  static std::expected<std::unique_ptr<Squid>, std::string> start(const Options& options);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  // The last lines of squid's own log, for failure messages.
  std::string log_tail() const;
  // The user name of each request squid has logged so far, in order ("-" for none).
  std::vector<std::string> users() const;

 private:
  Squid() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
