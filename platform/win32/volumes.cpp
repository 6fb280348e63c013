#include "platform/volumes.hpp"

#include <string>
#include <vector>

#include "platform/win32/win32_support.hpp"

namespace platform {

Result<FileAttributeTag> get_file_attribute_tag(const Handle& file) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(win32::to_handle(file.native()), FileAttributeTagInfo, &info,
                                      sizeof info)) {
    return win32::fail_last();
  }
  FileAttributeTag tag;
  tag.attributes = info.FileAttributes;
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) tag.reparse_tag = info.ReparseTag;
  return tag;
}

Result<std::filesystem::path> get_final_path_name(const Handle& file) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(win32::to_handle(file.native()), buffer.data(),
                                    static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return win32::fail_last();
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(n);  // n counts the terminator when the buffer was too small
  }
}

Result<DiskFreeSpace> get_disk_free_space(const std::filesystem::path& directory) {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  ULARGE_INTEGER free{};
  if (!::GetDiskFreeSpaceExW(directory.c_str(), &available, &total, &free)) {
    return win32::fail_last();
  }
  return DiskFreeSpace{.free_bytes_available_to_caller = available.QuadPart,
                       .total_bytes = total.QuadPart,
                       .total_free_bytes = free.QuadPart};
}

Result<void> get_volume_path_name(const std::filesystem::path& path, std::span<char16_t> buffer) {
  if (!::GetVolumePathNameW(path.c_str(), reinterpret_cast<wchar_t*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()))) {
    return win32::fail_last();
  }
  return {};
}

Result<void> get_volume_name_for_volume_mount_point(std::u16string_view mount_point,
                                                    std::span<char16_t> buffer) {
  const std::wstring name(reinterpret_cast<const wchar_t*>(mount_point.data()), mount_point.size());
  if (!::GetVolumeNameForVolumeMountPointW(name.c_str(), reinterpret_cast<wchar_t*>(buffer.data()),
                                           static_cast<DWORD>(buffer.size()))) {
    return win32::fail_last();
  }
  return {};
}

}  // namespace platform
