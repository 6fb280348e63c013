#include "release-setup/setup_codes.hpp"

namespace release_setup {

namespace {

struct CodeNames {
  SetupFailure failure;
  std::string_view variant;
  std::string_view reason;
};

constexpr CodeNames code_names[] = {
    {SetupFailure::Other, "Other", "package_install_failed"},
    {SetupFailure::Consent, "Consent", "consent_mismatch"},
    {SetupFailure::Busy, "Busy", "install_busy"},
    {SetupFailure::Disk, "Disk", "disk_full"},
    {SetupFailure::Signature, "Signature", "signature_unverified"},
    {SetupFailure::Candidate, "Candidate", "candidate_release_unavailable"},
    {SetupFailure::Older, "Older", "older_release"},
    {SetupFailure::Conflict, "Conflict", "installed_app_conflict"},
    {SetupFailure::Location, "Location", "invalid_install_path"},
    {SetupFailure::Platform, "Platform", "unsupported_platform"},
    {SetupFailure::Foreign, "Foreign", "foreign_files"},
    {SetupFailure::Runtime, "Runtime", "runtime_missing"},
    {SetupFailure::Offline, "Offline", "offline"},
    {SetupFailure::Proxy, "Proxy", "proxy"},
    {SetupFailure::Restricted, "Restricted", "restricted"},
    {SetupFailure::Interrupted, "Interrupted", "interrupted"},
    {SetupFailure::Integrity, "Integrity", "integrity"},
    {SetupFailure::Manifest, "Manifest", "manifest"},
};

const CodeNames& names_of(SetupFailure failure) {
  for (const auto& names : code_names) {
    if (names.failure == failure) return names;
  }
  return code_names[0];
}

}  // namespace

std::string_view variant_name(SetupFailure failure) {
  return names_of(failure).variant;
}

std::string_view reason_name(SetupFailure failure) {
  return names_of(failure).reason;
}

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

SetupFailure failure_from_io(const IoError& error) {
  if (const auto* system = std::get_if<platform::Error>(&error.cause)) {
    return failure_from_io(*system);
  }
  return SetupFailure::Other;
}

}  // namespace release_setup
