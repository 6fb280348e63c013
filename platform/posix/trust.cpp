/*
 * Offers a WinVerifyTrust-like interface over the authenticode verifier. win_verify_trust checks
 * the request, has the file verified and, for a verify action, turns the verdict into linked
 * provider structures owned by a TrustState. The caller holds that state through state_data, reads
 * it with wt_helper_prov_data_from_state_data, and must call again with the close action to free
 * it. cert_get_name_string works on the certificate contexts found there, parsing their DER anew
 * on each request for a display name.
 */
#include "platform/trust.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/authenticode_signature.hpp"

namespace platform {

// What a verification leaves behind: the provider data and everything it points into.
struct TrustState {
  // This points at signer, which points at counter_signer and the chain arrays, so a filled state
  // must stay at one address and is handled through a pointer.
  CryptProviderData data;
  CryptProviderSgnr signer;
  CryptProviderSgnr counter_signer;
  std::vector<CryptProviderCert> signer_chain;
  std::vector<CryptProviderCert> counter_signer_chain;
  // Held by pointer so that each context keeps its address while the vector grows.
  std::vector<std::unique_ptr<CertContext>> contexts;
  std::vector<std::vector<std::uint8_t>> encodings;
};

namespace {

// File times count 100-nanosecond steps from 1601, so a time_t of 1 becomes 116444736010000000.
// Times before 1601 become 0.
constexpr std::uint64_t file_time_of(std::time_t t) {
  constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
  const std::int64_t seconds = static_cast<std::int64_t>(t) + seconds_1601_to_1970;
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) * 10000000u;
}

void fill_chain(TrustState& state, const std::vector<authenticode::ChainEntry>& chain,
                std::vector<CryptProviderCert>& out) {
  for (const auto& entry : chain) {
    // The DER is copied because the state outlives the verdict it is built from.
    state.encodings.push_back(entry.der);
    auto context = std::make_unique<CertContext>();
    context->cert_encoded = state.encodings.back().data();
    context->cert_encoded_size = static_cast<std::uint32_t>(state.encodings.back().size());
    CryptProviderCert cert;
    cert.cb_struct = sizeof(CryptProviderCert);
    cert.cert = context.get();
    cert.trusted_root = entry.trusted_root;
    cert.self_signed = entry.self_signed;
    out.push_back(cert);
    // Moving the owner leaves the context where it is, so the pointer stored in cert stays good.
    state.contexts.push_back(std::move(context));
  }
}

void fill_signer(TrustState& state, const authenticode::SignerVerdict& verdict,
                 CryptProviderSgnr& signer, std::vector<CryptProviderCert>& chain) {
  signer.cb_struct = sizeof(CryptProviderSgnr);
  signer.verify_as_of = file_time_of(verdict.verified_as_of);
  signer.error = static_cast<std::uint32_t>(verdict.error);
  fill_chain(state, verdict.chain, chain);
  signer.cs_cert_chain = static_cast<std::uint32_t>(chain.size());
  // Taken only after the chain is complete, since a later push could move the array.
  signer.pas_cert_chain = chain.empty() ? nullptr : chain.data();
}

std::unique_ptr<TrustState> state_of(const authenticode::Verdict& verdict) {
  auto state = std::make_unique<TrustState>();
  // Every encoding is stored before the contexts point into it, so reserve once.
  std::size_t certs = 0;
  // The sum of both chains is an upper bound for each array: with 3 signer and 2 timestamp
  // certificates, room for 5 is reserved everywhere.
  if (verdict.signer) certs += verdict.signer->chain.size();
  if (verdict.timestamp) certs += verdict.timestamp->chain.size();
  state->encodings.reserve(certs);
  state->signer_chain.reserve(certs);
  state->counter_signer_chain.reserve(certs);

  state->data.cb_struct = sizeof(CryptProviderData);
  state->data.final_error = static_cast<std::uint32_t>(verdict.result);
  if (verdict.signer) {
    fill_signer(*state, *verdict.signer, state->signer, state->signer_chain);
    state->data.cs_signers = 1;
    state->data.pas_signers = &state->signer;
    // The counter signer hangs off the signer, so a timestamp is recorded only when there is a
    // signer.
    if (verdict.timestamp) {
      fill_signer(*state, *verdict.timestamp, state->counter_signer, state->counter_signer_chain);
      state->signer.cs_counter_signers = 1;
      state->signer.pas_counter_signers = &state->counter_signer;
    }
  }
  return state;
}

std::u16string utf16_of(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // Unless a sequence decodes, one replacement character is written and one byte skipped, so
    // 0xC3 0x41 yields U+FFFD and then "A".
    std::uint32_t cp = 0xFFFD;
    std::size_t length = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      if (need != 0 && i + need <= utf8.size()) {
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        std::uint32_t value = b & (0xFFu >> (need + 1));
        bool ok = true;
        for (std::size_t k = 1; k < need; ++k) {
          const auto c = static_cast<unsigned char>(utf8[i + k]);
          ok = ok && (c & 0xC0) == 0x80;
          value = (value << 6) | (c & 0x3F);
        }
        if (ok && value <= 0x10FFFF) {
          cp = value;
          length = need;
        }
      }
    }
    if (cp >= 0x10000) {
      // Characters beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

// The simple display name: the subject's first common name, else its organisational unit,
// organisation or e-mail address.
std::u16string simple_display_name(const CertContext& context) {
  if (context.cert_encoded == nullptr || context.cert_encoded_size == 0) return {};
  // d2i_X509 advances the pointer it is given, so it works on a local copy.
  const unsigned char* p = context.cert_encoded;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(context.cert_encoded_size)), X509_free);
  if (!cert) return {};
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, value);
    // The first attribute present decides: if its text cannot be converted, the name is empty and
    // later kinds are not tried.
    if (size < 0) return {};
    std::u16string name =
        utf16_of(std::string_view(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size)));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

}  // namespace

std::int32_t win_verify_trust(void* /*window*/, const Guid& action, WintrustData& data) {
  if (action != wintrust_action_generic_verify_v2) return trust_result::action_unknown;
  if (data.cb_struct < sizeof(std::uint32_t)) return trust_result::invalid_argument;

  // Closing comes before the file checks because it needs only state_data. Resetting the pointer
  // makes a second close return invalid_argument instead of deleting twice.
  if (data.state_action == wtd::stateaction_close) {
    if (data.state_data == nullptr) return trust_result::invalid_argument;
    delete data.state_data;
    data.state_data = nullptr;
    return trust_result::success;
  }
  if (data.state_action != wtd::stateaction_verify &&
      data.state_action != wtd::stateaction_ignore) {
    return trust_result::invalid_argument;
  }
  // state_data must be null on entry, or the state of an earlier verification would be overwritten
  // and leaked.
  if (data.union_choice != wtd::choice_file || data.file == nullptr ||
      data.file->file == invalid_native_handle || data.ui_choice != wtd::ui_none ||
      data.state_data != nullptr) {
    return trust_result::invalid_argument;
  }
  const bool revocation = data.revocation_checks == wtd::revoke_wholechain;
  const auto verdict = authenticode::verify_file(static_cast<int>(data.file->file), revocation);
  if (data.state_action == wtd::stateaction_verify) {
    // Ownership passes to the caller whatever the verdict, so a failed verification needs closing
    // too.
    data.state_data = state_of(verdict).release();
  }
  return verdict.result;
}

// The result points into the state and ends with it; callers must not free it.
CryptProviderData* wt_helper_prov_data_from_state_data(TrustState* state) {
  return state == nullptr ? nullptr : &state->data;
}

std::uint32_t cert_get_name_string(const CertContext* cert, std::uint32_t type,
                                   std::uint32_t /*flags*/, const void* /*type_parameter*/,
                                   char16_t* name, std::uint32_t size) {
  std::u16string text;
  if (cert != nullptr && type == cert_name::simple_display_type) {
    text = simple_display_name(*cert);
  }
  // Counts include the NUL, so a missing certificate or another name type still needs 1.
  const auto needed = static_cast<std::uint32_t>(text.size() + 1);
  if (name == nullptr || size == 0) return needed;
  // One place is kept for the NUL. With "Example" and a size of 4, three characters are copied and
  // 4 is returned; a null name or zero size returns the needed 8.
  const std::uint32_t copied = std::min(needed, size) - 1;
  std::copy_n(text.begin(), copied, name);
  name[copied] = u'\0';
  return copied + 1;
}

}  // namespace platform
