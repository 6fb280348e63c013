#pragma once
// Whether the system's Negotiate authentication can begin with a server.

#include <string_view>

namespace platform {

// True when Negotiate can make its first token for the HTTP service on `host` under the
// current user's logon. Windows' Negotiate package falls back to NTLM by itself, so there it
// always can; GSS-API needs Kerberos credentials for that service (a ticket of the user, and
// a service the realm knows). Blocking: it may ask the KDC for a service ticket.
bool negotiate_can_start(std::string_view host);

}  // namespace platform
