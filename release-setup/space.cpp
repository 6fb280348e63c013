#include "release-setup/space.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/system_paths.hpp"
#include "platform/volumes.hpp"

namespace release_setup {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t margin = 64ull * 1024 * 1024;
constexpr std::size_t volume_path_units = 32768;
constexpr std::size_t volume_name_units = 64;
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > most - b ? most : a + b;
}

std::uint64_t times(std::uint64_t factor, std::uint64_t value) {
  return value != 0 && factor > most / value ? most : factor * value;
}

// The path less its last component; nothing for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  // The system's own characters: wide on Windows, where "\\" separates as well as "/".
  fs::path::string_type text = path.native();
  while (text.size() > 1 && (text.back() == fs::path::value_type('/') ||
                             text.back() == fs::path::preferred_separator)) {
    text.pop_back();
  }
  const fs::path trimmed(text);
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

bool holds_nul(const fs::path& path) {
  return path.native().find(fs::path::value_type{}) != fs::path::string_type::npos;
}

bool is_name_surrogate(const platform::FileAttributeTag& tag) {
  return (tag.attributes & platform::file_attribute::reparse_point) != 0 &&
         (tag.reparse_tag & platform::reparse_tag::name_surrogate_bit) != 0;
}

// An open for metadata only, following the last link or not.
platform::Result<platform::Handle> open_entry(const fs::path& path, bool follow) {
  if (holds_nul(path)) return platform::fail(platform::win32_error::invalid_name);
  using namespace platform;
  return create_file(path, access::none, share::read | share::write | share::remove,
                     Disposition::open_existing,
                     file_flag::backup_semantics | (follow ? 0 : file_flag::open_reparse_point));
}

// The length of the partial file's own entry; 0 when it cannot be read, is a directory or a
// link standing for another entry.
std::uint64_t existing_length(const fs::path& partial) {
  const auto entry = open_entry(partial, false);
  if (!entry) return 0;
  const auto info = platform::get_file_information(*entry);
  const auto tag = platform::get_file_attribute_tag(*entry);
  if (!info || !tag) return 0;
  if ((info->attributes & platform::file_attribute::directory) != 0 || is_name_surrogate(*tag)) {
    return 0;
  }
  return info->size;
}

bool is_existing_directory(const fs::path& path) {
  const auto entry = open_entry(path, true);
  if (!entry) return false;
  const auto tag = platform::get_file_attribute_tag(*entry);
  return tag && (tag->attributes & platform::file_attribute::directory) != 0 &&
         !is_name_surrogate(*tag);
}

struct Volume {
  std::u16string identifier;
  std::uint64_t free_bytes = 0;  // available to the caller, measured from the slot
};

// The volume of a place: its nearest existing directory, canonicalised, and the volume that
// holds it; nothing when any step fails.
std::optional<Volume> volume_of(const fs::path& place) {
  fs::path directory = place;
  while (!is_existing_directory(directory)) {
    auto parent = parent_of(directory);
    if (!parent) return std::nullopt;
    directory = std::move(*parent);
  }
  const auto opened = open_entry(directory, true);
  if (!opened) return std::nullopt;
  const auto canonical = platform::get_final_path_name(*opened);
  if (!canonical) return std::nullopt;

  const auto space = platform::get_disk_free_space(*canonical);
  if (!space) return std::nullopt;
  std::vector<char16_t> volume_path(volume_path_units, u'\0');
  if (!platform::get_volume_path_name(*canonical, volume_path)) return std::nullopt;
  const std::u16string_view units(volume_path.data(), volume_path.size());
  const std::size_t end = units.find(u'\0');
  const std::u16string_view mount_point = units.substr(0, end);

  Volume volume{.identifier = {}, .free_bytes = space->free_bytes_available_to_caller};
  std::array<char16_t, volume_name_units> name{};
  if (platform::get_volume_name_for_volume_mount_point(mount_point, name)) {
    // The whole buffer, the zeros after the name included.
    volume.identifier.assign(name.begin(), name.end());
  } else if (end != std::u16string_view::npos) {
    volume.identifier.assign(mount_point);
  } else {
    return std::nullopt;
  }
  return volume;
}

std::array<std::uint64_t, 2> later_needs(FactorSet factors, std::uint64_t size,
                                         std::uint64_t extra) {
  switch (factors) {
    case FactorSet::Set0:
      return {size, times(6, size)};
    case FactorSet::Set1:
      return {size, times(5, size)};
    case FactorSet::Set2:
      return {0, times(2, size)};
    case FactorSet::Set3:
      return {add(times(5, size), std::max(size, extra)), times(4, size)};
  }
  return {size, times(5, size)};
}

}  // namespace

std::optional<SpaceShortage> check_disk_space(std::uint64_t size,
                                              const std::optional<fs::path>& partial,
                                              const fs::path& temporary_directory,
                                              const fs::path& download_directory, FactorSet factors,
                                              std::uint64_t extra) {
  std::array<std::uint64_t, 3> needs{};
  std::array<std::optional<fs::path>, 3> places{std::nullopt, temporary_directory,
                                                download_directory};
  if (partial) {
    const std::uint64_t existing = existing_length(*partial);
    needs[0] = existing <= size ? size - existing : size;
    places[0] = parent_of(*partial);
  }
  const auto [temporary, download] = later_needs(factors, size, extra);
  needs[1] = temporary;
  needs[2] = download;

  std::array<std::optional<Volume>, 3> volumes;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (needs[i] > 0 && places[i]) volumes[i] = volume_of(*places[i]);
  }

  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (!volumes[i]) continue;
    std::uint64_t required = needs[i];
    for (std::size_t j = 0; j < volumes.size(); ++j) {
      if (j != i && volumes[j] && volumes[j]->identifier == volumes[i]->identifier) {
        required = add(required, needs[j]);
      }
    }
    required = add(required, margin);
    if (volumes[i]->free_bytes < required) {
      return SpaceShortage{.required = required, .available = volumes[i]->free_bytes};
    }
  }
  return std::nullopt;
}

std::optional<SpaceShortage> precheck_disk_space(const fs::path& download_directory,
                                                 const DownloadCandidate& candidate,
                                                 const fs::path& partial) {
  // Without a temporary directory that place goes unchecked.
  const fs::path temporary = platform::get_temp_path().value_or(fs::path());
  return check_disk_space(candidate.size, partial, temporary, download_directory, FactorSet::Set1);
}

}  // namespace release_setup
