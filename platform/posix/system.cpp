#include "platform/system.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/posix/posix_support.hpp"

namespace platform {

std::uint64_t get_system_time_precise_as_file_time() {
  constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) + seconds_1601_to_1970;
  // A clock set before 1601 has no file time; the earliest one stands for it.
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 10'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

std::uint32_t get_current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

Result<void> random_bytes(std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    const ssize_t n =
        posix::retry_interrupted([&] { return ::getrandom(buffer.data(), buffer.size(), 0); });
    if (n < 0) return std::unexpected(error_from_errno(errno));
    buffer = buffer.subspan(static_cast<std::size_t>(n));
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
