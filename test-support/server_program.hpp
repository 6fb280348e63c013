#pragma once
// A server program a test starts (openssl s_server, nghttpd ...), its output in a file, and
// stopped by its process id when destroyed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test-support/temp_dir.hpp"

namespace test_support {

class ServerProgram {
 public:
  // Starts `program` with `arguments`, standard output and error going to one file.
  static std::expected<std::unique_ptr<ServerProgram>, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& arguments);
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  // What the program has written so far.
  std::string output() const;
  // Waits until the output holds `text`; false when the program ended or time ran out first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool running() const;
  // Waits until 127.0.0.1:`port` takes connections; false when the program ended first.
  bool wait_for_listening(std::uint16_t port,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  ServerProgram() = default;
  TempDir dir_;
  mutable pid_t pid_ = -1;  // -1 once it has ended and been reaped
};

// Ends a child of this process: SIGTERM, SIGKILL after five seconds, and reaps it.
void stop_child(pid_t pid);

}  // namespace test_support
