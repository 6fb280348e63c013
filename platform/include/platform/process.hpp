#pragma once
// Child processes at the level of CreateProcessW: a program, its arguments as a list, an
// environment block handed over exactly, standard handles that are piped, inherited or the
// null device, and the exit code collected by waiting.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

// Process-wide setup the rest of the layer relies on; call it first thing in `main`. On POSIX
// it ignores SIGPIPE, so that a write to a pipe whose reader has gone fails with 109; on
// Windows it limits the DLL search to the system directory.
void initialize_process();

// The process's argument list as the system gives it, the program path first.
std::vector<std::string> command_line_arguments();

enum class Stdio : std::uint8_t {
  inherit,  // the caller's own handle
  null,     // the null device
  pipe,     // a new pipe; the caller receives the other end
};

namespace creation_flag {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t no_window = 0x08000000;  // CREATE_NO_WINDOW
}  // namespace creation_flag

struct ProcessStart {
  std::filesystem::path program{};
  std::vector<std::string> arguments{};  // after the program path, passed as given
  EnvironmentBlock environment{};        // the child's whole environment; empty is cleared
  Stdio input = Stdio::inherit;
  Stdio output = Stdio::inherit;
  Stdio error = Stdio::inherit;
  std::uint32_t creation_flags = creation_flag::none;  // POSIX has no console to hide
};

// A started child. Dropping it does not end the child, as closing a process handle does not.
class Process {
 public:
  Process() = default;
  explicit Process(NativeHandle native) : native_(native) {}
  Process(Process&& other) noexcept
      : native_(other.native_), exit_code_(other.exit_code_), exited_(other.exited_) {
    other.native_ = invalid_native_handle;
  }
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool valid() const { return native_ != invalid_native_handle; }
  // The process id, for diagnostics and tests.
  std::uint32_t id() const;

 private:
  friend Result<std::uint32_t> wait_for_exit(Process& process);
  NativeHandle native_ = invalid_native_handle;
  std::uint32_t exit_code_ = 0;
  bool exited_ = false;
};

struct StartedProcess {
  Process process;
  Handle input;   // write end of the child's standard input, when piped
  Handle output;  // read end of the child's standard output, when piped
  Handle error;   // read end of the child's standard error, when piped
};

// A file that starts with "MZ" is a Windows program; the POSIX back end runs it through Wine.
Result<StartedProcess> start_process(const ProcessStart& start);

// Waits without a time limit and gives the 32-bit exit code; asking again gives it again.
// On POSIX a child ended by a signal reports 0xC0000000 | signal number.
Result<std::uint32_t> wait_for_exit(Process& process);

}  // namespace platform
