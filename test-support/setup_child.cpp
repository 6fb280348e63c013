#include "test-support/setup_child.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::filesystem::path setup_child_program() {
  return KIV_TEST_SETUP_CHILD_PROGRAM;
}

std::expected<std::filesystem::path, std::string> windows_setup_program() {
#ifdef KIV_TEST_WINDOWS_SETUP_PROGRAM
  return std::filesystem::path(KIV_TEST_WINDOWS_SETUP_PROGRAM);
#else
  return std::unexpected("no mingw-w64 compiler was found when the tests were configured");
#endif
}

std::expected<std::filesystem::path, std::string> windows_dialog_program() {
#ifdef KIV_TEST_WINDOWS_DIALOG_PROGRAM
  return std::filesystem::path(KIV_TEST_WINDOWS_DIALOG_PROGRAM);
#else
  return std::unexpected("no mingw-w64 compiler was found when the tests were configured");
#endif
}

std::expected<std::filesystem::path, std::string> windows_machine_program() {
#ifdef KIV_TEST_WINDOWS_MACHINE_PROGRAM
  return std::filesystem::path(KIV_TEST_WINDOWS_MACHINE_PROGRAM);
#else
  return std::unexpected("no mingw-w64 compiler was found when the tests were configured");
#endif
}

std::expected<std::filesystem::path, std::string> windows_standin_dll() {
#ifdef KIV_TEST_WINDOWS_STANDIN_DLL
  return std::filesystem::path(KIV_TEST_WINDOWS_STANDIN_DLL);
#else
  return std::unexpected("no mingw-w64 compiler was found when the tests were configured");
#endif
}

std::expected<std::filesystem::path, std::string> primed_wine_home() {
  const std::filesystem::path home = KIV_TEST_WINE_HOME;
  if (!std::filesystem::exists("/usr/lib/wine/wine64")) {
    return std::unexpected("Wine is not installed (/usr/lib/wine/wine64)");
  }
  if (!std::filesystem::exists(home / "primed")) {
    return std::unexpected("the Wine prefix is not primed: run the tests through ctest");
  }
  return home;
}

std::string wine_path(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::optional<std::string> ChildRecord::environment_value(std::string_view name) const {
  for (const auto& [key, value] : environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<ChildRecord> read_child_record(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  const std::string text = content.str();

  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string::npos) throw std::runtime_error("unterminated child record");
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ChildRecord record;
  std::size_t i = 0;
  for (; i < entries.size() && !entries[i].empty(); ++i) record.arguments.push_back(entries[i]);
  for (++i; i < entries.size() && !entries[i].empty(); ++i) {
    const auto equals = entries[i].find('=');
    record.environment.emplace_back(
        entries[i].substr(0, equals),
        equals == std::string::npos ? "" : entries[i].substr(equals + 1));
  }
  if (i + 2 >= entries.size()) throw std::runtime_error("short child record");
  record.standard_error = entries[i + 1];
  record.program_lock = entries[i + 2];
  return record;
}

}  // namespace test_support
