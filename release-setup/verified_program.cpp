/*
 * Checks a program file against an expected SHA-256, optionally a size and SHA-512, and its
 * Authenticode signature, then hands back the open handle that was checked. verify_program opens
 * the file, starts the signature check on a second handle in its own thread, and meanwhile has
 * digest_file hash the first handle. If the second handle or the thread cannot be had, the
 * signature is checked afterwards on the first handle. Failures travel as a VerificationError
 * holding either a fault or a platform error, which package_verifier narrows to Trust or
 * Integrity.
 */
#include "release-setup/verified_program.hpp"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/trust.hpp"
#include "utils/utf.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view signer_name_utf16 = u"Varnu Inc.";
// Capacity in UTF-16 units with the terminator counted, so a name of at most 63 units fits.
constexpr std::uint32_t name_buffer_units = 64;

std::unexpected<VerificationError> fault(VerificationFault f) {
  return std::unexpected(VerificationError{f});
}
std::unexpected<VerificationError> system_error(platform::Error e) {
  return std::unexpected(VerificationError{e});
}

// sha256 is finished hex text, while sha512 is a digest still open, which sha512_matches finishes;
// it is empty when no SHA-512 was asked for.
struct Digests {
  std::string sha256;
  std::optional<utils::Digest> sha512;
};

// One pass over the file. SHA-512 is the slower digest: it runs here, beside the reads, while
// a second thread does SHA-256 on the same buffers. A slot is read into again only after that
// thread has let it go.
constexpr std::size_t slot_count = 4;
constexpr std::size_t slot_size = 1u << 20;

struct Slot {
  // Plain new leaves the bytes unset, which is enough because the hashing spans cover only the
  // first size bytes.
  std::unique_ptr<std::byte[]> bytes{new std::byte[slot_size]};
  std::size_t size = 0;  // 0 ends the stream
};

// A count of slots that one side hands to the other. (The standard counting semaphore of the
// mingw-w64 build was seen to lose wakeups under Wine, and the pass then waited forever.)
class SlotCount {
 public:
  explicit SlotCount(std::size_t count) : count_(count) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    // The predicate is tested under the lock before sleeping, so a release that came earlier is
    // not missed and a spurious wakeup goes back to waiting.
    changed_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      ++count_;
    }
    // Waking one is enough: in digest_file each count has a single waiter, the reader on free and
    // the worker on filled.
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_;
};

// Gives the same digests as digest_file on the calling thread alone, with one slot as the buffer
// for each read.
std::expected<Digests, platform::Error> digest_sequentially(const platform::Handle& file,
                                                            bool with_sha512, Slot& slot) {
  utils::Digest sha256(utils::DigestAlgorithm::sha256);
  Digests digests;
  if (with_sha512) digests.sha512.emplace(utils::DigestAlgorithm::sha512);
  for (;;) {
    auto n = platform::read(file, std::span(slot.bytes.get(), slot_size));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const std::span<const std::byte> piece(slot.bytes.get(), *n);
    sha256.update(piece);
    if (digests.sha512) digests.sha512->update(piece);
  }
  digests.sha256 = sha256.finish_hex();
  return digests;
}

std::expected<Digests, platform::Error> digest_file(const platform::Handle& file,
                                                    bool with_sha512) {
  std::array<Slot, slot_count> slots;
  // The two counts begin at 4 and 0: the reader may fill four slots before it must wait, and the
  // worker has to wait for the first.
  SlotCount free(slot_count);
  SlotCount filled(0);
  utils::Digest sha256(utils::DigestAlgorithm::sha256);

  std::thread worker;
  try {
    worker = std::thread([&] {
      for (std::size_t i = 0;; ++i) {
        filled.acquire();
        // Both sides walk the ring in the same order by their own counters, so the sixth piece (i
        // = 5) is in slot 1 for each of them.
        const Slot& slot = slots[i % slot_count];
        if (slot.size == 0) return;
        sha256.update(std::span<const std::byte>(slot.bytes.get(), slot.size));
        free.release();
      }
    });
  } catch (const std::system_error&) {
    // Nothing has been read yet, so the sequential pass still sees the file from where the handle
    // stood.
    return digest_sequentially(file, with_sha512, slots[0]);
  }

  Digests digests;
  if (with_sha512) digests.sha512.emplace(utils::DigestAlgorithm::sha512);
  std::optional<platform::Error> failure;
  for (std::size_t i = 0;; ++i) {
    free.acquire();
    Slot& slot = slots[i % slot_count];
    auto n = platform::read(file, std::span(slot.bytes.get(), slot_size));
    if (!n) failure = n.error();
    // A failed read also becomes size 0: the worker must get an end mark or the join below would
    // never return. The error is kept in failure, which tells it apart from the end of the file.
    slot.size = n ? *n : 0;
    // Size and bytes must be written before this release, as the worker may read them at once.
    // Afterwards both threads only read the slot, and this loop refills it four rounds later at
    // the earliest, when its own SHA-512 update is long done.
    filled.release();
    if (slot.size == 0) break;
    if (digests.sha512) {
      digests.sha512->update(std::span<const std::byte>(slot.bytes.get(), slot.size));
    }
  }
  // The worker owns sha256 until it ends, so the digest may be finished only after the join.
  worker.join();
  if (failure) return std::unexpected(*failure);
  digests.sha256 = sha256.finish_hex();
  return digests;
}

// The result keeps a pointer to file, which must outlive every use of it. Revocation is checked
// for the whole chain except its root.
platform::WintrustData trust_data(platform::WintrustFileInfo& file) {
  platform::WintrustData data;
  data.ui_choice = platform::wtd::ui_none;
  data.revocation_checks = platform::wtd::revoke_wholechain;
  data.union_choice = platform::wtd::choice_file;
  data.file = &file;
  data.state_action = platform::wtd::stateaction_verify;
  data.prov_flags = platform::wtd::revocation_check_chain_exclude_root;
  return data;
}

// The signer's leaf must be named exactly "Varnu Inc." and the first countersigner, the
// timestamp, must have verified with a chain of its own.
bool signature_accepted(platform::TrustState* state) {
  platform::CryptProviderData* provider = platform::wt_helper_prov_data_from_state_data(state);
  if (provider == nullptr) return false;
  platform::CryptProviderSgnr* signer =
      platform::wt_helper_get_prov_signer_from_chain(provider, 0, false, 0);
  if (signer == nullptr) return false;
  const platform::CryptProviderSgnr* timestamp =
      platform::wt_helper_get_prov_signer_from_chain(provider, 0, true, 0);
  if (timestamp == nullptr || timestamp->error != 0 || timestamp->cs_cert_chain == 0) {
    return false;
  }
  const platform::CryptProviderCert* leaf = platform::wt_helper_get_prov_cert_from_chain(signer, 0);
  if (leaf == nullptr || leaf->cert == nullptr) return false;
  std::array<char16_t, name_buffer_units> name{};
  const std::uint32_t n =
      platform::cert_get_name_string(leaf->cert, platform::cert_name::simple_display_type, 0,
                                     nullptr, name.data(), name_buffer_units);
  // The returned count includes the terminator: the expected name has 10 units, so a match needs n
  // = 11 with name[10] zero. An empty name gives n = 1 and fails the comparison.
  if (n < 1 || n > name_buffer_units || name[n - 1] != u'\0') return false;
  return std::u16string_view(name.data(), n - 1) == signer_name_utf16;
}

std::expected<void, VerificationError> verify_signature(const fs::path& program,
                                                        const platform::Handle& file) {
  // The POSIX back end reads the handle alone; a path that is not UTF-8 is passed empty.
  const std::u16string path = utils::utf16_from_utf8(program.string()).value_or(u"");
  platform::WintrustFileInfo info;
  info.file_path = path.c_str();
  info.file = file.native();
  platform::WintrustData data = trust_data(info);
  const std::int32_t verified =
      platform::win_verify_trust(nullptr, platform::wintrust_action_generic_verify_v2, data);
  // The signer data belongs to the verification state, so it is examined before the close call
  // below releases it.
  const bool accepted = verified == 0 && signature_accepted(data.state_data);
  // The state is closed through the same structure, also when verification failed; a close that
  // fails rejects the file too.
  data.state_action = platform::wtd::stateaction_close;
  const std::int32_t closed =
      platform::win_verify_trust(nullptr, platform::wintrust_action_generic_verify_v2, data);
  if (!accepted || closed != 0) return fault(VerificationFault::SignatureUnverified);
  return {};
}

// A second read handle to the file behind `file`, or nothing when the path now names another
// file or cannot be opened again; the caller then checks through `file` alone.
std::optional<platform::Handle> same_file_again(const fs::path& program,
                                                const platform::Handle& file) {
  const auto first = platform::get_file_information(file);
  if (!first) return std::nullopt;
  auto opened = platform::create_file(program, platform::access::read, platform::share::read,
                                      platform::Disposition::open_existing);
  if (!opened) return std::nullopt;
  const auto second = platform::get_file_information(*opened);
  // Volume serial and file index together identify a file, so a path that was replaced since the
  // first open is noticed here.
  if (!second || second->volume_serial != first->volume_serial ||
      second->file_index != first->file_index) {
    return std::nullopt;
  }
  return std::move(*opened);
}

}  // namespace

std::string_view describe(VerificationFault f) {
  switch (f) {
    case VerificationFault::SignatureUnverified:
      return "signature_unverified";
    case VerificationFault::MissingExecutableDigest:
      return "missing executable digest";
    case VerificationFault::PackageSizeDiffers:
      return "update package size differs";
    case VerificationFault::ExecutableChanged:
      return "verified executable changed";
  }
  return {};
}

// Only an unverified signature counts as Trust; everything else, including a platform error such
// as a failed open, counts as Integrity.
VerificationFailure VerificationError::kind() const {
  const auto* f = std::get_if<VerificationFault>(&value);
  return f != nullptr && *f == VerificationFault::SignatureUnverified
             ? VerificationFailure::Trust
             : VerificationFailure::Integrity;
}

std::string describe(const VerificationError& error) {
  if (const auto* f = std::get_if<VerificationFault>(&error.value)) {
    return std::string(describe(*f));
  }
  return platform::describe(std::get<platform::Error>(error.value));
}

// The texts must agree exactly, letter case included. The form of expected is not checked
// beforehand, so a malformed one shows up as a mismatch.
bool sha512_matches(utils::Digest digest, std::string_view expected) {
  return digest.finish_hex() == expected;
}

std::expected<platform::Handle, VerificationError> verify_program(
    const fs::path& program, std::string_view expected_sha256,
    const PackageExpectation& expectation) {
  auto opened = platform::create_file(program, platform::access::read, platform::share::read,
                                      platform::Disposition::open_existing);
  if (!opened) return system_error(opened.error());
  platform::Handle file = std::move(*opened);

  if (!utils::is_lower_hex(expected_sha256, 64)) {
    return fault(VerificationFault::MissingExecutableDigest);
  }
  if (expectation.check) {
    // The size is tested before any hashing, so a wrong one is refused without reading the file
    // through.
    if (expectation.size < 1 || expectation.size > max_package_size) {
      return fault(VerificationFault::PackageSizeDiffers);
    }
    const auto info = platform::get_file_information(file);
    if (!info) return system_error(info.error());
    if (info->size != expectation.size) return fault(VerificationFault::PackageSizeDiffers);
  }

  // The signature check reads the whole file too: it runs beside the digests, on a handle of
  // its own, so both take the time of one read. The results are weighed in the same order as
  // when they run one after the other.
  std::optional<platform::Handle> trust_file = same_file_again(program, file);
  std::optional<std::expected<void, VerificationError>> early_trust;
  // Declared after trust_file and early_trust so that it is destroyed first: its destructor joins,
  // and an early return below therefore waits for the check while the objects it uses still exist.
  std::jthread trust_check;
  if (trust_file) {
    try {
      trust_check = std::jthread([&] { early_trust = verify_signature(program, *trust_file); });
    } catch (const std::system_error&) {
      // trust_check stays without a thread here, which sends the code below to the check on file.
      trust_file.reset();
    }
  }

  const bool with_sha512 = expectation.check && expectation.sha512.has_value();
  auto digests = digest_file(file, with_sha512);
  if (!digests) return system_error(digests.error());
  // Digests are judged before the signature: a file that fails both gives ExecutableChanged, hence
  // Integrity and not Trust.
  if (digests->sha256 != expected_sha256) return fault(VerificationFault::ExecutableChanged);
  if (digests->sha512 && !sha512_matches(std::move(*digests->sha512), *expectation.sha512)) {
    return fault(VerificationFault::ExecutableChanged);
  }

  // Hashing left the position at the end of the file. The signature check in the fallback branch,
  // or the caller when that check had its own handle, begins at the start again.
  if (auto rewound = platform::set_file_pointer(file, 0); !rewound) {
    return system_error(rewound.error());
  }
  std::expected<void, VerificationError> trusted;
  if (trust_check.joinable()) {
    // early_trust is written by the other thread and may be read only after this join; a thread
    // that has already finished is still joinable.
    trust_check.join();
    trusted = std::move(*early_trust);
  } else {
    trusted = verify_signature(program, file);
  }
  if (!trusted) return std::unexpected(trusted.error());
  return file;
}

ProgramVerifier package_verifier() {
  return
      [](const fs::path& program,
         const InstallerPackage& package) -> std::expected<platform::Handle, VerificationFailure> {
        // check is set, so the size is always compared, while SHA-512 is compared only if the
        // package carries one.
        auto verified = verify_program(
            program, package.sha256,
            PackageExpectation{.check = true, .sha512 = package.sha512, .size = package.size});
        if (!verified) return std::unexpected(verified.error().kind());
        return std::move(*verified);
      };
}

}  // namespace release_setup
