#pragma once
// The stand-in that tests put where the setup flow starts a program: as the setup program
// itself (not a Windows program, so it runs directly), or as the `wine` loader first on the
// program's PATH. It plays the file "scenario" in the directory of its argv[0], one step a
// line:
//   record PATH      write what it was handed (arguments, environment, standard error, and
//                    whether its program file is held against an exclusive lock) to PATH
//   stamp PATH       write the wall clock in nanoseconds and the peak memory (VmHWM) of the
//                    program that started it to PATH
//   wait PATH        wait until PATH exists (two minutes at most)
//   output PATH      copy the bytes of PATH to standard output
//   output-repeat N  write N bytes of "x" to standard output
//   exit CODE        end with CODE
//   signal N         end by signal N
//   exec LOADER [NAME=VALUE ...]  run LOADER with the same arguments, the variables added
// After the last step it exits with 0.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace test_support {

// The built stand-in.
std::filesystem::path setup_child_program();

// The built Windows test setup program (test-support/programs/windows_setup.cpp), or why
// there is none.
std::expected<std::filesystem::path, std::string> windows_setup_program();
// The Windows forms of the scripted test dialog (programs/windows_dialog.cpp) and of the
// machine's preparation (programs/windows_machine.cpp), or why there are none.
std::expected<std::filesystem::path, std::string> windows_dialog_program();
std::expected<std::filesystem::path, std::string> windows_machine_program();
// The Windows DLL that announces its loading (programs/standin_dll.cpp), or why there is none.
std::expected<std::filesystem::path, std::string> windows_standin_dll();

// The home that holds this test run's primed Wine prefix (ctest's "wine_prefix" fixture), or
// why there is none.
std::expected<std::filesystem::path, std::string> primed_wine_home();

// A path as a Windows program under Wine names it (the Z: drive is the Unix root).
std::string wine_path(const std::filesystem::path& path);

struct ChildRecord {
  std::vector<std::string> arguments;  // argv[0] first
  platform::EnvironmentBlock environment;
  std::string standard_error;  // what descriptor 2 is ("/dev/null", ...)
  std::string program_lock;    // "held", "free" or "unopened"
  std::optional<std::string> environment_value(std::string_view name) const;
};

// Nothing when the file is missing (the stand-in never ran).
std::optional<ChildRecord> read_child_record(const std::filesystem::path& path);

}  // namespace test_support
