#include "platform/files.hpp"

#include <limits>
#include <string>

#include "platform/win32/win32_support.hpp"

namespace platform {
namespace {

// Removes what `path` names: a directory's entries first, a link (a reparse point) as
// itself, never what it points to.
Result<void> remove_entry(const std::wstring& path, DWORD attributes) {
  // A read-only entry cannot be removed until the attribute is gone.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (directory && !link) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = path + L"\\*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return win32::fail_last();
    Result<void> result;
    do {
      const std::wstring_view name(found.cFileName);
      if (name == L"." || name == L"..") continue;
      result = remove_entry(path + L"\\" + found.cFileName, found.dwFileAttributes);
    } while (result && ::FindNextFileW(search, &found));
    const DWORD last = ::GetLastError();
    ::FindClose(search);
    if (!result) return result;
    if (last != ERROR_NO_MORE_FILES) return fail(last);
  }
  const BOOL removed = directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (!removed) return win32::fail_last();
  return {};
}

}  // namespace

Result<Handle> create_file(const std::filesystem::path& path, std::uint32_t desired_access,
                           std::uint32_t share_mode, Disposition disposition, std::uint32_t flags) {
  HANDLE file =
      ::CreateFileW(path.c_str(), desired_access, share_mode, nullptr,
                    static_cast<DWORD>(disposition), FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32::fail_last();
  return Handle(win32::to_native(file));
}

Result<FileInformation> get_file_information(const Handle& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(win32::to_handle(file.native()), &info)) {
    return win32::fail_last();
  }
  FileInformation out;
  out.attributes = info.dwFileAttributes;
  out.link_count = info.nNumberOfLinks;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.volume_serial = info.dwVolumeSerialNumber;
  out.file_index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return out;
}

Result<void> set_file_pointer(const Handle& file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return fail(win32_error::invalid_parameter);
  }
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(win32::to_handle(file.native()), distance, nullptr, FILE_BEGIN)) {
    return win32::fail_last();
  }
  return {};
}

Result<void> set_end_of_file(const Handle& file) {
  if (!::SetEndOfFile(win32::to_handle(file.native()))) return win32::fail_last();
  return {};
}

Result<void> flush_file_buffers(const Handle& file) {
  if (!::FlushFileBuffers(win32::to_handle(file.native()))) return win32::fail_last();
  return {};
}

void begin_write_back(const Handle&, std::uint64_t, std::uint64_t) {}

Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::uint32_t flags) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) return win32::fail_last();
  return {};
}

Result<void> delete_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return win32::fail_last();
  return {};
}

Result<void> set_file_attributes(const std::filesystem::path& path, std::uint32_t attributes) {
  if ((attributes & ~(file_attribute::normal | file_attribute::temporary)) != 0) {
    return fail(win32_error::invalid_parameter);
  }
  if (!::SetFileAttributesW(path.c_str(), attributes)) return win32::fail_last();
  return {};
}

Result<void> create_directory(const std::filesystem::path& path) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return win32::fail_last();
  return {};
}

Result<void> remove_directory_tree(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win32::fail_last();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win32_error::directory);
  return remove_entry(path.native(), attributes);
}

Result<std::vector<DirectoryEntry>> find_files(const std::filesystem::path& directory) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = directory.native() + L"\\*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return win32::fail_last();
  std::vector<DirectoryEntry> entries;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    entries.push_back({std::filesystem::path(found.cFileName), found.dwFileAttributes});
  } while (::FindNextFileW(search, &found));
  const DWORD last = ::GetLastError();
  ::FindClose(search);
  if (last != ERROR_NO_MORE_FILES) return fail(last);
  return entries;
}

Result<void> create_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : path) {
    prefix /= part;
    // The root name and root directory ("C:", "\") are there already.
    if (part.empty() || part == "." || part == ".." || part == path.root_name() ||
        part == path.root_directory()) {
      continue;
    }
    const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      return fail(win32_error::already_exists);
    }
    if (auto made = platform::create_directory(prefix); !made) {
      // Someone else may have made it meanwhile.
      const DWORD now = ::GetFileAttributesW(prefix.c_str());
      if (made.error().code == win32_error::already_exists && now != INVALID_FILE_ATTRIBUTES &&
          (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        continue;
      }
      return made;
    }
  }
  return {};
}

}  // namespace platform
