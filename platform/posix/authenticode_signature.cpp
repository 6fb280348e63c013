/*
 * Verifies the Authenticode signature embedded in a PE file and reports the signer's certificate
 * chain and, where one is present, the timestamp's. verify_file follows a chain of digests: the
 * signer's signature covers its signed attributes, these carry the digest of the indirect data,
 * and the indirect data carries the image hash that the file must reproduce. Certificates are
 * judged only after that, the timestamp's first, because a verified timestamp sets the moment at
 * which the signer's chain is evaluated. The main signature and both timestamp forms share
 * verify_signer_info and judge_chain. Bytes spans and the certificate pointers found by
 * signer_certificate borrow from parsed structures, which must outlive them.
 */
#include "platform/posix/authenticode_signature.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "platform/posix/authenticode_pe.hpp"
#include "platform/trust.hpp"

namespace platform::authenticode {
namespace {

namespace result = trust_result;

// Turns an OpenSSL free function into a stateless deleter type, so a unique_ptr using it needs no
// function pointer at construction.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// Drops one reference on each certificate as well as the stack itself; needed for stacks from get1
// functions, which hand out their own references.
struct StackOfX509Free {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackOfX509Free>;
// Frees only the stack, not the certificates in it. pool_of fills such a stack with borrowed
// pointers, and releasing them here would free certificates that a PKCS7 still owns.
struct StackOfX509Shallow {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509ViewPtr = std::unique_ptr<STACK_OF(X509), StackOfX509Shallow>;
struct StackOfCrlFree {
  void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), StackOfCrlFree>;

// OPENSSL_free is a macro, not a function, so it cannot be an argument of the Deleter template.
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

using Bytes = std::span<const std::uint8_t>;

constexpr const char* spc_indirect_data_oid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* spc_pe_image_data_oid = "1.3.6.1.4.1.311.2.1.15";
// The unsigned attribute that holds an RFC 3161 token; verify_timestamp recognises the older
// PKCS#9 form by its NID instead.
constexpr const char* rfc3161_countersign_oid = "1.3.6.1.4.1.311.3.3.1";

// The second argument, 1, accepts dotted numbers only, never a short or long name. The result is
// null if the conversion fails.
ObjectPtr oid(const char* text) {
  return ObjectPtr(OBJ_txt2obj(text, 1));
}

// A null object, or a text that cannot be converted, counts as a mismatch, so callers need no
// check of their own before the comparison.
bool same_oid(const ASN1_OBJECT* a, const char* text) {
  const ObjectPtr b = oid(text);
  return a != nullptr && b && OBJ_cmp(a, b.get()) == 0;
}

// The digests an Authenticode signature may name; anything else (MD5 included) is refused.
const EVP_MD* digest_for(const ASN1_OBJECT* algorithm) {
  if (algorithm == nullptr) return nullptr;
  switch (OBJ_obj2nid(algorithm)) {
    case NID_sha1:
      return EVP_sha1();
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// One-shot digest; `md` must not be null. nullopt means that OpenSSL failed, which callers must
// keep apart from a digest that merely differs.
std::optional<std::vector<std::uint8_t>> digest_of(const EVP_MD* md, Bytes bytes) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1 ||
      length != out.size()) {
    return std::nullopt;
  }
  return out;
}

// The length is compared first, so memcmp never reads past the shorter value; an absent octet
// string equals nothing.
bool equal(Bytes a, const ASN1_OCTET_STRING* b) {
  return b != nullptr && static_cast<std::size_t>(ASN1_STRING_length(b)) == a.size() &&
         std::memcmp(ASN1_STRING_get0_data(b), a.data(), a.size()) == 0;
}

// Returns a view, not a copy: it is valid only while the ASN.1 string's owner lives. A null string
// gives an empty span.
Bytes bytes_of(const ASN1_STRING* s) {
  if (s == nullptr || ASN1_STRING_length(s) < 0) return {};
  return {ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// DER of a whole value: true when the encoding is one element that fills `bytes` exactly
// (trailing zero bytes allowed, the padding that quadword alignment leaves).
bool consumed_exactly(const unsigned char* end_of_value, Bytes bytes, bool allow_zero_padding) {
  // The d2i functions move their pointer past what they parsed, so the distance from the start is
  // the encoded size. With 1013 bytes used out of 1016, the last three must be zero if padding is
  // allowed; otherwise the value is refused.
  const auto used = static_cast<std::size_t>(end_of_value - bytes.data());
  if (used > bytes.size()) return false;
  if (!allow_zero_padding) return used == bytes.size();
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Gives a PKCS7 only when it is SignedData with a content field, so callers may follow
// d.sign->contents without testing it again. The size limit is there because d2i_PKCS7 takes a
// long.
Pkcs7Ptr parse_pkcs7(Bytes der, bool allow_zero_padding) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || !consumed_exactly(p, der, allow_zero_padding)) return nullptr;
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return nullptr;
  }
  return p7;
}

// One DER element header: tag, class and the content's bounds, all inside `bytes`.
struct Element {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  Bytes content;
  Bytes rest;  // what follows the element
};

// Splits off the first element without interpreting it. For the bytes 30 03 02 01 05 ff the header
// is 2 bytes and the length 3, so content is 02 01 05 and rest is ff. Callers that expect a single
// element must check that rest is empty.
std::optional<Element> read_element(Bytes bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
  const unsigned char* p = bytes.data();
  long length = 0;
  Element e;
  const int flags = ASN1_get_object(&p, &length, &e.tag, &e.cls, static_cast<long>(bytes.size()));
  // 0x80 marks an error, 0x21 an indefinite length: neither is DER.
  if ((flags & 0x80) != 0 || flags == 0x21 || length < 0) return std::nullopt;
  const auto header = static_cast<std::size_t>(p - bytes.data());
  // The length is compared by subtraction after the header is known to fit, so the sum cannot
  // overflow and both subspan calls below stay in range.
  if (header > bytes.size() || static_cast<std::size_t>(length) > bytes.size() - header) {
    return std::nullopt;
  }
  e.constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
  e.content = bytes.subspan(header, static_cast<std::size_t>(length));
  e.rest = bytes.subspan(header + static_cast<std::size_t>(length));
  return e;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
struct IndirectData {
  // Borrowed from the parsed PKCS7, so this struct must not outlive it; image_digest below is a
  // copy. The outer tag and length are left out because the PKCS#7 message digest covers only the
  // content octets.
  Bytes signed_bytes;  // the content octets of the outer SEQUENCE: what the signer hashed
  const EVP_MD* md = nullptr;
  std::vector<std::uint8_t> image_digest;
};

// Takes the signed content apart by hand down to the DigestInfo, since the exact bytes are needed
// for hashing as well as the parsed values. Any deviation from the expected shape gives nullopt,
// which verify_file reports as no_signature.
std::optional<IndirectData> read_indirect_data(PKCS7* p7) {
  PKCS7* contents = p7->d.sign->contents;
  // The type is tested first because `d` is a union: `d.other` is the member in use only for
  // content types that OpenSSL has no structure for.
  if (!same_oid(contents->type, spc_indirect_data_oid) || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE) {
    return std::nullopt;
  }
  // For a SEQUENCE held in an ASN1_TYPE, OpenSSL keeps the whole encoding, header included, so
  // read_element has to peel off the outer header.
  const Bytes whole = bytes_of(contents->d.other->value.sequence);
  const auto outer = read_element(whole);
  if (!outer || outer->tag != V_ASN1_SEQUENCE || !outer->constructed || !outer->rest.empty()) {
    return std::nullopt;
  }
  IndirectData data;
  data.signed_bytes = outer->content;

  const auto attribute = read_element(outer->content);
  if (!attribute || attribute->tag != V_ASN1_SEQUENCE || !attribute->constructed) {
    return std::nullopt;
  }
  const auto type = read_element(attribute->content);
  if (!type || type->tag != V_ASN1_OBJECT) return std::nullopt;
  // d2i_ASN1_OBJECT wants the complete element, header included. Its end is where `rest` begins,
  // which holds even when `rest` is empty. The PE image OID takes 10 content bytes, so the size
  // here is 12.
  const auto type_size = static_cast<std::size_t>(type->rest.data() - attribute->content.data());
  const unsigned char* tp = attribute->content.data();
  ObjectPtr type_oid(d2i_ASN1_OBJECT(nullptr, &tp, static_cast<long>(type_size)));
  // Indirect data that describes some other kind of subject than a PE image is refused.
  if (!type_oid || !same_oid(type_oid.get(), spc_pe_image_data_oid)) return std::nullopt;

  // What follows the first attribute must be the DigestInfo and nothing else. X509_SIG has the
  // same layout, an algorithm identifier and an octet string, so its parser is used here.
  const Bytes digest_info = attribute->rest;
  const unsigned char* dp = digest_info.data();
  X509SigPtr sig(d2i_X509_SIG(nullptr, &dp, static_cast<long>(digest_info.size())));
  if (!sig || !consumed_exactly(dp, digest_info, false)) return std::nullopt;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  const ASN1_OBJECT* algorithm_oid = nullptr;
  X509_ALGOR_get0(&algorithm_oid, nullptr, nullptr, algorithm);
  data.md = digest_for(algorithm_oid);
  if (data.md == nullptr) return std::nullopt;
  const Bytes value = bytes_of(digest);
  // A digest of the wrong length for its algorithm is refused here, so SHA-256 must come with
  // exactly 32 bytes.
  if (value.size() != static_cast<std::size_t>(EVP_MD_get_size(data.md))) return std::nullopt;
  data.image_digest.assign(value.begin(), value.end());
  return data;
}

// Looks the signer up by issuer name and serial number. The result is borrowed from `certs` and is
// null when nothing matches; verify_signer_info turns that null into no_signer_cert.
X509* signer_certificate(PKCS7_SIGNER_INFO* si, STACK_OF(X509) * certs) {
  if (si->issuer_and_serial == nullptr || certs == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                        si->issuer_and_serial->serial);
}

// A signer info over `content`: its signed attributes carry the content's digest (and, when
// asked for, its type), and its signature covers those attributes.
std::int32_t verify_signer_info(PKCS7_SIGNER_INFO* si, X509* signer, Bytes content,
                                const char* content_type_oid, bool content_type_required) {
  if (signer == nullptr) return result::no_signer_cert;
  const ASN1_OBJECT* digest_oid = nullptr;
  X509_ALGOR_get0(&digest_oid, nullptr, nullptr, si->digest_alg);
  const EVP_MD* md = digest_for(digest_oid);
  if (md == nullptr) return result::bad_signature;
  // PKCS#7 also allows a signature directly over the content, without attributes. That form is
  // refused, since the checks below depend on the signed attributes.
  STACK_OF(X509_ATTRIBUTE)* attributes = si->auth_attr;
  if (attributes == nullptr || sk_X509_ATTRIBUTE_num(attributes) == 0) {
    return result::bad_signature;
  }

  // A content type that is present must match even where it is optional; the flag only decides
  // whether it may be absent. This keeps a signature made over one kind of content from being
  // accepted for another.
  const ASN1_TYPE* type = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
  if (type != nullptr) {
    if (type->type != V_ASN1_OBJECT || content_type_oid == nullptr ||
        !same_oid(type->value.object, content_type_oid)) {
      return result::bad_signature;
    }
  } else if (content_type_required) {
    return result::bad_signature;
  }
  const auto digest = digest_of(md, content);
  if (!digest) return result::trust_fail;
  // This ties the content to the attributes; the signature check below then ties the attributes to
  // the signer's key. Neither is enough without the other.
  if (!equal(*digest, PKCS7_digest_from_attributes(attributes))) return result::hash_value;

  // In the message the attributes carry an implicit context tag, but the signature is computed
  // over them encoded as a SET. PKCS7_ATTR_VERIFY writes that tag and keeps the received order, as
  // sorting them again could change the signed bytes. OpenSSL allocates the buffer because
  // `encoded` starts as null.
  unsigned char* encoded = nullptr;
  const int encoded_size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (encoded_size <= 0) return result::bad_signature;
  const std::unique_ptr<unsigned char, OpenSslFree> owned(encoded);
  EVP_PKEY* key = X509_get0_pubkey(signer);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const Bytes signature = bytes_of(si->enc_digest);
  // `md` hashes the encoded attributes, so one algorithm serves both for the content digest and
  // for the signature.
  if (key == nullptr || !ctx || signature.empty() ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), encoded,
                       static_cast<std::size_t>(encoded_size)) != 1) {
    return result::bad_signature;
  }
  return result::success;
}

// The null test must come first, because ASN1_TIME_to_tm fills in the current time for a null
// argument, and a missing time would then look like a valid one. timegm reads the fields as UTC,
// whatever the local time zone.
std::optional<std::time_t> to_time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

// Called only when chain building has failed, so even an unlisted code must yield a failure: the
// default gives trust_fail. A certificate that is not yet valid shares cert_expired with one whose
// time has run out.
std::int32_t from_verify_error(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return result::cert_expired;
    // The chain did reach a self-signed certificate, but not one the store trusts. The next group
    // is different: there the chain could not be completed at all.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return result::cert_untrusted_root;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return result::cert_chaining;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return result::cert_signature;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
      return result::basic_constraints;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return result::cert_critical;
    case X509_V_ERR_INVALID_PURPOSE:
      return result::cert_wrong_usage;
    default:
      return result::trust_fail;
  }
}

// A CRL that can speak for `subject`: signed by `issuer`, current, and without critical
// extensions we do not understand (delta CRLs, partitions).
bool usable_crl(X509_CRL* crl, X509* issuer, std::time_t now) {
  // CRLs are looked up by issuer name alone, so the signature check is what proves that this one
  // comes from the issuer's key.
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) return false;
  const ASN1_TIME* last = X509_CRL_get0_lastUpdate(crl);
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  if (last == nullptr || X509_cmp_time(last, &now) > 0) return false;
  // nextUpdate is optional in a CRL; without it there is no end date to compare.
  if (next != nullptr && X509_cmp_time(next, &now) < 0) return false;
  for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
    X509_EXTENSION* ext = X509_CRL_get_ext(crl, i);
    if (ext != nullptr && X509_EXTENSION_get_critical(ext) != 0) return false;
  }
  return true;
}

// Revocation of every certificate but the root, from the store's CRLs only. A certificate
// no current CRL of its issuer speaks for has an unknown status, which fails.
std::int32_t check_revocation(X509_STORE_CTX* ctx, STACK_OF(X509) * chain) {
  // CRLs are measured against the present, not against the timestamp at which judge_chain
  // evaluates the certificates' validity.
  const std::time_t now = std::time(nullptr);
  const int count = sk_X509_num(chain);
  // The chain runs from leaf to root, so each issuer is the next entry. With leaf, intermediate
  // and root, the first two are checked; a chain of one certificate has nothing to check and
  // succeeds.
  for (int i = 0; i + 1 < count; ++i) {
    X509* subject = sk_X509_value(chain, i);
    X509* issuer = sk_X509_value(chain, i + 1);
    CrlStackPtr crls(X509_STORE_CTX_get1_crls(ctx, X509_get_issuer_name(subject)));
    bool known = false;
    for (int c = 0; crls && c < sk_X509_CRL_num(crls.get()); ++c) {
      X509_CRL* crl = sk_X509_CRL_value(crls.get(), c);
      if (!usable_crl(crl, issuer, now)) continue;
      // The loop goes on after a usable CRL without an entry, because another CRL of the same
      // issuer may still list the certificate.
      known = true;
      X509_REVOKED* entry = nullptr;
      if (X509_CRL_get0_by_cert(crl, &entry, subject) != 0) return result::cert_revoked;
    }
    if (!known) return result::cert_revocation_failure;
  }
  return result::success;
}

// Every certificate that limits its extended key usage must allow `usage` (XKU_* bit); the
// leaf must be one that may sign, and a time-stamping leaf must name its usage.
std::int32_t check_usage(STACK_OF(X509) * chain, std::uint32_t usage, bool leaf_needs_usage) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    const std::uint32_t flags = X509_get_extension_flags(cert);
    const bool has_eku = (flags & EXFLAG_XKUSAGE) != 0;
    // A certificate without the extension sets no limit and passes. One that has it must include
    // `usage`, and this holds for intermediates and the root as well as for the leaf.
    if (has_eku && (X509_get_extended_key_usage(cert) & usage) == 0) {
      return result::cert_wrong_usage;
    }
    if (i == 0) {
      if (leaf_needs_usage && !has_eku) return result::cert_wrong_usage;
      // The key usage extension is optional too; only when it is present must it allow digital
      // signatures.
      if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
        return result::cert_wrong_usage;
      }
    }
  }
  return result::success;
}

// Copies the certificate's DER, so the entry stays valid after the OpenSSL objects are freed. If
// encoding fails, the entry is still returned, with empty der.
ChainEntry entry_for(X509* cert, bool trusted) {
  ChainEntry entry;
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size > 0) {
    entry.der.assign(der, der + size);
    OPENSSL_free(der);
  }
  entry.self_signed = (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
  entry.trusted_root = trusted;
  return entry;
}

// What judge_chain demands beyond a valid path. Code signing passes leaf_needs_usage as false, so
// a leaf without extended key usage is accepted there; time stamping passes true.
struct ChainCheck {
  std::uint32_t usage = 0;
  bool leaf_needs_usage = false;
  bool check_revocation = true;
};

// Builds and judges the chain of `leaf` at `when`.
SignerVerdict judge_chain(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted,
                          std::time_t when, const ChainCheck& check) {
  SignerVerdict verdict;
  verdict.verified_as_of = when;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted) != 1) {
    verdict.error = result::trust_fail;
    return verdict;
  }
  // The time must be set before X509_verify_cert, which would otherwise test validity periods
  // against the current clock.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), when);
  const bool built = X509_verify_cert(ctx.get()) == 1;
  X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
  // The chain is recorded before the result is looked at, so a failed verdict still shows how far
  // the path got. Only the last certificate of a path that was built is marked as a trusted root.
  if (chain) {
    const int count = sk_X509_num(chain.get());
    for (int i = 0; i < count; ++i) {
      verdict.chain.push_back(entry_for(sk_X509_value(chain.get(), i), built && i == count - 1));
    }
  }
  // The first failure decides the code. Usage and revocation are examined only on a chain that was
  // built, since both walk it from the leaf up to its root.
  if (!built) {
    verdict.error = from_verify_error(X509_STORE_CTX_get_error(ctx.get()));
  } else if (!chain || sk_X509_num(chain.get()) == 0) {
    verdict.error = result::trust_fail;
  } else if (const auto usage = check_usage(chain.get(), check.usage, check.leaf_needs_usage);
             usage != 0) {
    verdict.error = usage;
  } else if (check.check_revocation) {
    verdict.error = check_revocation(ctx.get(), chain.get());
  }
  return verdict;
}

// Joins two certificate lists, either of which may be null, into one lookup stack. The pointers
// are borrowed, so both source lists must outlive the pool.
X509ViewPtr pool_of(STACK_OF(X509) * a, STACK_OF(X509) * b) {
  X509ViewPtr pool(sk_X509_new_null());
  if (!pool) return pool;
  for (STACK_OF(X509) * s : {a, b}) {
    for (int i = 0; s != nullptr && i < sk_X509_num(s); ++i)
      sk_X509_push(pool.get(), sk_X509_value(s, i));
  }
  return pool;
}

// The verdict can hold a failure while `time` is empty; verify_file uses a time only when it is
// set, so a rejected timestamp never moves the moment of evaluation.
struct Timestamp {
  SignerVerdict verdict;
  std::optional<std::time_t> time;  // set when the timestamp itself verified
};

// RFC 3161: a SignedData token over a TSTInfo whose message imprint is the digest of the
// signer's signature value.
Timestamp verify_rfc3161(const ASN1_TYPE* value, Bytes signature, STACK_OF(X509) * outer_certs,
                         X509_STORE* store, bool revocation) {
  Timestamp ts;
  // The error is set in advance, so each early return below reports time_stamp until judge_chain
  // supplies a verdict of its own.
  ts.verdict.error = result::time_stamp;
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return ts;
  const Pkcs7Ptr token = parse_pkcs7(bytes_of(value->value.sequence), false);
  if (!token) return ts;
  PKCS7* contents = token->d.sign->contents;
  if (OBJ_obj2nid(contents->type) != NID_id_smime_ct_TSTInfo || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_OCTET_STRING) {
    return ts;
  }
  const Bytes tst_der = bytes_of(contents->d.other->value.octet_string);
  const unsigned char* p = tst_der.data();
  TstInfoPtr tst(tst_der.empty() ? nullptr
                                 : d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(tst_der.size())));
  if (!tst || !consumed_exactly(p, tst_der, false)) return ts;

  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token.get());
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return ts;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // The authority's certificate may be in the token or among those of the outer signature, so both
  // lists are searched and later offered for building the chain.
  const X509ViewPtr pool = pool_of(token->d.sign->cert, outer_certs);
  X509* tsa = signer_certificate(si, pool.get());
  // The OID is that of TSTInfo. The content type is mandatory here, so a signature by the same key
  // over other data cannot pass as a token.
  if (verify_signer_info(si, tsa, tst_der, "1.2.840.113549.1.9.16.1.4", true) != 0) return ts;

  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  const X509_ALGOR* imprint_algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* imprint_oid = nullptr;
  X509_ALGOR_get0(&imprint_oid, nullptr, nullptr, imprint_algorithm);
  const EVP_MD* md = digest_for(imprint_oid);
  if (md == nullptr) return ts;
  // The imprint binds the token to this very signature; without the comparison, a genuine token
  // issued for another file would be accepted.
  const auto expected = digest_of(md, signature);
  if (!expected || !equal(*expected, TS_MSG_IMPRINT_get_msg(imprint))) return ts;

  const auto when = to_time(TS_TST_INFO_get_time(tst.get()));
  if (!when) return ts;
  // The authority's chain is judged at the time the token itself states, so a timestamp remains
  // usable after the authority's certificate has expired.
  ts.verdict = judge_chain(store, tsa, pool.get(), *when, {XKU_TIMESTAMP, true, revocation});
  if (ts.verdict.error == 0) ts.time = when;
  return ts;
}

// PKCS#9 countersignature: a signer info over the signer's signature value, its time in the
// signing-time attribute, its certificate among the signature's own.
Timestamp verify_countersignature(const ASN1_TYPE* value, Bytes signature,
                                  STACK_OF(X509) * outer_certs, X509_STORE* store,
                                  bool revocation) {
  Timestamp ts;
  ts.verdict.error = result::time_stamp;
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return ts;
  const Bytes der = bytes_of(value->value.sequence);
  if (der.empty()) return ts;
  const unsigned char* p = der.data();
  SignerInfoPtr si(d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!si || !consumed_exactly(p, der, false)) return ts;
  X509* tsa = signer_certificate(si.get(), outer_certs);
  // The signed content here is the main signature's value, so the message digest attribute plays
  // the part the imprint plays in RFC 3161. The OID is plain PKCS#7 data, and the attribute may be
  // absent.
  if (verify_signer_info(si.get(), tsa, signature, "1.2.840.113549.1.7.1", false) != 0) return ts;
  const ASN1_TYPE* signing_time = PKCS7_get_signed_attribute(si.get(), NID_pkcs9_signingTime);
  // Both permitted types are stored as ASN.1 strings, which is what makes reading the asn1_string
  // member of the union below valid.
  if (signing_time == nullptr ||
      (signing_time->type != V_ASN1_UTCTIME && signing_time->type != V_ASN1_GENERALIZEDTIME)) {
    return ts;
  }
  const auto when = to_time(signing_time->value.asn1_string);
  if (!when) return ts;
  ts.verdict = judge_chain(store, tsa, outer_certs, *when, {XKU_TIMESTAMP, true, revocation});
  if (ts.verdict.error == 0) ts.time = when;
  return ts;
}

// Scans the signer's unsigned attributes, and the first timestamp of either kind decides. nullopt
// means that there is none, which differs from a Timestamp holding an error.
std::optional<Timestamp> verify_timestamp(PKCS7_SIGNER_INFO* si, STACK_OF(X509) * certs,
                                          X509_STORE* store, bool revocation) {
  const Bytes signature = bytes_of(si->enc_digest);
  for (int i = 0; si->unauth_attr != nullptr && i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
    const bool rfc3161 = same_oid(type, rfc3161_countersign_oid);
    const bool legacy = OBJ_obj2nid(type) == NID_pkcs9_countersignature;
    if (!rfc3161 && !legacy) continue;
    // A countersignature attribute holds one value; more is not one we can judge.
    if (X509_ATTRIBUTE_count(attribute) != 1) {
      Timestamp ts;
      ts.verdict.error = result::time_stamp;
      return ts;
    }
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    return rfc3161 ? verify_rfc3161(value, signature, certs, store, revocation)
                   : verify_countersignature(value, signature, certs, store, revocation);
  }
  return std::nullopt;
}

// For failures before a signer has been identified: only the result code is set, and the other
// fields keep their defaults.
Verdict fail(std::int32_t code) {
  Verdict v;
  v.result = code;
  return v;
}

}  // namespace

Verdict verify_file(int fd, bool check_revocation) {
  ERR_clear_error();
  const auto layout = read_pe_layout(fd);
  if (!layout) return fail(layout.error());
  const auto blob = read_signature(fd, *layout);
  if (!blob) return fail(blob.error());
  // read_signature has already checked the padding after the entry's stated length. Zeros counted
  // within that length are still part of the blob, so they are allowed here.
  const Pkcs7Ptr p7 = parse_pkcs7(*blob, true);
  if (!p7) return fail(result::no_signature);
  const auto indirect = read_indirect_data(p7.get());
  if (!indirect) return fail(result::no_signature);

  // Authenticode allows exactly one signer.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return fail(result::no_signature);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  X509* leaf = signer_certificate(si, certs);

  Verdict verdict;
  verdict.signer.emplace();
  // The reference points into `verdict`, so the assignments below fill in the returned value
  // directly. Until judge_chain runs, the chain holds just the leaf, so an early failure can still
  // show who signed.
  SignerVerdict& signer = *verdict.signer;
  signer.verified_as_of = std::time(nullptr);
  if (leaf != nullptr) signer.chain.push_back(entry_for(leaf, false));
  signer.error = verify_signer_info(si, leaf, indirect->signed_bytes, spc_indirect_data_oid, true);
  if (signer.error == 0) {
    // The file is read in full only after the signature over the expected digest has been
    // verified. The algorithm comes from the indirect data and may differ from the one the signer
    // info uses.
    const auto hash = image_hash(fd, *layout, indirect->md);
    if (!hash) {
      signer.error = hash.error();
    } else if (*hash != indirect->image_digest) {
      signer.error = result::bad_digest;
    }
  }
  if (signer.error == 0) {
    StorePtr store(X509_STORE_new());
    // OpenSSL's default certificate file and directory supply both the trusted roots and the CRLs
    // that check_revocation looks up.
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
      signer.error = result::trust_fail;
    } else {
      // Without a verified timestamp the chain is judged at the present. With one, a signature
      // made in 2020 under a certificate that ran out in 2021 still verifies later, because `when`
      // falls within the validity period.
      std::time_t when = std::time(nullptr);
      if (auto ts = verify_timestamp(si, certs, store.get(), check_revocation)) {
        if (ts->time) when = *ts->time;
        verdict.timestamp = std::move(ts->verdict);
      }
      // Replaces the whole provisional verdict, including its chain of one certificate and its
      // verified_as_of time.
      signer =
          judge_chain(store.get(), leaf, certs, when, {XKU_CODE_SIGN, false, check_revocation});
    }
  }
  // The signer alone decides the result. A failed timestamp appears in verdict.timestamp and
  // affects the result only through the time used for the signer's chain.
  verdict.result = signer.error;
  // OpenSSL's error queue belongs to the thread, so entries left by the checks above would
  // otherwise surface in later, unrelated calls.
  ERR_clear_error();
  return verdict;
}

}  // namespace platform::authenticode
