#pragma once
// Where the running program and the system's own programs live.

#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"

namespace platform {

// Full path of the running program file, as the system reports the current executable.
Result<std::filesystem::path> current_executable_path();

// GetSystemDirectoryW into a buffer of `capacity` UTF-16 units. When the directory fits with
// its terminator, `units` is its length and `directory` the path; otherwise `units` is the
// size the buffer would need, terminator included, and `directory` is empty. A failed lookup
// is an error (POSIX: `SystemRoot` unset, empty or not absolute gives 203).
struct SystemDirectory {
  std::uint32_t units = 0;
  std::filesystem::path directory;
};
Result<SystemDirectory> get_system_directory(std::uint32_t capacity);

// The user's temporary directory (GetTempPath2W where the system has it, else GetTempPathW),
// ending with a separator. POSIX: the first absolute one of TMP, TEMP and TMPDIR, else /tmp.
Result<std::filesystem::path> get_temp_path();

}  // namespace platform
