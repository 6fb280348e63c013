#pragma once
// Whole files written and read back by tests, byte for byte.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// Creates or replaces the file; throws when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view content);

// Throws when the file cannot be read.
std::string read_file(const std::filesystem::path& path);

#ifndef _WIN32
// A named pipe at `path`, for what must not wait on one; throws when it cannot be made.
void make_fifo(const std::filesystem::path& path);

// Which locks another user of the platform layer could take on the file right now through
// the POSIX sharing emulation (a shared one for readers that share reading, an exclusive one
// for anything else); throws when the file cannot be opened.
struct LockProbe {
  bool shared;
  bool exclusive;
  friend bool operator==(const LockProbe&, const LockProbe&) = default;
};
LockProbe probe_locks(const std::filesystem::path& path);
#endif

}  // namespace test_support
