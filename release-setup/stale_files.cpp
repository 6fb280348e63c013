#include "release-setup/stale_files.hpp"

#include <algorithm>
#include <string_view>

#include "platform/files.hpp"
#include "utils/digest.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;

bool is_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_launch_directory_name(std::string_view name) {
  constexpr std::string_view prefix = ".tmp";
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(), is_alphanumeric);
}

bool is_partial_name(std::string_view name) {
  constexpr std::string_view prefix = "setup-";
  constexpr std::string_view suffix = ".partial";
  if (name.size() != prefix.size() + 64 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return utils::is_lower_hex(name.substr(prefix.size(), 64), 64);
}

}  // namespace

bool remove_stale_setup_files(const fs::path& consent_directory, const fs::path& keep) {
  auto entries = platform::find_files(consent_directory);
  if (!entries) return false;
  bool removed_all = true;
  for (const platform::DirectoryEntry& entry : *entries) {
    if ((entry.attributes & platform::file_attribute::reparse_point) != 0) continue;
    const bool directory = (entry.attributes & platform::file_attribute::directory) != 0;
    const std::string name = entry.name.string();
    const fs::path path = consent_directory / entry.name;
    if (directory && is_launch_directory_name(name)) {
      if (!platform::remove_directory_tree(path)) removed_all = false;
    } else if (!directory && is_partial_name(name) && entry.name != keep.filename()) {
      if (!platform::delete_file(path)) removed_all = false;
    }
  }
  return removed_all;
}

}  // namespace release_setup
