/*
 * Maps errors from the system, the program itself and the HTTP client to a SetupFailure, and maps
 * codes and faults to fixed texts. The functions keep no state, and the views returned for codes
 * and faults point at string literals, so they stay valid for the whole run. A new SetupFailure
 * needs a line in both variant_name and reason_name, or it comes out as an empty text there.
 */
#include "release-setup/setup_codes.hpp"

namespace release_setup {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// left without a case.
std::string_view variant_name(SetupFailure failure) {
  switch (failure) {
    case SetupFailure::Other:
      return "Other";
    case SetupFailure::Consent:
      return "Consent";
    case SetupFailure::Busy:
      return "Busy";
    case SetupFailure::Disk:
      return "Disk";
    case SetupFailure::Signature:
      return "Signature";
    case SetupFailure::Candidate:
      return "Candidate";
    case SetupFailure::Older:
      return "Older";
    case SetupFailure::Conflict:
      return "Conflict";
    case SetupFailure::Location:
      return "Location";
    case SetupFailure::Platform:
      return "Platform";
    case SetupFailure::Foreign:
      return "Foreign";
    case SetupFailure::Runtime:
      return "Runtime";
    case SetupFailure::Offline:
      return "Offline";
    case SetupFailure::Proxy:
      return "Proxy";
    case SetupFailure::Restricted:
      return "Restricted";
    case SetupFailure::Interrupted:
      return "Interrupted";
    case SetupFailure::Integrity:
      return "Integrity";
    case SetupFailure::Manifest:
      return "Manifest";
  }
  return {};
}

// These words differ from the variant names and cannot be derived from them: Other gives
// "package_install_failed" and Location gives "invalid_install_path".
std::string_view reason_name(SetupFailure failure) {
  switch (failure) {
    case SetupFailure::Other:
      return "package_install_failed";
    case SetupFailure::Consent:
      return "consent_mismatch";
    case SetupFailure::Busy:
      return "install_busy";
    case SetupFailure::Disk:
      return "disk_full";
    case SetupFailure::Signature:
      return "signature_unverified";
    case SetupFailure::Candidate:
      return "candidate_release_unavailable";
    case SetupFailure::Older:
      return "older_release";
    case SetupFailure::Conflict:
      return "installed_app_conflict";
    case SetupFailure::Location:
      return "invalid_install_path";
    case SetupFailure::Platform:
      return "unsupported_platform";
    case SetupFailure::Foreign:
      return "foreign_files";
    case SetupFailure::Runtime:
      return "runtime_missing";
    case SetupFailure::Offline:
      return "offline";
    case SetupFailure::Proxy:
      return "proxy";
    case SetupFailure::Restricted:
      return "restricted";
    case SetupFailure::Interrupted:
      return "interrupted";
    case SetupFailure::Integrity:
      return "integrity";
    case SetupFailure::Manifest:
      return "manifest";
  }
  return {};
}

std::string_view describe(IoFault fault) {
  switch (fault) {
    case IoFault::SystemDirectoryTooLong:
      return "Windows system directory exceeds MAX_PATH";
    case IoFault::ConsentDirectoryUnavailable:
      return "install_consent_directory_unavailable";
    case IoFault::ReceiptWithoutDirectory:
      return "install consent directory";
    case IoFault::ClockBeforeEpoch:
      return "system time before 1970";
  }
  return {};
}

// When source() is null the variant holds an IoFault, so the std::get below matches its content.
std::string describe(const IoError& error) {
  if (const auto* system = error.source()) return platform::describe(*system);
  return std::string(describe(std::get<IoFault>(error.value)));
}

// Two numbers lead to each specific code, because file and socket calls report a refused access
// differently and a full disk has two error values. Any other number becomes Other, so the exit
// code alone does not tell which system error it was.
SetupFailure failure_from_io(const platform::Error& error) {
  using namespace platform::win32_error;
  switch (error.code) {
    case access_denied:
    case wsa_access_denied:
      return SetupFailure::Location;
    case disk_full:
    case handle_disk_full:
      return SetupFailure::Disk;
    default:
      return SetupFailure::Other;
  }
}

SetupFailure failure_from_client(http_client::HttpClientError error) {
  using http_client::HttpFailureClass;
  switch (http_client::classify_http_failure(error)) {
    // A timeout counts as being offline, while a TLS failure is grouped with the proxy failures
    // and gives 21.
    case HttpFailureClass::Other:
    case HttpFailureClass::Timeout:
      return SetupFailure::Offline;
    case HttpFailureClass::ProxyRoute:
    case HttpFailureClass::ProxyAuthRequired:
    case HttpFailureClass::Tls:
    case HttpFailureClass::ProxyConfig:
      return SetupFailure::Proxy;
  }
  // A class outside the listed ones is treated as Offline, so the function has an answer for any
  // value.
  return SetupFailure::Offline;
}

// Only a system error can become Location or Disk; a fault the program raised itself, such as
// ClockBeforeEpoch, gives 1.
SetupFailure failure_from_io(const IoError& error) {
  if (const auto* system = error.source()) return failure_from_io(*system);
  return SetupFailure::Other;
}

}  // namespace release_setup
