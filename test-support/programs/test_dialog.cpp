// The scripted test dialog: stands at the dialog host path of a test system root and plays
// the scenario named by KIV_TEST_DIALOG_SCENARIO, recording what it was given to the file
// "<scenario>.record". test-support/test_dialog.hpp describes both formats.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

int record_fd = -1;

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
  const char* data = entry.data();
  std::size_t left = entry.size();
  while (left > 0) {
    const ssize_t n = ::write(record_fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(120);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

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
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    record("occupy-failed", path);
    return;
  }
  ::close(fd);
  record("occupied", path);
}

void probe_lock(const std::string& variable) {
  const char* path = std::getenv(variable.c_str());
  if (path == nullptr) {
    record("lock", "unset");
    return;
  }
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
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = open_descriptors();
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);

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
        const auto byte = static_cast<unsigned char>(value);
        if (::write(1, &byte, 1) != 1) record("send-failed");
      }
    } else if (verb == "close-input") {
      ::close(0);
    } else if (verb == "close-output") {
      ::close(1);
    } else if (verb == "probe-lock") {
      std::string variable;
      words >> variable;
      probe_lock(variable);
    } else if (verb == "stamp") {
      std::string path;
      words >> path;
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      std::ofstream(path) << static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec
                          << "\n";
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
      int code = 0;
      words >> code;
      record("exit", std::to_string(code));
      return code;
    } else if (verb == "signal") {
      int number = 0;
      words >> number;
      record("signal", std::to_string(number));
      ::signal(number, SIG_DFL);
      ::raise(number);
    } else {
      record("unknown-step", step);
      return 124;
    }
  }
  record("exit", "0");
  return 0;
}
