#pragma once
// Volumes, at the level of the volume calls: which volume holds a directory and how much room
// it offers the caller, with the two handle queries that lead there (a directory's final path,
// an entry's attributes with its reparse tag).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

namespace reparse_tag {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t mount_point = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
inline constexpr std::uint32_t symlink = 0xA000000C;      // IO_REPARSE_TAG_SYMLINK
// Set in the tags of links that stand for another entry (symbolic links, junctions).
inline constexpr std::uint32_t name_surrogate_bit = 0x20000000;
}  // namespace reparse_tag

// GetFileInformationByHandleEx with FileAttributeTagInfo. The tag is `none` unless the
// attributes carry FILE_ATTRIBUTE_REPARSE_POINT.
struct FileAttributeTag {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = reparse_tag::none;
};
Result<FileAttributeTag> get_file_attribute_tag(const Handle& file);

// GetFinalPathNameByHandleW: the path of an open file or directory with every link resolved.
Result<std::filesystem::path> get_final_path_name(const Handle& file);

// GetDiskFreeSpaceExW on a directory.
struct DiskFreeSpace {
  std::uint64_t free_bytes_available_to_caller = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_free_bytes = 0;
};
Result<DiskFreeSpace> get_disk_free_space(const std::filesystem::path& directory);

// GetVolumePathNameW: the mount point of the volume that holds `path`, ending with a
// separator, and a NUL, written to the start of `buffer`; 206 when they do not fit.
Result<void> get_volume_path_name(const std::filesystem::path& path, std::span<char16_t> buffer);

// GetVolumeNameForVolumeMountPointW: the name of the volume mounted at `mount_point`
// ("\\?\Volume{...}\") and a NUL, written to the start of `buffer`, the units after them left
// as they were; 4390 when the path is not a mount point, 206 when the name does not fit.
Result<void> get_volume_name_for_volume_mount_point(std::u16string_view mount_point,
                                                    std::span<char16_t> buffer);

}  // namespace platform
