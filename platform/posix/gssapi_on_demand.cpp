// The GSS-API calls libcurl makes for Negotiate proxy authentication, answered by the system's
// GSS-API library loaded on first use. Linked directly, that library and Kerberos behind it
// (seven shared libraries) would be mapped and bound at every start of the program, though
// only a proxy that asks for Negotiate needs them.
#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_generic.h>

namespace platform::posix {
namespace {

// The static runs dlopen once, on the first call, even when several threads arrive together. A
// null result is kept too, so a failed load is not tried again in this process. The library is
// never closed, which keeps the function pointers cached below valid. RTLD_LOCAL keeps its symbols
// out of the global scope, where they would share names with the functions defined here.
void* gssapi_library() {
  static void* const library = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
  return library;
}

template <typename Function>
Function* gssapi_function(const char* name) {
  void* const library = gssapi_library();
  // The lookup goes through the library's own handle, so it does not search the program, whose
  // definitions have the same names. Null stands for a missing library and a missing symbol alike,
  // so callers need one test.
  return library == nullptr ? nullptr : reinterpret_cast<Function*>(::dlsym(library, name));
}

// What every call answers when the library cannot be loaded.
OM_uint32 unavailable(OM_uint32* minor_status) {
  // GSS-API callers may pass null here. Only the minor status is written; the caller's other
  // outputs keep the values they came with.
  if (minor_status != nullptr) *minor_status = 0;
  return GSS_S_UNAVAILABLE;
}

// GSS_C_NT_HOSTBASED_SERVICE, 1.2.840.113554.1.2.1.4: compared by value, never by address.
gss_OID_desc hostbased_service{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

}  // namespace
}  // namespace platform::posix

using platform::posix::gssapi_function;
using platform::posix::unavailable;

// This is a variable, not a call, so no forwarder can look it up on first use; it has to point at
// a descriptor of the program's own before the library is loaded.
gss_OID gss_nt_service_name = &platform::posix::hostbased_service;

OM_uint32 gss_init_sec_context(OM_uint32* minor_status, gss_cred_id_t claimant_cred_handle,
                               gss_ctx_id_t* context_handle, gss_name_t target_name,
                               gss_OID mech_type, OM_uint32 req_flags, OM_uint32 time_req,
                               gss_channel_bindings_t input_chan_bindings, gss_buffer_t input_token,
                               gss_OID* actual_mech_type, gss_buffer_t output_token,
                               OM_uint32* ret_flags, OM_uint32* time_rec) {
  // decltype only names this function's type, so nothing calls itself here, and the pointer's
  // signature follows the header's declaration. The static keeps the result of the first lookup,
  // null included; later calls go straight through. The other forwarders work the same way.
  static auto* const call = gssapi_function<decltype(gss_init_sec_context)>("gss_init_sec_context");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, claimant_cred_handle, context_handle, target_name, mech_type, req_flags,
              time_req, input_chan_bindings, input_token, actual_mech_type, output_token, ret_flags,
              time_rec);
}

// If the library never loaded, gss_init_sec_context created no context either, so the early return
// leaves none behind.
OM_uint32 gss_delete_sec_context(OM_uint32* minor_status, gss_ctx_id_t* context_handle,
                                 gss_buffer_t output_token) {
  static auto* const call =
      gssapi_function<decltype(gss_delete_sec_context)>("gss_delete_sec_context");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, context_handle, output_token);
}

// The name handed back belongs to the loaded library and is given back through gss_release_name
// below, which reaches the same library.
OM_uint32 gss_import_name(OM_uint32* minor_status, gss_buffer_t input_name_buffer,
                          gss_OID input_name_type, gss_name_t* output_name) {
  static auto* const call = gssapi_function<decltype(gss_import_name)>("gss_import_name");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, input_name_buffer, input_name_type, output_name);
}

OM_uint32 gss_display_name(OM_uint32* minor_status, gss_name_t input_name,
                           gss_buffer_t output_name_buffer, gss_OID* output_name_type) {
  static auto* const call = gssapi_function<decltype(gss_display_name)>("gss_display_name");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, input_name, output_name_buffer, output_name_type);
}

// Without the library there is no text even for the status that unavailable returns.
// message_context stays as it was, so a caller that loops until it is 0 must set it to 0 first.
OM_uint32 gss_display_status(OM_uint32* minor_status, OM_uint32 status_value, int status_type,
                             gss_OID mech_type, OM_uint32* message_context,
                             gss_buffer_t status_string) {
  static auto* const call = gssapi_function<decltype(gss_display_status)>("gss_display_status");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, status_value, status_type, mech_type, message_context, status_string);
}

OM_uint32 gss_inquire_context(OM_uint32* minor_status, gss_ctx_id_t context_handle,
                              gss_name_t* src_name, gss_name_t* targ_name, OM_uint32* lifetime_rec,
                              gss_OID* mech_type, OM_uint32* ctx_flags, int* locally_initiated,
                              int* open) {
  static auto* const call = gssapi_function<decltype(gss_inquire_context)>("gss_inquire_context");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, context_handle, src_name, targ_name, lifetime_rec, mech_type, ctx_flags,
              locally_initiated, open);
}

// The buffer's memory came from the loaded library, for example through gss_wrap or
// gss_display_name, so it must be released there and not with the program's own free.
OM_uint32 gss_release_buffer(OM_uint32* minor_status, gss_buffer_t buffer) {
  static auto* const call = gssapi_function<decltype(gss_release_buffer)>("gss_release_buffer");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, buffer);
}

OM_uint32 gss_release_name(OM_uint32* minor_status, gss_name_t* input_name) {
  static auto* const call = gssapi_function<decltype(gss_release_name)>("gss_release_name");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, input_name);
}

// conf_state and the output buffer are unwritten when the library is unavailable; check the
// returned status before reading them.
OM_uint32 gss_wrap(OM_uint32* minor_status, gss_ctx_id_t context_handle, int conf_req_flag,
                   gss_qop_t qop_req, gss_buffer_t input_message_buffer, int* conf_state,
                   gss_buffer_t output_message_buffer) {
  static auto* const call = gssapi_function<decltype(gss_wrap)>("gss_wrap");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, context_handle, conf_req_flag, qop_req, input_message_buffer,
              conf_state, output_message_buffer);
}

// conf_state follows both buffers here, while gss_wrap has it between them.
OM_uint32 gss_unwrap(OM_uint32* minor_status, gss_ctx_id_t context_handle,
                     gss_buffer_t input_message_buffer, gss_buffer_t output_message_buffer,
                     int* conf_state, gss_qop_t* qop_state) {
  static auto* const call = gssapi_function<decltype(gss_unwrap)>("gss_unwrap");
  if (call == nullptr) return unavailable(minor_status);
  return call(minor_status, context_handle, input_message_buffer, output_message_buffer, conf_state,
              qop_state);
}
