#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "test-support/openssl_trust/handle_io.hpp"

namespace {

HANDLE handle_of(int handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

}  // namespace

ssize_t kiv_handle_pread(int handle, void* out, size_t size, off_t offset) {
  OVERLAPPED at{};
  const auto position = static_cast<std::uint64_t>(offset);
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(handle), out, wanted, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

int kiv_handle_fstat(int handle, struct stat* info) {
  BY_HANDLE_FILE_INFORMATION file{};
  if (!GetFileInformationByHandle(handle_of(handle), &file)) {
    errno = EBADF;
    return -1;
  }
  std::memset(info, 0, sizeof *info);
  info->st_mode = (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? S_IFDIR : S_IFREG;
  info->st_size = static_cast<off_t>((static_cast<std::uint64_t>(file.nFileSizeHigh) << 32) |
                                     file.nFileSizeLow);
  return 0;
}
