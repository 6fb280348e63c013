#include "test-support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/system.hpp"

namespace test_support {

#ifdef _WIN32
// Windows has no mkdtemp: a random name, created as new so that nobody else's is taken.
TempDir::TempDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = platform::random_name(12);
    if (!name) throw std::runtime_error("random name: " + platform::describe(name.error()));
    const auto candidate = std::filesystem::temp_directory_path() / ("kiv-test-" + *name);
    const auto made = platform::create_directory(candidate);
    if (made) {
      path_ = candidate;
      return;
    }
    if (made.error().code != platform::win32_error::already_exists) {
      throw std::runtime_error("create directory: " + platform::describe(made.error()));
    }
  }
  throw std::runtime_error("no free temporary directory name");
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
