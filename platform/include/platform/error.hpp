#pragma once
// Every failure of the platform layer is a Windows system error code; on POSIX the errno
// that caused it is kept alongside.

#include <cstdint>
#include <expected>
#include <string>

namespace platform {

namespace win32_error {
inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t invalid_function = 1;
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t path_not_found = 3;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t not_enough_memory = 8;
inline constexpr std::uint32_t invalid_data = 13;
inline constexpr std::uint32_t sharing_violation = 32;
inline constexpr std::uint32_t lock_violation = 33;
inline constexpr std::uint32_t handle_eof = 38;
inline constexpr std::uint32_t handle_disk_full = 39;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t file_exists = 80;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t broken_pipe = 109;
inline constexpr std::uint32_t disk_full = 112;
inline constexpr std::uint32_t insufficient_buffer = 122;
inline constexpr std::uint32_t invalid_name = 123;
inline constexpr std::uint32_t already_exists = 183;
inline constexpr std::uint32_t bad_exe_format = 193;
inline constexpr std::uint32_t envvar_not_found = 203;
inline constexpr std::uint32_t filename_exced_range = 206;
inline constexpr std::uint32_t no_data = 232;
inline constexpr std::uint32_t more_data = 234;
inline constexpr std::uint32_t directory = 267;
inline constexpr std::uint32_t pipe_connected = 535;
inline constexpr std::uint32_t disk_quota_exceeded = 1295;
inline constexpr std::uint32_t unsupported_type = 1630;
inline constexpr std::uint32_t not_a_reparse_point = 4390;
inline constexpr std::uint32_t wsa_access_denied = 10013;  // WSAEACCES
inline constexpr std::uint32_t winhttp_unable_to_download_script = 12167;
inline constexpr std::uint32_t winhttp_autodetection_failed = 12180;
// Codes of our own for errno values that have no Windows counterpart in the list above;
// they sit in the customer range (bit 29 set) so they never collide with a system code.
inline constexpr std::uint32_t posix_other_base = 0x20000000;
}  // namespace win32_error

struct Error {
  std::uint32_t code = win32_error::invalid_function;
  int cause = 0;  // errno on POSIX, 0 where the error has no errno behind it

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::uint32_t code, int cause = 0) {
  return std::unexpected(Error{code, cause});
}

// The errno mapping of the POSIX back end. ENOENT maps to 2 here; callers that know a parent
// directory is missing report 3 instead. `directory` picks 183 over 80 for EEXIST.
Error error_from_errno(int err, bool directory = false);

// An error code of the system's own kind, as libraries report it: errno on POSIX, a Windows
// system error code on Windows.
Error error_from_system_code(int code);

// Where a missing file counts as absent, a missing directory above it does too.
inline bool is_not_found(const Error& error) {
  return error.code == win32_error::file_not_found || error.code == win32_error::path_not_found;
}

// Short text for diagnostics and test messages ("win32 error 32 (errno 11)").
std::string describe(const Error& error);

}  // namespace platform
