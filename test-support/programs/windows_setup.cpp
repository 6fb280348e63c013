// The Windows test setup program: built with mingw-w64, signed by the tests and started by
// the setup flow under Wine. It answers as the file named by KIV_TEST_SETUP_ANSWER says:
// the first line is its exit status, the rest goes to standard output byte for byte. When
// KIV_TEST_SETUP_RECORD is set it first writes its arguments there, each ended by NUL. The
// recording loader in front of Wine adds both variables. Started with the setup flow's own
// environment, without them (the Windows build under Wine), it reads "kiv-test-setup\answer"
// under LOCALAPPDATA and writes its arguments to "record" there. Without an answer it ends with 1
// and prints nothing.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buffer, n);
}

bool read_file(const std::wstring& path, std::string& content) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
  CloseHandle(file);
  return true;
}

bool write_all(HANDLE handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote,
                   nullptr) ||
        wrote == 0) {
      return false;
    }
    done += wrote;
  }
  return true;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

void write_whole(const std::wstring& path, const std::string& text) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  write_all(file, text);
  CloseHandle(file);
}

void record_arguments(const std::wstring& path) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return;
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += utf8(arguments[i]);
    text += '\0';
  }
  LocalFree(arguments);
  write_whole(path, text);
}

}  // namespace

int main() {
  std::wstring answer_path = variable(L"KIV_TEST_SETUP_ANSWER");
  std::wstring record = variable(L"KIV_TEST_SETUP_RECORD");
  if (answer_path.empty()) {
    const std::wstring directory = variable(L"LOCALAPPDATA") + L"\\kiv-test-setup\\";
    answer_path = directory + L"answer";
    record = directory + L"record";
  }
  if (!record.empty()) record_arguments(record);
  std::string answer;
  if (!read_file(answer_path, answer)) return 1;
  const std::size_t line_end = answer.find('\n');
  const int status = std::atoi(answer.substr(0, line_end).c_str());
  if (line_end != std::string::npos) {
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), answer.substr(line_end + 1));
  }
  return status;
}
