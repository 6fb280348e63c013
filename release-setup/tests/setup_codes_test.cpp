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
  EXPECT_EQ(failure_from_io(IoError::fault(release_setup::IoFault::SystemDirectoryTooLong)),
            SetupFailure::Other);
}

TEST(SetupCodes, ReasonAndVariantNamesMatchTheSharedTable) {
  EXPECT_EQ(release_setup::reason_name(SetupFailure::Other), "package_install_failed");
  EXPECT_EQ(release_setup::reason_name(SetupFailure::Candidate), "candidate_release_unavailable");
  EXPECT_EQ(release_setup::reason_name(SetupFailure::Manifest), "manifest");
  EXPECT_EQ(release_setup::variant_name(SetupFailure::Offline), "Offline");
}

}  // namespace
