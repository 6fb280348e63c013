/*
 * Answers Windows-style questions about well-known paths from /proc and the environment. The
 * system directory is measured in UTF-16 units, because its caller states a capacity in those
 * units, while the paths themselves stay in native form.
 */
#include "platform/system_paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace platform {
namespace {

// The length the text has in UTF-16: four-byte UTF-8 sequences take two units; a byte that
// is not part of valid UTF-8 counts as one unit, as Windows would store it.
std::uint32_t utf16_units(const std::string& text) {
  std::uint32_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // 0xC0 and 0xC1 could only start overlong forms, so they are left to count as single bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    // Testing the length first keeps the loop from reading past the end when a sequence is cut
    // off.
    bool valid = i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (!valid) length = 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

}  // namespace

Result<std::filesystem::path> current_executable_path() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(error_from_errno(errno));
    // readlink cuts silently and adds no NUL, so a completely full buffer may hold a partial path;
    // it is doubled and read again.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<SystemDirectory> get_system_directory(std::uint32_t capacity) {
  const auto root = get_environment_variable("SystemRoot");
  if (!root || root->empty() || root->front() != '/') {
    return fail(win32_error::envvar_not_found);
  }
  std::string directory = *root;
  if (directory.back() != '/') directory += '/';
  directory += "System32";
  const std::uint32_t units = utf16_units(directory);
  // The capacity includes the NUL. "/win/System32" has 13 units: a capacity of 13 returns 14 and
  // an empty path, a capacity of 14 returns 13 and the path.
  if (units >= capacity) return SystemDirectory{units + 1, {}};
  return SystemDirectory{units, std::filesystem::path(directory)};
}

Result<std::filesystem::path> get_temp_path() {
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    const auto value = get_environment_variable(name);
    // Unset, empty and relative values fall through to the next name, and finally to /tmp/.
    if (!value || value->empty() || value->front() != '/') continue;
    std::string directory = *value;
    if (directory.back() != '/') directory += '/';
    return std::filesystem::path(directory);
  }
  return std::filesystem::path("/tmp/");
}

}  // namespace platform
