// The scripted test dialog: stands at the dialog host path of a test system root and plays
// the scenario named by KIV_TEST_DIALOG_SCENARIO, recording what it was given to the file
// "<scenario>.record". test-support/test_dialog.hpp describes both formats.
#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
extern char** environ;
#endif

namespace {

#ifdef _WIN32
// The calls the dialog makes on its standard handles and its record, in the system's terms.
HANDLE record_file = INVALID_HANDLE_VALUE;

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

bool write_record(const char* data, std::size_t size) {
  DWORD written = 0;
  return ::WriteFile(record_file, data, static_cast<DWORD>(size), &written, nullptr) &&
         written == size;
}

long long read_input(char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &got,
                  nullptr)) {
    return -1;
  }
  return got;
}

bool send_byte(unsigned char byte) {
  DWORD written = 0;
  return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), &byte, 1, &written, nullptr) &&
         written == 1;
}

void close_standard(DWORD which) {
  ::CloseHandle(::GetStdHandle(which));
  ::SetStdHandle(which, nullptr);
}
#else
int record_fd = -1;

bool write_record(const char* data, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(record_fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

long long read_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(0, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool send_byte(unsigned char byte) {
  return ::write(1, &byte, 1) == 1;
}
#endif

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void record(std::string_view kind, std::string_view text = {}) {
  std::string entry(kind);
  if (!text.empty()) {
    entry += ' ';
    entry += escape(text);
  }
  entry += '\n';
  if (!write_record(entry.data(), entry.size())) std::_Exit(120);
}

#ifndef _WIN32
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}
#endif

// Standard base64 with padding; empty for anything else.
std::string decode_base64(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return {};
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      if (i + 2 < text.size()) return {};
      break;
    }
    const auto value = alphabet.find(text[i]);
    if (value == std::string_view::npos) return {};
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (count == 2) {
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

// Buffered lines from standard input; lines end with LF only.
class Input {
 public:
  const std::string& last_line() const { return last_line_; }

  // false at the end of input; a last piece without LF is recorded as partial.
  bool read_line() {
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        last_line_ = buffer_.substr(0, lf);
        record("line", last_line_);
        buffer_.erase(0, lf + 1);
        return true;
      }
      if (ended_) return false;
      char chunk[65536];
      const long long n = read_input(chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        if (!buffer_.empty()) record("partial", buffer_);
        buffer_.clear();
        record("eof");
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
  std::string last_line_;
  bool ended_ = false;
};

// Takes the name of the setup log that the offer announces, as another program might.
void occupy_log(const std::string& offer_line) {
  const auto offer = nlohmann::json::parse(decode_base64(offer_line), nullptr, false);
  if (!offer.is_object() || !offer.contains("log") || !offer["log"].is_string()) {
    record("occupy-failed", "no log in the last line");
    return;
  }
  const std::string path = offer["log"].get<std::string>();
  // Before the go the directory may not exist yet.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
#ifdef _WIN32
  HANDLE file =
      ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    record("occupy-failed", path);
    return;
  }
  ::CloseHandle(file);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    record("occupy-failed", path);
    return;
  }
  ::close(fd);
#endif
  record("occupied", path);
}

void probe_lock(const std::string& variable) {
  const char* path = std::getenv(variable.c_str());
  if (path == nullptr) {
    record("lock", "unset");
    return;
  }
#ifdef _WIN32
  // Sharing modes decide: an open that shares nothing gets in only when nobody holds the file,
  // a reader's that shares reading when only readers do.
  const std::wstring name = wide(path);
  auto try_open = [&](DWORD access, DWORD share) {
    HANDLE file = ::CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    ::CloseHandle(file);
    return DWORD{ERROR_SUCCESS};
  };
  const DWORD exclusive = try_open(GENERIC_READ | GENERIC_WRITE, 0);
  const char* state = "held";
  if (exclusive == ERROR_SUCCESS) {
    state = "free";
  } else if (exclusive != ERROR_SHARING_VIOLATION) {
    state = "unopened";
  } else if (try_open(GENERIC_READ, FILE_SHARE_READ) == ERROR_SUCCESS) {
    state = "shared";
  }
  record("lock", state);
#else
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    record("lock", "unopened");
    return;
  }
  // A reader's lock shows whether others may read; a writer's whether anybody holds it.
  const char* state = "held";
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    state = "free";
  } else if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    state = "shared";
  }
  ::close(fd);
  record("lock", state);
#endif
}

long long wall_clock_ns() {
#ifdef _WIN32
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const long long ticks = static_cast<long long>(
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // 100 ns ticks since 1601 to nanoseconds since 1970.
  return (ticks - 116444736000000000LL) * 100;
#else
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  const std::vector<int> fds = open_descriptors();
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
#endif

  const char* scenario_path = std::getenv("KIV_TEST_DIALOG_SCENARIO");
  if (scenario_path == nullptr) {
    std::cerr << "test dialog: KIV_TEST_DIALOG_SCENARIO is not set\n";
    return 121;
  }
  std::ifstream scenario_file(scenario_path);
  if (!scenario_file) {
    std::cerr << "test dialog: cannot read " << scenario_path << "\n";
    return 122;
  }
  std::vector<std::string> steps;
  for (std::string line; std::getline(scenario_file, line);) {
    if (!line.empty() && line[0] != '#') steps.push_back(line);
  }
  scenario_file.close();

  const std::string record_path = std::string(scenario_path) + ".record";
#ifdef _WIN32
  (void)argc;
  (void)argv;
  record_file = ::CreateFileW(wide(record_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
  if (record_file == INVALID_HANDLE_VALUE) {
    std::cerr << "test dialog: cannot write " << record_path << "\n";
    return 123;
  }
  // The arguments and the environment as the system hands them over, in UTF-16.
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 0; arguments != nullptr && i < count; ++i) record("arg", utf8(arguments[i]));
  ::LocalFree(arguments);
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    record("env", utf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
#else
  record_fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (record_fd < 0) {
    std::cerr << "test dialog: cannot write " << record_path << "\n";
    return 123;
  }

  for (int i = 0; i < argc; ++i) record("arg", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) record("env", *entry);
  std::string fd_list;
  for (const int fd : fds) fd_list += (fd_list.empty() ? "" : " ") + std::to_string(fd);
  record("fds", fd_list);
  record("sigpipe", pipe_action.sa_handler == SIG_IGN ? "ignored" : "default");
#endif

  Input input;
  for (const std::string& step : steps) {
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
        if (!send_byte(static_cast<unsigned char>(value))) record("send-failed");
      }
    } else if (verb == "close-input") {
#ifdef _WIN32
      close_standard(STD_INPUT_HANDLE);
#else
      ::close(0);
#endif
    } else if (verb == "close-output") {
#ifdef _WIN32
      close_standard(STD_OUTPUT_HANDLE);
#else
      ::close(1);
#endif
    } else if (verb == "probe-lock") {
      std::string variable;
      words >> variable;
      probe_lock(variable);
#ifdef _WIN32
    } else if (verb == "probe-handle") {
      // Whether a handle value of the parent's names the same file here: it was inherited.
      unsigned long long value = 0;
      words >> value;
      wchar_t name[1024];
      const DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), name, 1024,
                                                  FILE_NAME_NORMALIZED);
      record("handle", n > 0 && n < 1024 ? utf8(std::wstring_view(name, n)) : "none");
#endif
    } else if (verb == "stamp") {
      std::string path;
      words >> path;
      std::ofstream(path) << wall_clock_ns() << "\n";
    } else if (verb == "copy") {
      std::string from;
      std::string to;
      words >> from >> to;
      std::ifstream source(from, std::ios::binary);
      std::ofstream target(to, std::ios::binary | std::ios::trunc);
      target << source.rdbuf();
      record(target ? "copied" : "copy-failed", to);
    } else if (verb == "occupy-log") {
      occupy_log(input.last_line());
    } else if (verb == "sleep") {
      int ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (verb == "exit") {
      // Windows keeps all 32 bits of an exit code; POSIX keeps the low 8.
      unsigned long code = 0;
      words >> code;
      record("exit", std::to_string(code));
#ifdef _WIN32
      ::ExitProcess(static_cast<UINT>(code));
#else
      return static_cast<int>(code);
#endif
#ifndef _WIN32
    } else if (verb == "signal") {
      int number = 0;
      words >> number;
      record("signal", std::to_string(number));
      ::signal(number, SIG_DFL);
      ::raise(number);
#endif
    } else {
      record("unknown-step", step);
      return 124;
    }
  }
  record("exit", "0");
  return 0;
}
