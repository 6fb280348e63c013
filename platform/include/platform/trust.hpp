#pragma once
// Authenticode trust verification at the level of WinVerifyTrust and the WTHelper* and
// CertGetNameStringW calls after it. The structures carry the Windows fields that callers
// read, under their Windows meaning; the POSIX back end verifies with OpenSSL against the
// "ROOT" store (OpenSSL's default verify locations, SSL_CERT_FILE and SSL_CERT_DIR).

#include <cstddef>
#include <cstdint>

#include "platform/handle.hpp"

namespace platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// WINTRUST_ACTION_GENERIC_VERIFY_V2 {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr Guid wintrust_action_generic_verify_v2{
    0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

namespace wtd {
inline constexpr std::uint32_t ui_none = 2;             // WTD_UI_NONE
inline constexpr std::uint32_t revoke_none = 0;         // WTD_REVOKE_NONE
inline constexpr std::uint32_t revoke_wholechain = 1;   // WTD_REVOKE_WHOLECHAIN
inline constexpr std::uint32_t choice_file = 1;         // WTD_CHOICE_FILE
inline constexpr std::uint32_t stateaction_ignore = 0;  // WTD_STATEACTION_IGNORE
inline constexpr std::uint32_t stateaction_verify = 1;  // WTD_STATEACTION_VERIFY
inline constexpr std::uint32_t stateaction_close = 2;   // WTD_STATEACTION_CLOSE
inline constexpr std::uint32_t revocation_check_chain_exclude_root = 0x80;  // provider flag
}  // namespace wtd

// HRESULTs that the verification answers with.
namespace trust_result {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t invalid_argument =
    static_cast<std::int32_t>(0x80070057);  // E_INVALIDARG
inline constexpr std::int32_t provider_unknown = static_cast<std::int32_t>(0x800B0001);
inline constexpr std::int32_t action_unknown = static_cast<std::int32_t>(0x800B0002);
inline constexpr std::int32_t subject_form_unknown = static_cast<std::int32_t>(0x800B0003);
inline constexpr std::int32_t no_signature =
    static_cast<std::int32_t>(0x800B0100);  // TRUST_E_NOSIGNATURE
inline constexpr std::int32_t cert_expired =
    static_cast<std::int32_t>(0x800B0101);  // CERT_E_EXPIRED
inline constexpr std::int32_t cert_critical =
    static_cast<std::int32_t>(0x800B0105);  // CERT_E_CRITICAL
inline constexpr std::int32_t cert_untrusted_root = static_cast<std::int32_t>(0x800B0109);
inline constexpr std::int32_t cert_chaining =
    static_cast<std::int32_t>(0x800B010A);  // CERT_E_CHAINING
inline constexpr std::int32_t trust_fail = static_cast<std::int32_t>(0x800B010B);  // TRUST_E_FAIL
inline constexpr std::int32_t cert_revoked =
    static_cast<std::int32_t>(0x800B010C);  // CERT_E_REVOKED
inline constexpr std::int32_t cert_revocation_failure = static_cast<std::int32_t>(0x800B010E);
inline constexpr std::int32_t cert_wrong_usage = static_cast<std::int32_t>(0x800B0110);
inline constexpr std::int32_t no_signer_cert = static_cast<std::int32_t>(0x80096002);
inline constexpr std::int32_t counter_signer = static_cast<std::int32_t>(0x80096003);
inline constexpr std::int32_t cert_signature = static_cast<std::int32_t>(0x80096004);
inline constexpr std::int32_t time_stamp =
    static_cast<std::int32_t>(0x80096005);  // TRUST_E_TIME_STAMP
inline constexpr std::int32_t bad_digest =
    static_cast<std::int32_t>(0x80096010);  // TRUST_E_BAD_DIGEST
inline constexpr std::int32_t basic_constraints = static_cast<std::int32_t>(0x80096019);
inline constexpr std::int32_t bad_signature =
    static_cast<std::int32_t>(0x80090006);  // NTE_BAD_SIGNATURE
inline constexpr std::int32_t hash_value =
    static_cast<std::int32_t>(0x80091007);  // CRYPT_E_HASH_VALUE
}  // namespace trust_result

// HRESULT_FROM_WIN32 for a system error met while reading the file.
constexpr std::int32_t hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<std::int32_t>((code & 0xFFFFu) | 0x80070000u);
}

struct WintrustFileInfo {
  std::uint32_t cb_struct = 32;
  const char16_t* file_path = nullptr;        // pcwszFilePath, NUL-terminated
  NativeHandle file = invalid_native_handle;  // hFile: the file is read through it alone
  const Guid* known_subject = nullptr;
};

// The verification state that WTD_STATEACTION_VERIFY leaves behind until
// WTD_STATEACTION_CLOSE.
struct TrustState;

struct WintrustData {
  std::uint32_t cb_struct = 88;
  void* policy_callback_data = nullptr;
  void* sip_client_data = nullptr;
  std::uint32_t ui_choice = 0;
  std::uint32_t revocation_checks = 0;
  std::uint32_t union_choice = 0;
  WintrustFileInfo* file = nullptr;
  std::uint32_t state_action = 0;
  TrustState* state_data = nullptr;  // hWVTStateData
  const char16_t* url_reference = nullptr;
  std::uint32_t prov_flags = 0;
  std::uint32_t ui_context = 0;
  void* signature_settings = nullptr;
};

// CERT_CONTEXT: the DER encoding of one certificate.
struct CertContext {
  std::uint32_t cert_encoding_type = 1;  // X509_ASN_ENCODING
  const std::uint8_t* cert_encoded = nullptr;
  std::uint32_t cert_encoded_size = 0;
};

// CRYPT_PROVIDER_CERT, as far as callers read it.
struct CryptProviderCert {
  std::uint32_t cb_struct = 0;
  const CertContext* cert = nullptr;  // pCert
  bool trusted_root = false;          // fTrustedRoot
  bool self_signed = false;           // fSelfSigned
  std::uint32_t revoked_reason = 0;   // dwRevokedReason
  std::uint32_t error = 0;            // dwError
};

// CRYPT_PROVIDER_SGNR: a signer or a countersigner with its certificate chain, leaf first.
struct CryptProviderSgnr {
  std::uint32_t cb_struct = 0;
  std::uint64_t verify_as_of = 0;  // sftVerifyAsOf, 100 ns since 1601
  std::uint32_t cs_cert_chain = 0;
  CryptProviderCert* pas_cert_chain = nullptr;
  std::uint32_t signer_type = 0;
  std::uint32_t error = 0;  // dwError: 0 or the HRESULT that judged this signer
  std::uint32_t cs_counter_signers = 0;
  CryptProviderSgnr* pas_counter_signers = nullptr;
};

// CRYPT_PROVIDER_DATA, as far as callers read it.
struct CryptProviderData {
  std::uint32_t cb_struct = 0;
  std::uint32_t cs_signers = 0;
  CryptProviderSgnr* pas_signers = nullptr;
  std::uint32_t final_error = 0;  // dwFinalError
};

// WinVerifyTrust. `window` is the HWND (unused without a user interface). With
// WTD_STATEACTION_VERIFY the state is left in `data.state_data` whatever the result, and must
// be given back with WTD_STATEACTION_CLOSE.
std::int32_t win_verify_trust(void* window, const Guid& action, WintrustData& data);

// WTHelperProvDataFromStateData: null for a null state.
CryptProviderData* wt_helper_prov_data_from_state_data(TrustState* state);

// WTHelperGetProvSignerFromChain: the signer at `signer_index`, or with `counter_signer` its
// countersigner at `counter_signer_index`; null when there is none.
CryptProviderSgnr* wt_helper_get_prov_signer_from_chain(CryptProviderData* data,
                                                        std::uint32_t signer_index,
                                                        bool counter_signer,
                                                        std::uint32_t counter_signer_index);

// WTHelperGetProvCertFromChain: the chain entry at `index` (0 is the leaf), or null.
CryptProviderCert* wt_helper_get_prov_cert_from_chain(CryptProviderSgnr* signer,
                                                      std::uint32_t index);

namespace cert_name {
inline constexpr std::uint32_t simple_display_type = 4;  // CERT_NAME_SIMPLE_DISPLAY_TYPE
}

// CertGetNameStringW. Returns the number of UTF-16 units written including the NUL; with a
// null buffer or a size of 0 the size needed. A name longer than the buffer is cut short and
// still NUL-terminated. A certificate without a name gives the empty string (1).
std::uint32_t cert_get_name_string(const CertContext* cert, std::uint32_t type, std::uint32_t flags,
                                   const void* type_parameter, char16_t* name, std::uint32_t size);

}  // namespace platform
