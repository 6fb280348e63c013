#pragma once
// Runs a program to its end with a given environment, for tests that drive a whole binary.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.hpp"

namespace test_support {

struct ProgramRun {
  std::uint32_t exit_code = 0;
  bool timed_out = false;  // the program was killed after the time limit
};

// Kills the child `pid` with SIGKILL if it is still watched after `limit`.
class KillAfter {
 public:
  KillAfter(pid_t pid, std::chrono::milliseconds limit);
  ~KillAfter();
  KillAfter(const KillAfter&) = delete;
  KillAfter& operator=(const KillAfter&) = delete;
  // Ends the watch (call it once the child has been reaped); true when the child was killed.
  bool stop();

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool killed_ = false;
  std::thread watch_;
};

// Standard input and output are the null device, standard error is inherited. A program still
// running after `limit` is killed and reported as timed out.
ProgramRun run_program(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments,
                       const platform::EnvironmentBlock& environment,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

// The variables of this test process that a child must keep to behave under the sanitizers.
platform::EnvironmentBlock sanitizer_environment();

}  // namespace test_support
