// A DLL that stands in for a system DLL of the same file name, put where a program must never
// take it from: loaded, it leaves "<its own path>.loaded" beside itself, and it exports nothing
// of the DLL it is named after.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(self, path, 32768);
  if (n == 0 || n >= 32768) return TRUE;
  const std::wstring marker = std::wstring(path, n) + L".loaded";
  const HANDLE file =
      CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
