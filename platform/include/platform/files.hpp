#pragma once
// Files, at the level of CreateFileW and its companions: explicit access, sharing,
// disposition and flags, so that the Win32 back end is a direct call and the POSIX back end
// emulates it (sharing through flock, reparse points as symbolic links).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

// No access bits at all opens the file for its metadata only (no reads, writes or sharing
// checks), as Windows allows.
namespace access {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t read = 0x80000000;    // GENERIC_READ
inline constexpr std::uint32_t write = 0x40000000;   // GENERIC_WRITE
inline constexpr std::uint32_t remove = 0x00010000;  // DELETE
}  // namespace access

namespace share {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t read = 0x1;    // FILE_SHARE_READ
inline constexpr std::uint32_t write = 0x2;   // FILE_SHARE_WRITE
inline constexpr std::uint32_t remove = 0x4;  // FILE_SHARE_DELETE
}  // namespace share

enum class Disposition : std::uint32_t {
  create_new = 1,
  create_always = 2,
  open_existing = 3,
  open_always = 4,
  truncate_existing = 5,
};

namespace file_flag {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t backup_semantics = 0x02000000;    // needed to open directories
inline constexpr std::uint32_t open_reparse_point = 0x00200000;  // do not follow the last link
}  // namespace file_flag

namespace file_attribute {
inline constexpr std::uint32_t readonly = 0x1;
inline constexpr std::uint32_t directory = 0x10;
inline constexpr std::uint32_t normal = 0x80;
inline constexpr std::uint32_t temporary = 0x100;
inline constexpr std::uint32_t reparse_point = 0x400;
}  // namespace file_attribute

// GetFileInformationByHandle's answer, as far as callers read it.
struct FileInformation {
  std::uint32_t attributes = 0;
  std::uint32_t link_count = 0;
  std::uint64_t size = 0;
  std::uint64_t volume_serial = 0;
  std::uint64_t file_index = 0;
};

Result<Handle> create_file(const std::filesystem::path& path, std::uint32_t desired_access,
                           std::uint32_t share_mode, Disposition disposition,
                           std::uint32_t flags = file_flag::none);

Result<FileInformation> get_file_information(const Handle& file);

// SetFilePointerEx from the file's start.
Result<void> set_file_pointer(const Handle& file, std::uint64_t offset);

// SetEndOfFile: the file ends at its current position.
Result<void> set_end_of_file(const Handle& file);

// FlushFileBuffers: the file's data and metadata reach the disk.
Result<void> flush_file_buffers(const Handle& file);

// Starts writing the file's cached data in [offset, offset + length) to the disk without
// waiting for it, so that a later flush finds little left. A hint: nothing fails. Windows'
// cache manager writes behind by itself, so there it does nothing.
void begin_write_back(const Handle& file, std::uint64_t offset, std::uint64_t length);

namespace move_flag {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t replace_existing = 0x1;  // MOVEFILE_REPLACE_EXISTING
}  // namespace move_flag

// MoveFileExW within one volume. Without replace_existing an existing target gives 183.
Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::uint32_t flags);

// DeleteFileW: removes a file or a link, never a directory.
Result<void> delete_file(const std::filesystem::path& path);

// SetFileAttributesW. Only normal and temporary are meaningful on every back end; on POSIX
// they change nothing, so the call only checks that the name exists.
Result<void> set_file_attributes(const std::filesystem::path& path, std::uint32_t attributes);

// CreateDirectoryW: an existing name gives 183, a missing parent 3.
Result<void> create_directory(const std::filesystem::path& path);

// Removes the directory with everything in it, never following a link inside it (a link is
// removed itself). A missing directory is an error (2 or 3).
Result<void> remove_directory_tree(const std::filesystem::path& path);

// One name in a directory, with its attributes as the directory lists them: a link (a
// reparse point) is described itself, never what it points to.
struct DirectoryEntry {
  std::filesystem::path name;
  std::uint32_t attributes = 0;
};

// FindFirstFileW and FindNextFileW over `directory`: every name but "." and "..".
Result<std::vector<DirectoryEntry>> find_files(const std::filesystem::path& directory);

// Creates the directory and every missing ancestor; existing directories are fine, an
// existing name that is not a directory gives 183.
Result<void> create_directories(const std::filesystem::path& path);

}  // namespace platform
