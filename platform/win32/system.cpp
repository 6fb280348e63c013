#include "platform/system.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <limits>
#include <string_view>

namespace platform {

std::uint64_t get_system_time_precise_as_file_time() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::uint32_t get_current_process_id() {
  return ::GetCurrentProcessId();
}

Result<void> random_bytes(std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    const auto n =
        static_cast<ULONG>(std::min<std::size_t>(buffer.size(), std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(buffer.data()), n,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return fail(ERROR_GEN_FAILURE);
    buffer = buffer.subspan(n);
  }
  return {};
}

Result<std::string> random_name(std::size_t length) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 below 256: bytes above it are dropped so that every
  // character is equally likely.
  constexpr unsigned limit = 256 - 256 % alphabet.size();
  std::string name;
  std::byte pool[32];
  while (name.size() < length) {
    if (auto filled = random_bytes(pool); !filled) return std::unexpected(filled.error());
    for (std::byte b : pool) {
      const auto value = static_cast<unsigned>(b);
      if (value >= limit) continue;
      name.push_back(alphabet[value % alphabet.size()]);
      if (name.size() == length) break;
    }
  }
  return name;
}

}  // namespace platform
