#include "platform/trust.hpp"

namespace platform {

// The chain accessors read only the provider data, which both back ends fill alike.
CryptProviderSgnr* wt_helper_get_prov_signer_from_chain(CryptProviderData* data,
                                                        std::uint32_t signer_index,
                                                        bool counter_signer,
                                                        std::uint32_t counter_signer_index) {
  if (data == nullptr || signer_index >= data->cs_signers || data->pas_signers == nullptr) {
    return nullptr;
  }
  CryptProviderSgnr* signer = &data->pas_signers[signer_index];
  if (!counter_signer) return signer;
  if (counter_signer_index >= signer->cs_counter_signers ||
      signer->pas_counter_signers == nullptr) {
    return nullptr;
  }
  return &signer->pas_counter_signers[counter_signer_index];
}

CryptProviderCert* wt_helper_get_prov_cert_from_chain(CryptProviderSgnr* signer,
                                                      std::uint32_t index) {
  if (signer == nullptr || index >= signer->cs_cert_chain || signer->pas_cert_chain == nullptr) {
    return nullptr;
  }
  return &signer->pas_cert_chain[index];
}

}  // namespace platform
