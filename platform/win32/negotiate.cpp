#include "platform/negotiate.hpp"

namespace platform {

// The Negotiate package picks NTLM itself when Kerberos cannot serve.
bool negotiate_can_start(std::string_view) {
  return true;
}

}  // namespace platform
