#include "platform/negotiate.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_generic.h>

#include <string>

namespace platform {

namespace {

// SPNEGO, 1.3.6.1.5.5.2: the mechanism of HTTP's Negotiate.
gss_OID_desc spnego{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

}  // namespace

bool negotiate_can_start(std::string_view host) {
  // The service name and the first step the way libcurl's Negotiate makes them.
  std::string service = "HTTP@" + std::string(host);
  gss_buffer_desc service_buffer{service.size(), service.data()};
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  if (GSS_ERROR(gss_import_name(&minor, &service_buffer, gss_nt_service_name, &name))) {
    return false;
  }
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc token{0, nullptr};
  const OM_uint32 major = gss_init_sec_context(
      &minor, GSS_C_NO_CREDENTIAL, &context, name, &spnego, GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG,
      0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
  gss_release_buffer(&minor, &token);
  if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  gss_release_name(&minor, &name);
  return !GSS_ERROR(major);
}

}  // namespace platform
