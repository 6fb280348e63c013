// The scripted test dialog as a Windows program, for whole runs of the Windows build under
// Wine: it stands at the dialog host path of the prefix's system directory and plays the
// scenario named by KIV_TEST_DIALOG_SCENARIO, writing its record to "<scenario>.record".
// Both formats are those of test-support/test_dialog.hpp; of the steps it knows read,
// read-all, send, close-input, close-output, copy, sleep and exit.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

HANDLE record_file = INVALID_HANDLE_VALUE;

std::string utf8(const wchar_t* text, int units = -1) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), n, nullptr, nullptr);
  if (units < 0) out.pop_back();
  return out;
}

std::wstring wide(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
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

bool read_whole(const std::wstring& path, std::string& content) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
  CloseHandle(file);
  return true;
}

void record(const std::string& kind, const std::string& text = {}) {
  std::string entry = kind;
  if (!text.empty()) {
    entry += ' ';
    for (const char c : text) {
      if (c == '\\') {
        entry += "\\\\";
      } else if (c == '\n') {
        entry += "\\n";
      } else {
        entry += c;
      }
    }
  }
  entry += '\n';
  if (!write_all(record_file, entry)) std::_Exit(120);
}

// Lines from standard input as they arrive; lines end with LF only.
class Input {
 public:
  bool read_line() {
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        record("line", buffer_.substr(0, lf));
        buffer_.erase(0, lf + 1);
        return true;
      }
      if (ended_) return false;
      char chunk[65536];
      DWORD got = 0;
      if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &got, nullptr) ||
          got == 0) {
        ended_ = true;
        if (!buffer_.empty()) record("partial", buffer_);
        buffer_.clear();
        record("eof");
        return false;
      }
      buffer_.append(chunk, got);
    }
  }

 private:
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

int main() {
  wchar_t scenario_path[32768];
  const DWORD length = GetEnvironmentVariableW(L"KIV_TEST_DIALOG_SCENARIO", scenario_path, 32768);
  if (length == 0 || length >= 32768) return 121;
  std::string scenario;
  if (!read_whole(scenario_path, scenario)) return 122;
  const std::wstring record_path = std::wstring(scenario_path) + L".record";
  record_file = CreateFileW(record_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (record_file == INVALID_HANDLE_VALUE) return 123;

  int count = 0;
  if (wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) record("arg", utf8(arguments[i]));
    LocalFree(arguments);
  }
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      // Entries such as "=C:=C:\" hold the current directories of drives.
      if (*entry != L'=') record("env", utf8(entry));
    }
    FreeEnvironmentStringsW(block);
  }

  Input input;
  std::istringstream lines(scenario);
  for (std::string step; std::getline(lines, step);) {
    if (!step.empty() && step.back() == '\r') step.pop_back();
    if (step.empty() || step[0] == '#') continue;
    std::istringstream words(step);
    std::string verb;
    words >> verb;
    if (verb == "read") {
      input.read_line();
    } else if (verb == "read-all") {
      while (input.read_line()) {
      }
    } else if (verb == "send") {
      for (int value; words >> value;) {
        if (!write_all(GetStdHandle(STD_OUTPUT_HANDLE), std::string(1, static_cast<char>(value)))) {
          record("send-failed");
        }
      }
    } else if (verb == "close-input") {
      CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    } else if (verb == "close-output") {
      CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    } else if (verb == "copy") {
      std::string from;
      std::string to;
      words >> from >> to;
      const bool copied = CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE);
      record(copied ? "copied" : "copy-failed", to);
    } else if (verb == "sleep") {
      int ms = 0;
      words >> ms;
      Sleep(static_cast<DWORD>(ms));
    } else if (verb == "exit") {
      int code = 0;
      words >> code;
      record("exit", std::to_string(code));
      return code;
    } else {
      record("unknown-step", step);
      return 124;
    }
  }
  record("exit", "0");
  return 0;
}
