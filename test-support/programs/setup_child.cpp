// A stand-in for what the setup flow starts: placed as the setup program itself (a program
// that is not a Windows one), or as the `wine` loader first on the program's PATH, in front
// of the real Windows setup program. test-support/setup_child.hpp describes the scenario.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_whole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// What the process was handed: argv, then the environment, each entry ended by NUL, the two
// parts parted by an empty entry; then what its standard error is, and whether its program
// file could be locked exclusively.
void record(const std::string& path, int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) {
    text += argv[i];
    text += '\0';
  }
  text += '\0';
  for (char** entry = environ; *entry != nullptr; ++entry) {
    text += *entry;
    text += '\0';
  }
  text += '\0';
  char target[4096] = {};
  const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  text += n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("closed");
  text += '\0';
  // As the loader the program is its first argument; as the program itself, argv[0].
  const std::string first = argc > 1 ? argv[1] : "";
  const bool loader = first.size() > 4 && first.substr(first.size() - 4) == ".exe";
  const char* program = loader ? argv[1] : argv[0];
  const int fd = ::open(program, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    text += "unopened";
  } else {
    text += ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : "held";
    ::close(fd);
  }
  text += '\0';
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || !write_all(out, text)) std::_Exit(120);
  ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario_path = directory_of(argv[0]) + "/scenario";
  std::ifstream scenario(scenario_path);
  if (!scenario) return 121;

  std::string line;
  while (std::getline(scenario, line)) {
    const auto space = line.find(' ');
    const std::string step = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (step == "stamp") {
      // "stamp PATH": the wall clock in nanoseconds and the starting program's peak memory.
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      std::string text =
          std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      std::ifstream status("/proc/" + std::to_string(::getppid()) + "/status");
      for (std::string field; std::getline(status, field);) {
        if (field.rfind("VmHWM:", 0) == 0) text += " " + field.substr(6);
      }
      std::ofstream(value) << text << "\n";
    } else if (step == "wait") {
      // "wait PATH": until PATH exists, two minutes at most, so that a test can hold the
      // program in its launch and still never leave it behind.
      for (int i = 0; i < 12000 && ::access(value.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    } else if (step == "record") {
      record(value, argc, argv);
    } else if (step == "output") {
      // A reader that has gone away is the setup flow's affair; the child just ends.
      if (!write_all(1, read_whole(value))) return 0;
    } else if (step == "output-repeat") {
      // "output-repeat COUNT": COUNT bytes of "x", for answers far beyond the limit.
      const std::string block(65536, 'x');
      for (long long left = std::atoll(value.c_str()); left > 0; left -= 65536) {
        const auto n = static_cast<std::size_t>(left < 65536 ? left : 65536);
        if (!write_all(1, block.substr(0, n))) return 0;
      }
    } else if (step == "exit") {
      return std::atoi(value.c_str());
    } else if (step == "signal") {
      ::signal(std::atoi(value.c_str()), SIG_DFL);
      ::raise(std::atoi(value.c_str()));
      return 122;
    } else if (step == "exec") {
      // "exec LOADER [NAME=VALUE ...]": the real loader, the variables added after the record.
      std::istringstream words(value);
      std::string loader;
      words >> loader;
      static std::vector<std::string> added;
      for (std::string entry; words >> entry;) added.push_back(entry);
      for (auto& entry : added) ::putenv(entry.data());
      argv[0] = const_cast<char*>(loader.c_str());
      ::execv(loader.c_str(), argv);
      return 123;
    }
  }
  return 0;
}
