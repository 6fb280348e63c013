#pragma once
// Setup codes: the one number every run ends in, and the rule that turns file-system and
// system errors into one.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http-client/error.hpp"
#include "platform/error.hpp"

namespace release_setup {

enum class SetupFailure : std::uint8_t {
  Other = 1,
  Consent = 2,
  Busy = 10,
  Disk = 11,
  Signature = 12,
  Candidate = 13,
  Older = 14,
  Conflict = 15,
  Location = 16,
  Platform = 17,
  Foreign = 18,
  Runtime = 19,
  Offline = 20,
  Proxy = 21,
  Restricted = 22,
  Interrupted = 23,
  Integrity = 24,
  Manifest = 25,
};

inline constexpr std::uint8_t success_code = 0;
inline constexpr std::uint8_t cancelled_code = 3;

constexpr std::uint8_t code_of(SetupFailure failure) {
  return static_cast<std::uint8_t>(failure);
}

// The variant's name ("Offline", "Integrity", ...), as a carried failure displays; empty for
// a number no variant has.
std::string_view variant_name(SetupFailure failure);

// The reason name shared with the dialog ("package_install_failed", ...); empty for a number
// no variant has.
std::string_view reason_name(SetupFailure failure);

// The errors of file and system steps that the program makes itself, where no system call
// failed.
enum class IoFault : std::uint8_t {
  SystemDirectoryTooLong,       // "Windows system directory exceeds MAX_PATH"
  ConsentDirectoryUnavailable,  // "install_consent_directory_unavailable"
  ReceiptWithoutDirectory,      // "install consent directory"
  ClockBeforeEpoch,             // "system time before 1970"
};

std::string_view describe(IoFault fault);

// A file-system or system error: a system error, kept as the cause, or one the program makes
// itself.
struct IoError {
  std::variant<platform::Error, IoFault> value;

  static IoError system(platform::Error error) { return IoError{error}; }
  static IoError fault(IoFault fault) { return IoError{fault}; }

  // The system error behind it; none for an error the program made.
  const platform::Error* source() const { return std::get_if<platform::Error>(&value); }

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The fault's text, or the system error's own.
std::string describe(const IoError& error);

// Permission denied gives 16, storage full 11, anything else 1.
SetupFailure failure_from_io(const IoError& error);
SetupFailure failure_from_io(const platform::Error& error);

// A failed request: Offline for the failure classes Other and Timeout, Proxy for the rest.
SetupFailure failure_from_client(http_client::HttpClientError error);

}  // namespace release_setup
