/*
 * Writes and reads whole files in binary mode and, on POSIX, makes a named pipe or tries flock
 * locks on a file. A failure throws std::runtime_error naming the path.
 */
#include "test-support/files.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifndef _WIN32
void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path.string());
}

LockProbe probe_locks(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  LockProbe probe{};
  // LOCK_NB turns a conflicting lock into a failure instead of a wait.
  probe.shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::flock(fd, LOCK_UN);
  probe.exclusive = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return probe;
}
#endif

}  // namespace test_support
