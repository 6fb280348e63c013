#pragma once
// The scripted test dialog and a temporary system root that holds it at the dialog host path
// ($SystemRoot/System32/WindowsPowerShell/v1.0/powershell.exe).
//
// Scenario: a text file, one step per line, played in order (lines starting with # are
// comments); after the last step the dialog exits with 0.
//   read                 read one input line
//   read-all             read input lines until the end of input
//   send B [B ...]       write these bytes (decimal), each on its own
//   close-input          close standard input
//   close-output         close standard output
//   probe-lock VARIABLE  try the locks of a writer, then of a reader, on the file that
//                        VARIABLE names: "free" (nobody holds it), "shared" (held by
//                        readers only), "held" (held against readers too)
//   copy FROM TO         replace the file TO with a copy of FROM
//   occupy-log           create an empty file at the "log" path of the last line read (the
//                        offer), and its missing directories, so that the setup log cannot
//                        be created there
//   stamp PATH           write the wall clock in nanoseconds to PATH
//   sleep MS             wait MS milliseconds
//   probe-handle VALUE   (Windows) the final path of the file that handle VALUE names in the
//                        dialog, "none" when it names no file: was the parent's inherited?
//   exit CODE            end now with CODE (32 bits on Windows, 8 on POSIX)
//   signal N             (POSIX) end by signal N
// The dialog finds its scenario through KIV_TEST_DIALOG_SCENARIO and writes its record to the
// scenario's path plus ".record": its arguments, environment, open descriptors and SIGPIPE
// disposition (POSIX), every input line, and the steps' results.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "test-support/temp_dir.hpp"

namespace test_support {

inline constexpr std::string_view scenario_variable = "KIV_TEST_DIALOG_SCENARIO";

struct DialogRecord {
  std::vector<std::string> arguments;  // argv[0] first
  platform::EnvironmentBlock environment;
  std::vector<int> open_descriptors;  // at start
  bool sigpipe_ignored = false;
  std::vector<std::string> lines;  // input lines without their LF
  std::optional<std::string> partial_line;
  bool end_of_input = false;
  std::vector<std::string> lock_probes;    // "free", "shared", "held", ...
  std::vector<std::string> handle_probes;  // final paths, "none"
  std::optional<int> exit_code;            // when it ended through a step or the end
  std::optional<std::string> environment_value(std::string_view name) const;
};

// The record a dialog wrote (the file "<scenario>.record").
DialogRecord read_dialog_record(const std::filesystem::path& path);

class TestSystemRoot {
 public:
  // The root is a directory of that name in a new temporary directory.
  explicit TestSystemRoot(std::string_view root_name = "Windows");

  // The value for SystemRoot.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dialog_host() const;

  // Writes the scenario and forgets the last record.
  void set_scenario(std::string_view steps) const;
  std::filesystem::path scenario_path() const;
  // KIV_TEST_DIALOG_SCENARIO for the environment of the program that starts the dialog.
  std::pair<std::string, std::string> scenario_entry() const;

  bool dialog_ran() const;
  DialogRecord record() const;

 private:
  TempDir temp_;
  std::filesystem::path root_;
};

// Standard base64 with padding; nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// UTF-16LE bytes as UTF-8; nothing for an odd length or an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);

}  // namespace test_support
