#pragma once
// Whether the Windows build of a test runs under Wine, which lacks a few Windows behaviours
// (reparse points, signer checks in WinVerifyTrust, first pipe instances): tests of those
// skip there and say so. Always false in a POSIX build.

namespace test_support {

bool running_under_wine();

}  // namespace test_support
