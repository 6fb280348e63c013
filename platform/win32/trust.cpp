#include "platform/trust.hpp"

#include <windows.h>
// after windows.h, which they need
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <vector>

namespace platform {

// The system's verification state and our view of its provider data, which points into it
// and so lives exactly as long.
struct TrustState {
  HANDLE handle = nullptr;
  GUID action{};
  CryptProviderData data;
  std::vector<CryptProviderSgnr> signers;
  // Per signer its countersigners; per signer and countersigner their chains.
  std::vector<std::vector<CryptProviderSgnr>> counter_signers;
  std::vector<std::vector<CryptProviderCert>> chains;
  std::vector<std::vector<CertContext>> contexts;
};

namespace {

GUID native_guid(const Guid& guid) {
  GUID out{};
  out.Data1 = guid.data1;
  out.Data2 = guid.data2;
  out.Data3 = guid.data3;
  std::copy(std::begin(guid.data4), std::end(guid.data4), std::begin(out.Data4));
  return out;
}

std::uint64_t file_time(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void copy_signer(TrustState& state, CRYPT_PROVIDER_SGNR* native, CryptProviderSgnr& out) {
  out.cb_struct = sizeof(CryptProviderSgnr);
  out.verify_as_of = file_time(native->sftVerifyAsOf);
  out.signer_type = native->dwSignerType;
  out.error = native->dwError;
  auto& chain = state.chains.emplace_back();
  auto& contexts = state.contexts.emplace_back();
  chain.reserve(native->csCertChain);
  contexts.reserve(native->csCertChain);
  for (DWORD i = 0; i < native->csCertChain; ++i) {
    CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(native, i);
    if (cert == nullptr) break;
    CertContext& context = contexts.emplace_back();
    if (cert->pCert != nullptr) {
      context.cert_encoding_type = cert->pCert->dwCertEncodingType;
      context.cert_encoded = cert->pCert->pbCertEncoded;
      context.cert_encoded_size = cert->pCert->cbCertEncoded;
    }
    CryptProviderCert& copy = chain.emplace_back();
    copy.cb_struct = sizeof(CryptProviderCert);
    copy.cert = &context;
    copy.trusted_root = cert->fTrustedRoot != FALSE;
    copy.self_signed = cert->fSelfSigned != FALSE;
    copy.revoked_reason = cert->dwRevokedReason;
    copy.error = cert->dwError;
  }
  out.cs_cert_chain = static_cast<std::uint32_t>(chain.size());
  out.pas_cert_chain = chain.empty() ? nullptr : chain.data();
}

// Our copy of what the system's state holds; the vectors are sized before anything points
// into them.
void copy_provider_data(TrustState& state) {
  state.data.cb_struct = sizeof(CryptProviderData);
  CRYPT_PROVIDER_DATA* native = ::WTHelperProvDataFromStateData(state.handle);
  if (native == nullptr) return;
  state.data.final_error = native->dwFinalError;
  std::size_t chains = 0;
  for (DWORD s = 0; s < native->csSigners; ++s) {
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(native, s, FALSE, 0);
    if (signer != nullptr) chains += 1 + signer->csCounterSigners;
  }
  state.chains.reserve(chains);
  state.contexts.reserve(chains);
  state.signers.resize(native->csSigners);
  state.counter_signers.resize(native->csSigners);
  for (DWORD s = 0; s < native->csSigners; ++s) {
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(native, s, FALSE, 0);
    if (signer == nullptr) continue;
    copy_signer(state, signer, state.signers[s]);
    auto& counters = state.counter_signers[s];
    counters.resize(signer->csCounterSigners);
    for (DWORD c = 0; c < signer->csCounterSigners; ++c) {
      CRYPT_PROVIDER_SGNR* counter = ::WTHelperGetProvSignerFromChain(native, s, TRUE, c);
      if (counter != nullptr) copy_signer(state, counter, counters[c]);
    }
    state.signers[s].cs_counter_signers = static_cast<std::uint32_t>(counters.size());
    state.signers[s].pas_counter_signers = counters.empty() ? nullptr : counters.data();
  }
  state.data.cs_signers = static_cast<std::uint32_t>(state.signers.size());
  state.data.pas_signers = state.signers.empty() ? nullptr : state.signers.data();
}

}  // namespace

std::int32_t win_verify_trust(void* window, const Guid& action, WintrustData& data) {
  GUID native_action = native_guid(action);
  WINTRUST_FILE_INFO file{};
  WINTRUST_DATA native{};
  native.cbStruct = sizeof native;
  native.pPolicyCallbackData = data.policy_callback_data;
  native.pSIPClientData = data.sip_client_data;
  native.dwUIChoice = data.ui_choice;
  native.fdwRevocationChecks = data.revocation_checks;
  native.dwUnionChoice = data.union_choice;
  GUID known_subject{};
  if (data.file != nullptr) {
    file.cbStruct = sizeof file;
    file.pcwszFilePath = reinterpret_cast<LPCWSTR>(data.file->file_path);
    file.hFile = reinterpret_cast<HANDLE>(data.file->file);
    if (data.file->known_subject != nullptr) {
      known_subject = native_guid(*data.file->known_subject);
      file.pgKnownSubject = &known_subject;
    }
    native.pFile = &file;
  }
  native.dwStateAction = data.state_action;
  native.hWVTStateData = data.state_data != nullptr ? data.state_data->handle : nullptr;
  native.pwszURLReference = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(data.url_reference));
  native.dwProvFlags = data.prov_flags;
  native.dwUIContext = data.ui_context;

  if (data.state_action == wtd::stateaction_close && data.state_data == nullptr) {
    return trust_result::invalid_argument;
  }
  const LONG result = ::WinVerifyTrust(static_cast<HWND>(window), &native_action, &native);

  if (data.state_action == wtd::stateaction_close) {
    delete data.state_data;
    data.state_data = nullptr;
  } else if (data.state_action == wtd::stateaction_verify) {
    auto* state = new TrustState;
    state->handle = native.hWVTStateData;
    state->action = native_action;
    copy_provider_data(*state);
    data.state_data = state;
  }
  return result;
}

CryptProviderData* wt_helper_prov_data_from_state_data(TrustState* state) {
  return state == nullptr ? nullptr : &state->data;
}

std::uint32_t cert_get_name_string(const CertContext* cert, std::uint32_t type, std::uint32_t flags,
                                   const void* type_parameter, char16_t* name, std::uint32_t size) {
  PCCERT_CONTEXT context = nullptr;
  if (cert != nullptr && cert->cert_encoded != nullptr && cert->cert_encoded_size != 0) {
    context = ::CertCreateCertificateContext(cert->cert_encoding_type, cert->cert_encoded,
                                             cert->cert_encoded_size);
  }
  if (context == nullptr) {
    // No certificate has no name: the empty string.
    if (name != nullptr && size != 0) name[0] = u'\0';
    return 1;
  }
  const DWORD written =
      ::CertGetNameStringW(context, type, flags, const_cast<void*>(type_parameter),
                           reinterpret_cast<LPWSTR>(name), name == nullptr ? 0 : size);
  ::CertFreeCertificateContext(context);
  return written;
}

}  // namespace platform
