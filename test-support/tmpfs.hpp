#pragma once
// A volume of its own for a test: a tmpfs of a given size mounted on a fresh temporary
// directory while the object lives (the tests run as root). Where mounting is not allowed,
// `mounted()` is false and `reason()` says why, for the test's skip message.

#include <cstdint>
#include <filesystem>
#include <string>

#include "test-support/temp_dir.hpp"

namespace test_support {

class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(std::uint64_t bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  TempDir directory_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace test_support
