/*
 * Answers Windows-style volume and file queries from POSIX file status. Volumes are told apart by
 * device number: a change of device between a directory and its parent marks a mount point, and
 * the number itself is written into the volume name. Paths holding a NUL are refused before they
 * reach the C calls, and text results go through put_text, which checks that they fit the caller's
 * buffer.
 */
#include "platform/volumes.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/posix/posix_support.hpp"

namespace platform {
namespace {

// A path the system cannot take: the C calls would end it at its first NUL.
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

Result<struct stat> status_of(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the device and type are those of the target.
  if (posix::retry_interrupted([&] { return ::stat(path.c_str(), &st); }) != 0) {
    return std::unexpected(posix::error_for_path(errno, path));
  }
  return st;
}

// Writes `text` and a NUL to the start of `buffer`.
Result<void> put_text(const std::u16string& text, std::span<char16_t> buffer) {
  // Checked before anything is written, so a buffer that is too small is left untouched; the 1 is
  // for the NUL.
  if (text.size() + 1 > buffer.size()) return fail(win32_error::filename_exced_range);
  std::copy(text.begin(), text.end(), buffer.begin());
  buffer[text.size()] = u'\0';
  return {};
}

std::optional<std::u16string> utf16_of(const std::filesystem::path& path) {
  // The conversion reports bad input by throwing, which is turned into an empty result that
  // callers answer with invalid_name.
  try {
    return path.u16string();
  } catch (const std::exception&) {
    return std::nullopt;  // bytes that are not UTF-8
  }
}

std::optional<std::filesystem::path> path_of(std::u16string_view text) {
  try {
    return std::filesystem::path(std::u16string(text));
  } catch (const std::exception&) {
    return std::nullopt;  // an unpaired surrogate
  }
}

// The path without trailing separators, "/" staying itself.
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  // The parent of "/data/" is "/data", the same directory, so a separator left in place would hide
  // the change of device at a mount point.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// A mount point is a directory on another device than its parent, or the root.
Result<bool> is_mount_point(const std::filesystem::path& path, const struct stat& st) {
  const std::filesystem::path parent = path.parent_path();
  // The root is its own parent, so there is no other device to compare it with.
  if (parent.empty() || parent == path) return true;
  const auto above = status_of(parent);
  if (!above) return std::unexpected(above.error());
  return above->st_dev != st.st_dev;
}

}  // namespace

Result<FileAttributeTag> get_file_attribute_tag(const Handle& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.native()), &st) != 0) {
    return std::unexpected(error_from_errno(errno));
  }
  FileAttributeTag tag;
  if (S_ISDIR(st.st_mode)) tag.attributes |= file_attribute::directory;
  // fstat describes the open object itself, so a link shows up only if the handle was opened on
  // the link and not on its target.
  if (S_ISLNK(st.st_mode)) {
    tag.attributes |= file_attribute::reparse_point;
    tag.reparse_tag = reparse_tag::symlink;
  }
  // The normal attribute is used only when no other one applies.
  if (tag.attributes == 0) tag.attributes = file_attribute::normal;
  return tag;
}

Result<std::filesystem::path> get_final_path_name(const Handle& file) {
  const std::string link = "/proc/self/fd/" + std::to_string(file.native());
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. It
  // needs an existing target, so a handle to a deleted file gives an error.
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(link.c_str(), nullptr),
                                                          &::free);
  if (!resolved) return std::unexpected(error_from_errno(errno));
  return std::filesystem::path(resolved.get());
}

Result<DiskFreeSpace> get_disk_free_space(const std::filesystem::path& directory) {
  if (holds_nul(directory)) return fail(win32_error::invalid_name);
  struct statvfs vfs {};
  if (posix::retry_interrupted([&] { return ::statvfs(directory.c_str(), &vfs); }) != 0) {
    return std::unexpected(posix::error_for_path(errno, directory));
  }
  // The block counts are in units of f_frsize, not f_bsize; 1000 blocks of 4096 make 4096000
  // bytes. The 64-bit type keeps the products wide.
  const std::uint64_t unit = vfs.f_frsize;
  // f_bavail leaves out blocks reserved for privileged users, so it can be smaller than f_bfree.
  return DiskFreeSpace{.free_bytes_available_to_caller = vfs.f_bavail * unit,
                       .total_bytes = vfs.f_blocks * unit,
                       .total_free_bytes = vfs.f_bfree * unit};
}

Result<void> get_volume_path_name(const std::filesystem::path& path, std::span<char16_t> buffer) {
  if (holds_nul(path)) return fail(win32_error::invalid_name);
  std::filesystem::path current = without_trailing_separator(std::filesystem::absolute(path));
  const auto st = status_of(current);
  if (!st) return std::unexpected(st.error());
  // Up while the device stays the same: the highest such directory is the mount point.
  for (;;) {
    const std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    const auto above = status_of(parent);
    if (!above) return std::unexpected(above.error());
    // With /data mounted, "/data/a/b" climbs to "/data/a" and "/data", then stops because "/" is
    // on another device; the result is "/data/".
    if (above->st_dev != st->st_dev) break;
    current = parent;
  }
  std::string mount_point = current.native();
  // The root already ends with a separator and must not become "//".
  if (!mount_point.ends_with('/')) mount_point += '/';
  const auto text = utf16_of(mount_point);
  if (!text) return fail(win32_error::invalid_name);
  return put_text(*text, buffer);
}

Result<void> get_volume_name_for_volume_mount_point(std::u16string_view mount_point,
                                                    std::span<char16_t> buffer) {
  const auto path = path_of(mount_point);
  if (!path || holds_nul(*path) || path->empty()) return fail(win32_error::invalid_name);
  const std::filesystem::path directory = without_trailing_separator(*path);
  const auto st = status_of(directory);
  if (!st) return std::unexpected(st.error());
  const auto mounted = is_mount_point(directory, *st);
  if (!mounted) return std::unexpected(mounted.error());
  // A single file can be mounted too and then differs in device from its parent, so the directory
  // test is needed as well.
  if (!S_ISDIR(st->st_mode) || !*mounted) return fail(win32_error::not_a_reparse_point);
  char name[64];
  // Device 0x801 gives Volume{0000000000000801} between the prefix and the final backslash. The
  // name has a fixed length of 29 characters, well within the array.
  std::snprintf(name, sizeof name, "\\\\?\\Volume{%016llx}\\",
                static_cast<unsigned long long>(st->st_dev));
  const std::string text(name);
  // The name is plain ASCII, so widening it character by character gives correct UTF-16.
  return put_text(std::u16string(text.begin(), text.end()), buffer);
}

}  // namespace platform
