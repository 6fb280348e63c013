/*
 * Starts real child processes through start_process and checks what they were handed, what they
 * sent back, how they ended and which error code a failed start gives. Most tests write a scenario
 * into a TestSystemRoot, start its dialog host with the ProcessStart from dialog_start, and read
 * the record only after wait_for_exit has returned. The scenario has to be set before the start,
 * and a child that reads to the end of its input exits only once the test closes its end of that
 * pipe. The remaining tests write to a pipe without a reader and query the system directory.
 * Platform blocks choose between Windows and POSIX expectations.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/system_paths.hpp"
#include "test-support/files.hpp"
#include "test-support/pipes.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_dialog.hpp"
#include "test-support/wine.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedVariable;
using test_support::TempDir;
using test_support::TestSystemRoot;

// Gathers bytes until a read gives zero or fails. Both end the loop alike, so a failed read shows
// up only as shorter text. On a pipe it returns once no write end is open any more, so a child
// that never exits would hold it here.
std::string read_to_end(const Handle& handle) {
  std::string text;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    auto n = read(handle, buffer);
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

#ifndef _WIN32
// Sets the mode after the content is written, so a file that ends up with owner_read alone can
// still be filled first. fs::permissions replaces the whole mode here, which also takes away
// execute bits.
fs::path write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  test_support::write_file(path, content);
  fs::permissions(path, perms);
  return path;
}
#endif

#ifdef _WIN32
// Wine adds its own variables (WINE*, SystemDrive, SystemRoot) to every process it starts;
// Windows adds none. Only those the caller did not give are left out.
EnvironmentBlock without_wines_own(EnvironmentBlock seen, const EnvironmentBlock& given) {
  if (!test_support::running_under_wine()) return seen;
  std::erase_if(seen, [&](const auto& entry) {
    const std::string& name = entry.first;
    const bool wines = name.starts_with("WINE") || name == "SystemDrive" || name == "SystemRoot";
    // A name that the caller gave stays in the block even if its value differs, so the comparison
    // afterwards still catches a changed value.
    return wines && std::ranges::none_of(given, [&](const auto& g) { return g.first == name; });
  });
  return seen;
}
#endif

// Gives the child one environment variable, its scenario entry, and pipes for input and output.
// Tests adjust the returned value before starting it; those that keep the pipes own the parent's
// ends through the started child.
ProcessStart dialog_start(const TestSystemRoot& root, std::vector<std::string> arguments = {}) {
  return ProcessStart{
      .program = root.dialog_host(),
      .arguments = std::move(arguments),
      .environment = {root.scenario_entry()},
      .input = Stdio::pipe,
      .output = Stdio::pipe,
  };
}

TEST(StartProcess, HandsOverArgumentsAndEnvironmentExactlyAndNothingElse) {
  initialize_process();
  TestSystemRoot root;
  TempDir dir;
  // Descriptors this process holds when the child starts: a file and another child's pipes.
  auto file = create_file(dir.path() / "held", access::read | access::write, share::none,
                          Disposition::create_new);
  ASSERT_TRUE(file.has_value());
  // This child waits in read-all until its input closes near the end of the test, so both of its
  // pipes stay open here while the second child starts.
  root.set_scenario("read-all\n");
  auto other = start_process(dialog_start(root));
  ASSERT_TRUE(other.has_value());

  // A second root keeps the scenarios and records of the two children apart.
  TestSystemRoot second;
#ifdef _WIN32
  // Handles of another thread's start are inheritable for a moment: the handle list keeps
  // them from this child all the same.
  test_support::make_inheritable(*file);
  // An inherited Windows handle keeps its numeric value in the child, so the child can be told
  // which number to probe.
  second.set_scenario("probe-handle " + std::to_string(file->native()) + "\nexit 0\n");
#else
  second.set_scenario("exit 0\n");
#endif
  // Arguments that the command line of Windows must quote, backslashes before quotes and at
  // the end included.
  const std::vector<std::string> arguments = {
      "",         "two words", "quote\"back\\slash", "tab\t",         "\xc3\xbc",
      "-Command", "ends in\\", "a\\\\\"b",           "\\\\server\\x", "{\"k\": 1}"};
  ProcessStart start = dialog_start(second, arguments);
  // The whole block is compared with the record below. EMPTY shows that a variable without text is
  // kept, and Mixed that only the first equals sign separates name from value.
  start.environment.emplace_back("EMPTY", "");
  start.environment.emplace_back("Mixed", "Case=Value");
  start.input = Stdio::null;
  start.output = Stdio::null;
  start.creation_flags = creation_flag::no_window;
  auto child = start_process(start);
  ASSERT_TRUE(child.has_value()) << describe(child.error());
  // Only Stdio::pipe leaves the parent an end to hold. With null streams there is nothing to read
  // or close, so the handles stay invalid.
  EXPECT_FALSE(child->input.valid());
  EXPECT_FALSE(child->output.valid());
  EXPECT_FALSE(child->error.valid());
  ASSERT_EQ(wait_for_exit(child->process), 0u);

  const auto record = second.record();
  // The child sees the program's own path first, then the ten arguments, the empty one included.
  std::vector<std::string> expected_arguments = {second.dialog_host().string()};
  expected_arguments.insert(expected_arguments.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(record.arguments, expected_arguments);
#ifdef _WIN32
  EXPECT_EQ(without_wines_own(record.environment, start.environment), start.environment);
#else
  EXPECT_EQ(record.environment, start.environment);
#endif
#ifdef _WIN32
  EXPECT_EQ(record.handle_probes, (std::vector<std::string>{"none"}))
      << "the child inherited a handle it was not handed";
#else
  // Just the three standard streams: the held file or a pipe of the other child would show up as a
  // further number.
  EXPECT_EQ(record.open_descriptors, (std::vector<int>{0, 1, 2}));
  // POSIX keeps an ignored signal ignored across exec, so ignoring SIGPIPE in this process would
  // reach the child unless the start puts it back.
  EXPECT_FALSE(record.sigpipe_ignored);
#endif

  // Closing the input is what ends the child's read-all. Waiting first would never return.
  other->input.reset();
  EXPECT_EQ(wait_for_exit(other->process), 0u);
  EXPECT_TRUE(root.record().end_of_input);
}

#ifndef _WIN32
// The test dialog needs its scenario variable; env shows what a child with none sees.
TEST(StartProcess, ClearedEnvironmentIsEmpty) {
  auto child = start_process(
      ProcessStart{.program = "/usr/bin/env", .environment = {}, .output = Stdio::pipe});
  ASSERT_TRUE(child.has_value());
  // env prints one line for each variable it has, so empty output with status 0 means it was given
  // none.
  EXPECT_EQ(read_to_end(child->output), "");
  EXPECT_EQ(wait_for_exit(child->process), 0u);
}
#endif

TEST(StartProcess, PipesCarryInputLinesAndSignalBytes) {
  TestSystemRoot root;
  // Each step depends on this side: the bytes 7 and 8 come only after the first line has arrived,
  // and the exit with 5 only after the input has ended.
  root.set_scenario("read\nsend 7 8\nread-all\nexit 5\n");
  auto child = start_process(dialog_start(root));
  ASSERT_TRUE(child.has_value());

  ASSERT_TRUE(write_all(child->input, "one\n").has_value());
  std::array<std::byte, 2> bytes{};
  std::size_t got = 0;
  // A pipe may deliver fewer bytes than asked for. After one byte, subspan(1) leaves room for the
  // other; the check for zero keeps an early end from looping forever.
  while (got < bytes.size()) {
    auto n = read(child->output, std::span(bytes).subspan(got));
    ASSERT_TRUE(n.has_value());
    ASSERT_NE(*n, 0u) << "output ended early";
    got += *n;
  }
  EXPECT_EQ(bytes[0], std::byte{7});
  EXPECT_EQ(bytes[1], std::byte{8});
  // The last piece has no line feed, so the record keeps "two" as a line and "three" as a partial
  // line. Without the reset below, the child would go on waiting and read_to_end would block.
  ASSERT_TRUE(write_all(child->input, "two\nthree").has_value());
  child->input.reset();

  EXPECT_EQ(read_to_end(child->output), "");
  EXPECT_EQ(wait_for_exit(child->process), 5u);
  const auto record = root.record();
  EXPECT_EQ(record.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(record.partial_line, "three");
  EXPECT_TRUE(record.end_of_input);
}

TEST(StartProcess, NullInputReadsAsEndAndInheritedOutputIsOurs) {
  TestSystemRoot root;
  root.set_scenario("read-all\n");
  ProcessStart start = dialog_start(root);
  start.input = Stdio::null;
  start.output = Stdio::null;
  auto child = start_process(start);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(wait_for_exit(child->process), 0u);
  EXPECT_TRUE(root.record().lines.empty());
  EXPECT_TRUE(root.record().end_of_input);

  // Our standard output is a pipe for the moment; an inheriting child writes into it.
  root.set_scenario("send 105 110\n");
  test_support::StandardOutputPipe output;
  ProcessStart inheriting = dialog_start(root);
  inheriting.input = Stdio::null;
  inheriting.output = Stdio::inherit;
  auto writer = start_process(inheriting);
  // Restored before the assertions, so that their messages go to the real output, and before the
  // reading, which ends only once no write end of the pipe is left open.
  output.restore();
  ASSERT_TRUE(writer.has_value()) << describe(writer.error());
  EXPECT_EQ(wait_for_exit(writer->process), 0u);
  // 105 and 110 are the ASCII codes of "i" and "n".
  EXPECT_EQ(read_to_end(output.reader()), "in");
}

TEST(WaitForExit, GivesTheStatusOrTheSignalAsWindowsDoes) {
  struct Case {
    const char* scenario;
    std::uint32_t expected;
  };
  // On POSIX a signal is reported as 0xC0000000 plus its number: 15 is 0xF and gives 0xC000000F.
  // On Windows the code passes through whole, so 256 does not wrap to 0, and 3221226505 is simply
  // 0xC0000409 in decimal.
  const Case cases[] = {
      {"exit 0\n", 0},
      {"exit 7\n", 7},
      {"exit 255\n", 255},
#ifdef _WIN32
      // Windows keeps every bit of the code, as a crash's status shows.
      {"exit 256\n", 256},
      {"exit 3221226505\n", 0xC0000409},
#else
      {"signal 9\n", 0xC0000009},
      {"signal 15\n", 0xC000000F},
#endif
  };
  for (const auto& c : cases) {
    TestSystemRoot root;
    root.set_scenario(c.scenario);
    auto child = start_process(dialog_start(root));
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(wait_for_exit(child->process), c.expected) << c.scenario;
    // POSIX lets a child be reaped only once, so a second call has to answer from a status that
    // was kept.
    EXPECT_EQ(wait_for_exit(child->process), c.expected) << "asked again: " << c.scenario;
  }
}

#ifdef _WIN32
TEST(StartProcess, FailuresAreWindowsCodes) {
  TempDir dir;
  test_support::write_file(dir.path() / "notes.txt", "hello\n");
  test_support::write_file(dir.path() / "junk.exe", "\x7f\x01garbage");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    fs::path program;
    std::uint32_t expected;
    bool wine_differs = false;
  };
  const Case cases[] = {
      {dir.path() / "missing.exe", win32_error::file_not_found},
      {dir.path() / "no-such-dir" / "program.exe", win32_error::path_not_found},
      {dir.path() / "notes.txt", win32_error::bad_exe_format},
      {dir.path() / "junk.exe", win32_error::bad_exe_format},
      // Wine says 6 (invalid handle) for a directory.
      {dir.path() / "folder", win32_error::access_denied, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    // Only the marked row is passed over under Wine; the others must give the same codes there.
    if (c.wine_differs && test_support::running_under_wine()) continue;
    auto child = start_process(ProcessStart{.program = c.program});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, c.expected);
  }
}
#else
TEST(StartProcess, FailuresAreWindowsCodes) {
  TempDir dir;
  ScopedVariable path("PATH", dir.path().string());  // no Wine to be found there
  // Without an execute bit the start is refused for its mode. The junk file below may be executed,
  // so its refusal comes from its content.
  const auto text = write_file(dir.path() / "notes.txt", "hello\n", fs::perms::owner_read);
  const auto junk = write_file(dir.path() / "junk", "\x7f\x01garbage", fs::perms::owner_all);
  const auto windows = write_file(dir.path() / "setup.exe", "MZ\x90\0", fs::perms::owner_all);
  fs::create_directory(dir.path() / "folder");
  struct Case {
    fs::path program;
    std::uint32_t expected;
  };
  std::vector<Case> cases = {
      {dir.path() / "missing", win32_error::file_not_found},
      {dir.path() / "no-such-dir" / "program", win32_error::path_not_found},
      {text, win32_error::access_denied},
      {dir.path() / "folder", win32_error::access_denied},
      {junk, win32_error::bad_exe_format},
  };
  // Changing PATH does not hide a Wine installed at this fixed place, so the case is added only
  // where that loader is absent.
  if (!fs::exists("/usr/lib/wine/wine64")) cases.push_back({windows, win32_error::bad_exe_format});
  for (const auto& c : cases) {
    auto child = start_process(ProcessStart{.program = c.program});
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().code, c.expected) << c.program;
  }
}

// Windows programs go through Wine on POSIX only.
TEST(StartProcess, WindowsProgramsRunThroughTheFirstWineOnPath) {
  TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  // Loaders that say who they are, what they were given and one variable they saw.
  auto loader = [](const fs::path& path, const std::string& name) {
    // The script prints its name, the value of SEEN and then each argument in its own brackets. An
    // argument split at its space would appear as [two][words].
    write_file(
        path,
        "#!/bin/sh\nprintf '" + name + "(%s)' \"$SEEN\"\nfor a; do printf '[%s]' \"$a\"; done\n",
        fs::perms::owner_all);
  };
  loader(second / "wine64", "wine64");
  // Readable but not executable: the loader is what gets executed, and it receives this path as
  // its first argument.
  const auto program = write_file(dir.path() / "setup.exe", "MZ rest", fs::perms::owner_read);

  auto run = [&](const std::string& search) {
    ScopedVariable path("PATH", search);
    auto child = start_process(ProcessStart{.program = program,
                                            .arguments = {"--quiet", "two words"},
                                            .environment = {{"SEEN", "given"}},
                                            .input = Stdio::inherit,
                                            .output = Stdio::pipe});
    // The failure is returned as text because the fatal assertions of GoogleTest need a function
    // returning void. The comparison in the caller then shows it.
    if (!child) return "start failed: " + describe(child.error());
    std::string out = read_to_end(child->output);
    wait_for_exit(child->process);
    return out;
  };
  const std::string args = "[" + program.string() + "][--quiet][two words]";
  // The first folder is still empty, so the search has to go on to the second.
  EXPECT_EQ(run(first.string() + ":" + second.string()), "wine64(given)" + args);
  // Now wine and wine64 stand in the same folder, and wine is chosen.
  loader(second / "wine", "wine");
  EXPECT_EQ(run(first.string() + ":" + second.string()), "wine(given)" + args);
  loader(first / "wine64", "first-wine64");
  EXPECT_EQ(run(first.string() + ":" + second.string()), "wine(given)" + args)
      << "wine wins over wine64 wherever it stands";
}

#endif

TEST(InitializeProcess, WriteToAGonePipeIsAnErrorNotADeadProcess) {
  initialize_process();
  test_support::Pipe pipe = test_support::make_pipe();
  // With the reader closed the write cannot succeed. Under the default action for SIGPIPE, POSIX
  // would end the test process at the write instead of returning an error.
  pipe.reader.reset();
  auto written = write_all(pipe.writer, "lost");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, win32_error::broken_pipe);
}

#ifdef _WIN32
TEST(SystemDirectory, IsTheSystemsOwnWithinTheBuffer) {
  auto fits = get_system_directory(260);
  ASSERT_TRUE(fits.has_value()) << describe(fits.error());
  const std::string directory = fits->directory.string();
  EXPECT_EQ(fits->units, directory.size());
  EXPECT_TRUE(fs::is_directory(fits->directory)) << directory;
  EXPECT_TRUE(fits->directory.is_absolute()) << directory;
  // Exactly its length is one unit short of room for the terminator.
  for (const std::uint32_t capacity : {fits->units, std::uint32_t{1}}) {
    auto short_buffer = get_system_directory(capacity);
    ASSERT_TRUE(short_buffer.has_value());
    EXPECT_EQ(short_buffer->units, fits->units + 1) << capacity;
    EXPECT_TRUE(short_buffer->directory.empty()) << capacity;
  }
}
#else
TEST(SystemDirectory, ComesFromSystemRootWithinTheBuffer) {
  const std::string e_acute = "\xc3\xa9";       // one UTF-16 unit
  const std::string clef = "\xf0\x9d\x84\x9e";  // two UTF-16 units
  auto repeat = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // A root of 249 letters gives 249 + 10 = 259 units, which fit 260 together with the terminator.
  // With 250 letters the path has 260 units and needs 261. The clef rows reach the same limits
  // with 124 * 2 + 1 = 249 and 125 * 2 = 250 units.
  struct Case {
    std::optional<std::string> root;
    std::uint32_t capacity;
    std::optional<std::uint32_t> units;  // nothing: fails with 203
    const char* what;
  };
  // "/" + name + "/System32" is 10 units plus the name's.
  const Case cases[] = {
      {std::nullopt, 260, std::nullopt, "unset"},
      {"", 260, std::nullopt, "empty"},
      {"Windows", 260, std::nullopt, "relative"},
      {"/Windows", 260, 17, "plain"},
      {"/Windows/", 260, 17, "trailing slash"},
      {"/" + std::string(249, 'a'), 260, 259, "259 units fit"},
      {"/" + std::string(250, 'a'), 260, 261, "260 units need 261"},
      {"/" + repeat(e_acute, 249), 260, 259, "two-byte characters are one unit"},
      {"/" + repeat(clef, 124) + "a", 260, 259, "four-byte characters are two units"},
      {"/" + repeat(clef, 125), 260, 261, "four-byte characters are two units"},
  };
  for (const auto& c : cases) {
    ScopedVariable root("SystemRoot", c.root);
    auto answer = get_system_directory(c.capacity);
    if (!c.units) {
      ASSERT_FALSE(answer.has_value()) << c.what;
      EXPECT_EQ(answer.error().code, win32_error::envvar_not_found) << c.what;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.what;
    EXPECT_EQ(answer->units, *c.units) << c.what;
    // Equality counts as too small, since units without the terminator must leave room for it.
    if (*c.units < c.capacity) {
      std::string expected = *c.root;
      // A slash is added only where the root has none, so "/Windows" and "/Windows/" both give 17
      // units. The root is not empty here, as that case has already been handled above.
      if (expected.back() != '/') expected += '/';
      EXPECT_EQ(answer->directory, expected + "System32") << c.what;
    } else {
      EXPECT_TRUE(answer->directory.empty()) << c.what;
    }
  }
}
#endif

}  // namespace
}  // namespace platform
