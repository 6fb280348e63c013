/*
 * Runs a whole setup from the embedded profile to the updated consent receipt. run_bootstrap goes
 * through the steps in a fixed order, and the first one that fails ends the flow with its code.
 * Everything up to the offer happens without the lock, so await_install_signal takes the lock
 * after the user's go and judges consent again with the same ConsentContext. The lock then travels
 * in InstallSignal and covers the cleanup, download, launch and receipt. The partial file's path
 * is fixed before the offer and shared by the space checks, the download and the launch.
 */
#include "release-setup/setup_flow.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/files.hpp"
#include "platform/system.hpp"
#include "platform/system_paths.hpp"
#include "release-setup/dialog/messages.hpp"
#include "release-setup/download.hpp"
#include "release-setup/expiry.hpp"
#include "release-setup/install_lock.hpp"
#include "release-setup/installed_version.hpp"
#include "release-setup/launch.hpp"
#include "release-setup/manifest_validation.hpp"
#include "release-setup/profile.hpp"
#include "release-setup/release_fetches.hpp"
#include "release-setup/setup_log.hpp"
#include "release-setup/space.hpp"
#include "release-setup/stale_files.hpp"
#include "release-setup/verified_program.hpp"
#include "utils/utf.hpp"

namespace release_setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using dialog::Reply;

// Cut from the manifest URL to give process_manifest its base, so ".../kiv-code/latest.json"
// leaves ".../kiv-code".
constexpr std::string_view manifest_suffix = "/latest.json";
constexpr std::uint8_t go_signal = 1;

// "setup-<nanoseconds since 1970 in lowercase hexadecimal>.jsonl".
std::optional<std::string> setup_log_name(std::uint64_t file_time) {
  // An earlier time would make the unsigned subtraction below wrap to a huge number.
  if (file_time < platform::unix_epoch_as_file_time) return std::nullopt;
  // The multiplication by 100 is done in 128 bits because a large 64-bit file time would overflow.
  // A time 3 units after the epoch is 300 nanoseconds, which is 12c in hexadecimal and gives
  // "setup-12c.jsonl".
  unsigned __int128 nanoseconds =
      static_cast<unsigned __int128>(file_time - platform::unix_epoch_as_file_time) * 100;
  std::string digits;
  // The lowest digit comes out first, so each one is put in front. The body runs at least once,
  // which gives "0" for the epoch itself.
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(nanoseconds & 0xF)]);
    nanoseconds >>= 4;
  } while (nanoseconds != 0);
  return "setup-" + digits + ".jsonl";
}

// Replaces the requirement shown with the one read now only when the user saw at least as
// much: "both" covers anything, and "neither" needs nothing.
bool go_stands(ConsentRequirement shown, ConsentRequirement now) {
  // Having been shown Neither while Both is needed now gives false, and the caller then ends with
  // Consent.
  return now == ConsentRequirement::Neither || shown == ConsentRequirement::Both || shown == now;
}

// Exit code 11 together with the required and available amounts, so the reply can say how much is
// lacking; code and receipt stay empty.
Reply shortage_reply(const SpaceShortage& shortage) {
  return Reply{.exit = code_of(SetupFailure::Disk),
               .code = {},
               .receipt = {},
               .space = std::pair{shortage.required, shortage.available}};
}

InstallerPackage installer_package(const DownloadCandidate& candidate) {
  return InstallerPackage{.name = candidate.name,
                          .sha256 = candidate.sha256,
                          .sha512 = candidate.sha512,
                          .size = candidate.size,
                          .license_revision = candidate.legal.license.revision,
                          .terms_revision = candidate.legal.terms.revision};
}

// The download step: the partial file opened, the client built, the transfer run and the
// file closed; a damaged file is deleted.
asio::awaitable<std::expected<void, SetupFailure>> download_step(
    const DownloadCandidate& candidate, const fs::path& partial_path,
    std::optional<platform::Handle> setup_log) {
  auto partial = open_exclusive_file(partial_path);
  if (!partial) co_return std::unexpected(partial.error());
  ProgressReporter reporter(std::move(setup_log));
  auto client = release_client(candidate.url);
  // Whatever kept the client from being built is reported as Proxy; the detailed error is dropped.
  if (!client) co_return std::unexpected(SetupFailure::Proxy);

  auto done = co_await download_package(*partial, candidate.url, candidate.size, *client, reporter);
  // Closed before the delete below and before the launch that follows, since Windows can refuse to
  // delete or reopen a file that is still held exclusively.
  partial->reset();
  // Only a damaged file is removed. After another failure, such as Interrupted, the file stays,
  // and a later run for the same package digest uses the same path. A failed delete is merely
  // reported, and Integrity remains the result.
  if (!done && done.error() == SetupFailure::Integrity) {
    if (!platform::delete_file(partial_path)) report_cleanup_pending();
  }
  co_return done;
}

}  // namespace

// Waits for the user's decision, then takes the lock and repeats the consent checks under it. The
// order matters: the installed version is read only once the lock is held, and the release floor
// is raised only after the go has been found to stand.
InstallSignalResult await_install_signal(const ConsentContext& context,
                                         const dialog::DialogChannel& dialog,
                                         ConsentRequirement shown, const fs::path& setup_log_path) {
  const auto signal = dialog.read_signal();
  if (!signal) return SetupFailure::Other;
  // A read that succeeds without a byte is a cancellation, not an error; a byte other than 1 ends
  // with Other.
  if (!*signal) return InstallCancelled{};
  if (**signal != go_signal) return SetupFailure::Other;

  auto directory = check_consent_directory(context);
  if (!directory) return directory.error();
  // The lock file lies beside the receipt, so its directory has to exist before the lock can be
  // opened.
  if (auto made = platform::create_directories(*directory); !made) {
    return failure_from_io(made.error());
  }
  fs::path lock_path = context.receipt_path;
  // Derived from the receipt path, so runs that share a receipt compete for the same lock:
  // "x.json" gives "x.lock".
  lock_path.replace_extension("lock");
  auto lock = open_exclusive_file(lock_path);
  if (!lock) return lock.error();

  // The lock is held now: what another run installed meanwhile decides.
  auto installed = installed_display_version(context.registration);
  if (!installed) return installed.error();
  const ConsentVerdict verdict = consent_requirement(context, *installed);
  if (const auto* stop = std::get_if<ConsentVerdict::Stop>(&verdict.value)) return stop->code;
  if (std::holds_alternative<ConsentVerdict::BelowFloor>(verdict.value)) {
    return BelowAcceptedRelease{};
  }
  const auto& proceed = std::get<ConsentVerdict::Proceed>(verdict.value);
  // The receipt or the installed version may have changed since the offer, so the go counts only
  // if what was shown covers what is needed now.
  if (!go_stands(shown, proceed.requirement)) return SetupFailure::Consent;
  if (proceed.raise_floor) {
    if (auto raised = raise_release_floor(context); !raised) return raised.error();
  }
  // The lock is moved into the result so that it outlives this function. A log that cannot be
  // opened does not stop the run; the signal then carries none.
  return InstallSignal{std::move(*lock), setup_log_or_unavailable(open_setup_log(setup_log_path))};
}

asio::awaitable<SetupOutcome> run_bootstrap(const SetupContext& context) {
  // Profile and receipt path.
  auto profile = parse_profile(PRODUCT_PROFILE_JSON);
  if (!profile) co_return SetupFailure::Manifest;
  auto default_receipt = default_receipt_path();
  if (!default_receipt) co_return failure_from_io(default_receipt.error());
  // Only the directory of the default receipt path is used; the file name comes from the profile.
  const fs::path receipt_path = default_receipt->parent_path() / profile->receipt;

  // Release.
  DownloadCandidate candidate;
  {
    auto client = release_client(profile->manifest);
    if (!client) co_return SetupFailure::Proxy;
    // The fetch races the deadline, and the one that loses is cancelled. Index 1 means that the
    // deadline won, which counts as Offline here but as Interrupted for the legal documents.
    auto fetched =
        co_await (fetch_manifest(*client, profile->manifest) || expiry(context.deadlines.manifest));
    if (fetched.index() == 1) co_return SetupFailure::Offline;
    auto& manifest = std::get<0>(fetched);
    if (!manifest) co_return setup_error_code(manifest.error());
    const std::string_view url = profile->manifest;
    if (!url.ends_with(manifest_suffix)) co_return SetupFailure::Manifest;
    auto selection =
        process_manifest(std::move(*manifest), url.substr(0, url.size() - manifest_suffix.size()),
                         profile->surface, Platform::Win32X64);
    if (!selection) co_return selection.error();
    // The manifest was valid but offers nothing for this surface and platform, so the code is 13
    // rather than the 25 of a refused manifest.
    if (!selection->candidate) co_return SetupFailure::Candidate;
    candidate = std::move(*selection->candidate);
  }

  // Consent checks before the offer.
  auto installed = installed_display_version(profile->registration);
  if (!installed) co_return installed.error();
  const ConsentContext consent{.receipt_path = receipt_path,
                               .registration = profile->registration,
                               .version = candidate.version,
                               .license_revision = candidate.legal.license.revision,
                               .terms_revision = candidate.legal.terms.revision};
  const ConsentVerdict verdict = consent_requirement(consent, *installed);
  if (const auto* stop = std::get_if<ConsentVerdict::Stop>(&verdict.value)) co_return stop->code;
  if (std::holds_alternative<ConsentVerdict::BelowFloor>(verdict.value)) {
    co_return BelowAcceptedRelease{};
  }
  // Kept until the go arrives, where it is compared with the requirement found under the lock.
  const ConsentRequirement shown = std::get<ConsentVerdict::Proceed>(verdict.value).requirement;
  auto consent_directory = check_consent_directory(consent);
  if (!consent_directory) co_return consent_directory.error();
  // The digest in the name keeps packages apart: another release gets another file and cannot
  // continue into this one.
  const fs::path partial_path = *consent_directory / ("setup-" + candidate.sha256 + ".partial");
  // Checked before the legal texts are fetched, so the user is not asked to accept an installation
  // that has no room.
  if (auto shortage = precheck_disk_space(*consent_directory, candidate, partial_path)) {
    co_return shortage_reply(*shortage);
  }

  // Legal documents.
  LegalTexts texts;
  {
    // The legal documents lie under the same base as the package, so a client built for the
    // package URL serves them too.
    auto client = release_client(candidate.url);
    if (!client) co_return SetupFailure::Proxy;
    auto fetched =
        co_await (fetch_legal_documents(*client, candidate.legal,
                                        context.language == dialog::InterfaceLanguage::Korean) ||
                  expiry(context.deadlines.documents));
    if (fetched.index() == 1) co_return SetupFailure::Interrupted;
    auto& documents = std::get<0>(fetched);
    if (!documents) co_return documents.error();
    texts = std::move(*documents);
  }

  // Offer.
  const Legal& legal = candidate.legal;
  // The texts are in one language, chosen above, but the page addresses go along in both.
  dialog::OfferDocuments documents{
      .license = std::move(texts.license),
      .terms = std::move(texts.terms),
      .notices = std::move(texts.notices),
      .ko = {.terms = legal.terms.page.ko, .privacy = legal.privacy.page.ko},
      .en = {.terms = legal.terms.page.en, .privacy = legal.privacy.page.en}};
  // The name is settled before the offer because the dialog is given the log's path; the file
  // itself is opened only after the go.
  const auto log_name = setup_log_name(context.clock.now());
  if (!log_name) co_return SetupFailure::Other;
  const fs::path setup_log_path = *consent_directory / *log_name;
  const std::string log_text = setup_log_path.string();
  // The path becomes part of a JSON message, whose strings have to be UTF-8.
  if (!utils::is_utf8(log_text)) co_return SetupFailure::Other;
  const dialog::ConsentOffer offer{.version = candidate.version,
                                   .documents = std::move(documents),
                                   .required = std::string(consent_requirement_text(shown)),
                                   .log = log_text};
  if (auto sent = context.dialog.send(dialog::consent_offer_to_json(offer)); !sent) {
    co_return sent.error();
  }

  auto go = await_install_signal(consent, context.dialog, shown, setup_log_path);
  if (auto* failure = std::get_if<SetupFailure>(&go)) co_return *failure;
  if (std::holds_alternative<BelowAcceptedRelease>(go)) co_return BelowAcceptedRelease{};
  if (std::holds_alternative<InstallCancelled>(go)) co_return Reply{.exit = cancelled_code};
  // Held to the end of the flow.
  InstallSignal held = std::move(std::get<InstallSignal>(go));
  // With the lock held no other run downloads or launches: what such runs left is stale.
  if (!remove_stale_setup_files(*consent_directory, partial_path)) report_cleanup_pending();

  // Download.
  // The temporary directory that cannot be found is left unchecked, as a volume that
  // cannot be resolved is.
  const auto temporary = platform::get_temp_path();
  // Called before and after the download, because the transfer itself and other programs change
  // the free space in between.
  const auto space_short = [&] {
    return check_disk_space(candidate.size, partial_path, temporary ? *temporary : fs::path(),
                            *consent_directory, FactorSet::Set1);
  };
  if (auto shortage = space_short()) co_return shortage_reply(*shortage);
  // Noted before the handle is moved into download_step, as the moved-from optional cannot be
  // relied on to tell. The launch passes the log path on only if the log was opened.
  const bool logging = held.setup_log.has_value();
  if (auto done = co_await download_step(candidate, partial_path, std::move(held.setup_log));
      !done) {
    co_return done.error();
  }
  if (auto shortage = space_short()) co_return shortage_reply(*shortage);

  // Launch.
  auto launch_directory = create_launch_directory(*consent_directory);
  if (!launch_directory) co_return failure_from_io(launch_directory.error());
  auto run = launch_installer(
      installer_package(candidate), *launch_directory, partial_path, profile->arguments,
      logging ? std::optional(setup_log_path) : std::nullopt, package_verifier());
  // Runs before the launch result is examined, so a failed launch also has its directory removed.
  remove_launch_directory(*launch_directory);
  if (!run) co_return run.error();
  auto reply = accept_installer_reply(*run);
  if (!reply) co_return reply.error();
  // Comes last, so a failed launch or an unaccepted reply leaves the flow without this update. The
  // release floor may already have been raised when the go was received.
  auto updated = update_consent_receipt(consent, std::move(*reply));
  if (!updated) co_return updated.error();
  co_return std::move(*updated);
}

}  // namespace release_setup
