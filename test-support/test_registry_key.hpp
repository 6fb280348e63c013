#pragma once
// A key of HKEY_CURRENT_USER of the test's own (Software\Varnu\Test-<random>), holding the
// values a test stores in it and removed with them at the end. On POSIX the hive is a
// temporary profile (USERPROFILE points at it meanwhile) in the platform layer's file form.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace test_support {

class TestRegistryKey {
 public:
  TestRegistryKey();
  ~TestRegistryKey();
  TestRegistryKey(const TestRegistryKey&) = delete;
  TestRegistryKey& operator=(const TestRegistryKey&) = delete;

  // The key's path below HKEY_CURRENT_USER.
  const std::u16string& path() const { return path_; }

  // Stores a value of the given type (registry_type numbers) with its data as the system
  // keeps it: strings as UTF-16LE with their terminating NUL, a DWORD as 4 little-endian
  // bytes. Throws when the value cannot be stored.
  void set(std::u16string_view name, std::uint32_t type, std::span<const std::byte> data) const;
  void set_string(std::u16string_view name, std::uint32_t type, std::u16string_view text) const;
  void set_dword(std::u16string_view name, std::uint32_t value) const;

 private:
  struct Hive;
  std::unique_ptr<Hive> hive_;
  std::u16string path_;
};

}  // namespace test_support
