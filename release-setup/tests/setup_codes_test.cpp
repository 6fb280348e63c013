/*
 * Checks how errors of the operating system and of the HTTP client are turned into setup failures,
 * and which number and names each failure carries. The tests walk through tables of hand-built
 * values, so they need no network, disk or dialog. A new failure code needs a row in the second
 * table, and a new mapping rule one in the first or last.
 */
#include "release-setup/setup_codes.hpp"

#include <gtest/gtest.h>

namespace {

using release_setup::failure_from_io;
using release_setup::IoError;
using release_setup::SetupFailure;
namespace code = platform::win32_error;

TEST(FailureFromIo, PermissionDeniedStorageFullAndEverythingElse) {
  struct Case {
    std::uint32_t system_code;
    SetupFailure expected;
  };
  // Only the two kinds of refused access and the two kinds of full disk have codes of their own;
  // whatever else the system reports falls back to Other.
  const Case cases[] = {
      {code::access_denied, SetupFailure::Location},
      {code::wsa_access_denied, SetupFailure::Location},
      {code::disk_full, SetupFailure::Disk},
      {code::handle_disk_full, SetupFailure::Disk},
      {code::disk_quota_exceeded, SetupFailure::Other},  // a quota is not a full disk
      {code::file_not_found, SetupFailure::Other},
      {code::broken_pipe, SetupFailure::Other},
      {code::sharing_violation, SetupFailure::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_from_io(IoError::system({c.system_code, 0})), c.expected) << c.system_code;
  }
  // A fault carries no system code to look up, so it takes the same fallback.
  EXPECT_EQ(failure_from_io(IoError::fault(release_setup::IoFault::SystemDirectoryTooLong)),
            SetupFailure::Other);
}

// The table the dialog shares, row by row: each code's number, variant and reason name.
TEST(SetupCodes, ReasonAndVariantNamesMatchTheSharedTable) {
  // The numbers are also the exit codes of the setup program, and they are not contiguous: they go
  // from 2 to 10. Number, variant and reason are each compared, so renaming one of them shows up
  // here.
  struct Row {
    SetupFailure failure;
    int number;
    std::string_view variant;
    std::string_view reason;
  };
  const Row rows[] = {
      {SetupFailure::Other, 1, "Other", "package_install_failed"},
      {SetupFailure::Consent, 2, "Consent", "consent_mismatch"},
      {SetupFailure::Busy, 10, "Busy", "install_busy"},
      {SetupFailure::Disk, 11, "Disk", "disk_full"},
      {SetupFailure::Signature, 12, "Signature", "signature_unverified"},
      {SetupFailure::Candidate, 13, "Candidate", "candidate_release_unavailable"},
      {SetupFailure::Older, 14, "Older", "older_release"},
      {SetupFailure::Conflict, 15, "Conflict", "installed_app_conflict"},
      {SetupFailure::Location, 16, "Location", "invalid_install_path"},
      {SetupFailure::Platform, 17, "Platform", "unsupported_platform"},
      {SetupFailure::Foreign, 18, "Foreign", "foreign_files"},
      {SetupFailure::Runtime, 19, "Runtime", "runtime_missing"},
      {SetupFailure::Offline, 20, "Offline", "offline"},
      {SetupFailure::Proxy, 21, "Proxy", "proxy"},
      {SetupFailure::Restricted, 22, "Restricted", "restricted"},
      {SetupFailure::Interrupted, 23, "Interrupted", "interrupted"},
      {SetupFailure::Integrity, 24, "Integrity", "integrity"},
      {SetupFailure::Manifest, 25, "Manifest", "manifest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(release_setup::code_of(row.failure), row.number);
    EXPECT_EQ(release_setup::variant_name(row.failure), row.variant);
    EXPECT_EQ(release_setup::reason_name(row.failure), row.reason);
  }
}

}  // namespace

namespace release_setup {
namespace {

// The errors are built directly, without a request. A 407 status and both stages of a failed
// route, resolving it and building its client, count as Proxy. A timeout and too many redirects
// count as Offline.
TEST(FailureFromClient, ClassesOtherAndTimeoutAreOfflineTheRestProxy) {
  using http_client::HttpClientError;
  using http_client::RouteClientSetupError;
  const struct {
    HttpClientError error;
    SetupFailure expected;
  } cases[] = {
      {HttpClientError(HttpClientError::Timeout{}), SetupFailure::Offline},
      {HttpClientError(HttpClientError::TooManyRedirects{}), SetupFailure::Offline},
      {HttpClientError(
           HttpClientError::Request{http_client::TransportError::status_error(407, "")}),
       SetupFailure::Proxy},
      {HttpClientError(HttpClientError::Route{RouteClientSetupError(RouteClientSetupError::Resolve{
           http_client::IoError::of_kind(http_client::IoErrorKind::Other)})}),
       SetupFailure::Proxy},
      {HttpClientError(HttpClientError::Route{RouteClientSetupError(RouteClientSetupError::Build{
           http_client::ClientBuildError(http_client::ClientBuildError::InvalidProxyConfig{
               http_client::RouteClass::Other})})}),
       SetupFailure::Proxy},
  };
  // The error's own description is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases)
    EXPECT_EQ(failure_from_client(c.error), c.expected) << c.error.debug();
}

}  // namespace
}  // namespace release_setup
