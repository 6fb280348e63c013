#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "platform/posix/posix_support.hpp"

namespace platform {
namespace {

int open_mode(std::uint32_t desired_access) {
  const bool reads = (desired_access & access::read) != 0;
  const bool writes = (desired_access & access::write) != 0;
  if (reads && writes) return O_RDWR;
  if (writes) return O_WRONLY;
  return O_RDONLY;
}

// The flock that stands for the sharing mode: sharing nothing is exclusive; a reader that lets
// others read shares; sharing everything takes no lock. Any other mix denies someone something
// a second writer would need, so it is exclusive too.
int lock_for(std::uint32_t desired_access, std::uint32_t share_mode) {
  constexpr std::uint32_t everything = share::read | share::write | share::remove;
  if ((share_mode & everything) == everything) return 0;
  if (share_mode == share::none) return LOCK_EX;
  const bool read_only = (desired_access & (access::write | access::remove)) == 0;
  if (read_only && (share_mode & share::read) != 0) return LOCK_SH;
  return LOCK_EX;
}

int take_lock(int fd, int lock) {
  return posix::retry_interrupted([&] { return ::flock(fd, lock | LOCK_NB); }) == 0 ? 0 : errno;
}

// The opened file's status; as on Windows, a directory opens only with backup semantics.
Result<struct stat> opened_status(int fd, std::uint32_t flags) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(error_from_errno(errno));
  if (S_ISDIR(st.st_mode) && (flags & file_flag::backup_semantics) == 0) {
    return fail(win32_error::access_denied, EISDIR);
  }
  return st;
}

// A fifo, socket or device has no Windows counterpart at a file's name: nobody may read or
// write it as a file, so it is refused as a name the caller may not use. (A write-only open
// of a fifo without a reader, or of a socket, fails before that with ENXIO.)
Error not_a_file(int err = 0) {
  return {win32_error::access_denied, err};
}

}  // namespace

Result<Handle> create_file(const std::filesystem::path& path, std::uint32_t desired_access,
                           std::uint32_t share_mode, Disposition disposition, std::uint32_t flags) {
  if (desired_access == access::none && disposition == Disposition::open_existing) {
    // Metadata only: O_PATH needs no permission on the file and takes no lock, as an open
    // without access rights neither reads nor meets sharing checks.
    int oflags = O_PATH;
    if ((flags & file_flag::open_reparse_point) != 0) oflags |= O_NOFOLLOW;
    const int fd = posix::open_without_waiting(path, oflags);
    if (fd < 0) return std::unexpected(posix::error_for_path(errno, path));
    Handle handle(fd);
    if (const auto st = opened_status(fd, flags); !st) return std::unexpected(st.error());
    return handle;
  }

  int oflags = open_mode(desired_access);
  bool truncate = false;
  switch (disposition) {
    case Disposition::create_new:
      oflags |= O_CREAT | O_EXCL;
      break;
    case Disposition::create_always:
      oflags |= O_CREAT;
      truncate = true;
      break;
    case Disposition::open_existing:
      break;
    case Disposition::open_always:
      oflags |= O_CREAT;
      break;
    case Disposition::truncate_existing:
      truncate = true;
      break;
    default:
      return fail(win32_error::invalid_parameter);
  }
  const bool no_follow = (flags & file_flag::open_reparse_point) != 0;
  if (no_follow) oflags |= O_NOFOLLOW;

  int fd = posix::open_without_waiting(path, oflags, 0666);
  if (fd < 0 && errno == ELOOP && no_follow) {
    // The name is a symbolic link: open the link itself. The handle carries no lock and
    // neither reads nor writes; its information shows the reparse point.
    fd = posix::open_without_waiting(path, O_PATH | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(posix::error_for_path(errno, path));
    Handle link(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) return link;
    return fail(win32_error::access_denied, ELOOP);
  }
  if (fd < 0 && errno == ENXIO) return std::unexpected(not_a_file(ENXIO));
  if (fd < 0) return std::unexpected(posix::error_for_path(errno, path));
  Handle handle(fd);

  const auto st = opened_status(fd, flags);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return std::unexpected(not_a_file());
  if (const int lock = lock_for(desired_access, share_mode); lock != 0) {
    if (const int err = take_lock(fd, lock); err != 0)
      return std::unexpected(error_from_errno(err));
  }
  // Truncation waits for the lock, so an open that is refused changes nothing.
  if (truncate && S_ISREG(st->st_mode) && st->st_size != 0) {
    if (::ftruncate(fd, 0) != 0) return std::unexpected(error_from_errno(errno));
  }
  return handle;
}

Result<FileInformation> get_file_information(const Handle& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.native()), &st) != 0) {
    return std::unexpected(error_from_errno(errno));
  }
  FileInformation info;
  if (S_ISDIR(st.st_mode)) info.attributes |= file_attribute::directory;
  if (S_ISLNK(st.st_mode)) info.attributes |= file_attribute::reparse_point;
  if (info.attributes == 0) info.attributes = file_attribute::normal;
  info.link_count = static_cast<std::uint32_t>(st.st_nlink);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.volume_serial = static_cast<std::uint64_t>(st.st_dev);
  info.file_index = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

Result<void> set_file_pointer(const Handle& file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(win32_error::invalid_parameter);
  }
  if (::lseek(static_cast<int>(file.native()), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(error_from_errno(errno));
  }
  return {};
}

Result<void> set_end_of_file(const Handle& file) {
  const int fd = static_cast<int>(file.native());
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return std::unexpected(error_from_errno(errno));
  if (posix::retry_interrupted([&] { return ::ftruncate(fd, position); }) != 0) {
    return std::unexpected(error_from_errno(errno));
  }
  return {};
}

Result<void> flush_file_buffers(const Handle& file) {
  if (::fsync(static_cast<int>(file.native())) != 0) {
    return std::unexpected(error_from_errno(errno));
  }
  return {};
}

void begin_write_back(const Handle& file, std::uint64_t offset, std::uint64_t length) {
  // Linux leaves dirty pages alone until memory runs short or they are old; a flush of a
  // large file then writes all of it at once.
  ::sync_file_range(static_cast<int>(file.native()), static_cast<off_t>(offset),
                    static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::uint32_t flags) {
  const bool replace = (flags & move_flag::replace_existing) != 0;
  const int result =
      replace ? ::rename(from.c_str(), to.c_str())
              : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (result == 0) return {};
  const int err = errno;
  if (err == EEXIST) return fail(win32_error::already_exists, err);
  if (err == ENOENT) {
    // Either the source is gone (2, or 3 above it) or the target's directory is (3).
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(posix::error_for_path(err, from));
    return fail(win32_error::path_not_found, err);
  }
  return std::unexpected(error_from_errno(err));
}

Result<void> delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(posix::error_for_path(errno, path));
  return {};
}

Result<void> set_file_attributes(const std::filesystem::path& path, std::uint32_t attributes) {
  if ((attributes & ~(file_attribute::normal | file_attribute::temporary)) != 0) {
    return fail(win32_error::invalid_parameter);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posix::error_for_path(errno, path));
  return {};
}

Result<void> create_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  // mkdir's ENOENT always means a missing parent.
  if (err == ENOENT) return fail(win32_error::path_not_found, err);
  return std::unexpected(error_from_errno(err, true));
}

Result<void> remove_directory_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(posix::error_for_path(errno, path));
  if (!S_ISDIR(st.st_mode)) return fail(win32_error::directory, ENOTDIR);
  // remove_all never follows a link: a link inside is removed as a name of its own.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(error_from_errno(error.value(), true));
  return {};
}

Result<std::vector<DirectoryEntry>> find_files(const std::filesystem::path& directory) {
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return std::unexpected(posix::error_for_path(errno, directory));
  std::vector<DirectoryEntry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(stream);
    if (found == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(found->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A name removed meanwhile is no longer listed.
    if (::fstatat(::dirfd(stream), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::uint32_t attributes = file_attribute::normal;
    if (S_ISLNK(st.st_mode)) {
      attributes = file_attribute::reparse_point;
    } else if (S_ISDIR(st.st_mode)) {
      attributes = file_attribute::directory;
    }
    entries.push_back({std::filesystem::path(name), attributes});
  }
  ::closedir(stream);
  if (err != 0) return std::unexpected(error_from_errno(err));
  return entries;
}

Result<void> create_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : path) {
    prefix /= part;
    if (part.empty() || part == "." || part == "..") continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(win32_error::already_exists, EEXIST);
    }
    if (auto made = platform::create_directory(prefix); !made) {
      // Someone else may have made it meanwhile.
      if (made.error().code == win32_error::already_exists && ::stat(prefix.c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        continue;
      }
      return made;
    }
  }
  return {};
}

}  // namespace platform
