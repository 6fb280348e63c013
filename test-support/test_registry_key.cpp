#include "test-support/test_registry_key.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <stdexcept>
#include <vector>

#include "platform/system.hpp"
#include "platform/unicode.hpp"
#ifndef _WIN32
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#endif

namespace test_support {

namespace {

std::u16string random_key() {
  auto name = platform::random_name(12);
  if (!name) throw std::runtime_error("random name: " + platform::describe(name.error()));
  const std::string key = "Software\\Varnu\\Test-" + *name;
  return std::u16string(key.begin(), key.end());
}

}  // namespace

#ifdef _WIN32
struct TestRegistryKey::Hive {};

namespace {
const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
}  // namespace

TestRegistryKey::TestRegistryKey() : path_(random_key()) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, wide(path_), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the test registry key");
  }
  ::RegCloseKey(key);
}

TestRegistryKey::~TestRegistryKey() {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, wide(path_));
  ::RegDeleteKeyW(HKEY_CURRENT_USER, wide(path_));
}

void TestRegistryKey::set(std::u16string_view name, std::uint32_t type,
                          std::span<const std::byte> data) const {
  const std::u16string value_name(name);
  if (::RegSetKeyValueW(HKEY_CURRENT_USER, wide(path_), wide(value_name), type, data.data(),
                        static_cast<DWORD>(data.size())) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot store a test registry value");
  }
}
#else
// The platform layer's file form: the type's name, a line feed, the data as text.
struct TestRegistryKey::Hive {
  TempDir profile;
  ScopedVariable user_profile{"USERPROFILE", profile.path().string()};
};

TestRegistryKey::TestRegistryKey() : hive_(std::make_unique<Hive>()), path_(random_key()) {}

TestRegistryKey::~TestRegistryKey() = default;

void TestRegistryKey::set(std::u16string_view name, std::uint32_t type,
                          std::span<const std::byte> data) const {
  auto utf16_text = [&] {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
      units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(data[i]) |
                                            (std::to_integer<unsigned>(data[i + 1]) << 8)));
    }
    // The file holds the text without the terminator that the system adds back.
    if (!units.empty() && units.back() == u'\0') units.pop_back();
    return platform::wtf8_from_utf16(units);
  };
  std::string content;
  switch (type) {
    case 1:
      content = "REG_SZ\n" + utf16_text();
      break;
    case 2:
      content = "REG_EXPAND_SZ\n" + utf16_text();
      break;
    case 4: {
      if (data.size() != 4) throw std::invalid_argument("a DWORD is 4 bytes");
      std::uint32_t value = 0;
      for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(data[i]);
      content = "REG_DWORD\n" + std::to_string(value);
      break;
    }
    case 3: {
      content = "REG_BINARY\n";
      static constexpr char digits[] = "0123456789abcdef";
      for (const std::byte b : data) {
        content += digits[std::to_integer<unsigned>(b) >> 4];
        content += digits[std::to_integer<unsigned>(b) & 0xF];
      }
      break;
    }
    default:
      throw std::invalid_argument("no file form for this registry type here");
  }
  std::string key = platform::wtf8_from_utf16(path_);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  const auto dir = hive_->profile.path() / ".registry" / "HKEY_CURRENT_USER" / key;
  std::filesystem::create_directories(dir);
  write_file(dir / platform::wtf8_from_utf16(name), content);
}
#endif

void TestRegistryKey::set_string(std::u16string_view name, std::uint32_t type,
                                 std::u16string_view text) const {
  std::vector<std::byte> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<std::byte>(unit & 0xFF));
    bytes.push_back(static_cast<std::byte>(unit >> 8));
  }
  bytes.push_back(std::byte{0});
  bytes.push_back(std::byte{0});
  set(name, type, bytes);
}

void TestRegistryKey::set_dword(std::u16string_view name, std::uint32_t value) const {
  const std::byte bytes[4] = {static_cast<std::byte>(value), static_cast<std::byte>(value >> 8),
                              static_cast<std::byte>(value >> 16),
                              static_cast<std::byte>(value >> 24)};
  set(name, 4, bytes);
}

}  // namespace test_support
