#pragma once
// The clock, the process identity and randomness, as the system gives them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace platform {

// GetSystemTimePreciseAsFileTime: 100 ns intervals since 1601-01-01 00:00:00 UTC.
std::uint64_t get_system_time_precise_as_file_time();

// The count above at 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t unix_epoch_as_file_time = 116444736000000000ull;

// GetCurrentProcessId.
std::uint32_t get_current_process_id();

// Bytes from the system's cryptographic random source.
Result<void> random_bytes(std::span<std::byte> buffer);

// `length` characters drawn uniformly from A-Z, a-z and 0-9, for names of temporary files.
Result<std::string> random_name(std::size_t length);

}  // namespace platform
