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

}  // namespace test_support
