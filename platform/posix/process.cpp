#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/posix/posix_support.hpp"

namespace platform {
namespace {

constexpr std::uint32_t signal_exit_base = 0xC0000000;

// The child's standard slots are filled with dup2; a descriptor of ours that sat on 0, 1 or
// 2 (the parent had one closed) could be overwritten by an earlier slot, so ours live above.
Result<Handle> above_standard(Handle handle) {
  if (handle.native() > 2) return handle;
  const int fd = ::fcntl(static_cast<int>(handle.native()), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  return Handle(fd);
}

struct Pipe {
  Handle read;
  Handle write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_from_errno(errno));
  Handle read_end(fds[0]);
  Handle write_end(fds[1]);
  auto read = above_standard(std::move(read_end));
  if (!read) return std::unexpected(read.error());
  auto write = above_standard(std::move(write_end));
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

Result<Handle> open_null_device() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  return above_standard(Handle(fd));
}

// A regular file whose first two bytes are "MZ".
Result<bool> is_windows_program(const std::filesystem::path& program) {
  const int fd = posix::open_without_waiting(program, O_RDONLY);
  if (fd < 0) return std::unexpected(posix::error_for_path(errno, program));
  const Handle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return false;  // the start itself refuses it
  std::array<std::byte, 2> magic{};
  std::size_t got = 0;
  while (got < magic.size()) {
    auto n = read(file, std::span(magic).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got == magic.size() && magic[0] == std::byte{'M'} && magic[1] == std::byte{'Z'};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first of `wine`, `wine64` on our own PATH, else the packaged loader.
std::optional<std::string> find_wine() {
  const std::string search = get_environment_variable("PATH").value_or("");
  for (const std::string_view name : {"wine", "wine64"}) {
    std::size_t start = 0;
    while (start <= search.size()) {
      std::size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      if (end > start) {
        std::string candidate = search.substr(start, end - start);
        candidate += '/';
        candidate += name;
        if (is_executable_file(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  if (is_executable_file("/usr/lib/wine/wine64")) return "/usr/lib/wine/wine64";
  return std::nullopt;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// One standard slot of the child: the end the child gets (kept open until the spawn is done)
// and the end the caller keeps.
struct Slot {
  Handle child_end;
  Handle caller_end;
};

Result<Slot> prepare_slot(Stdio kind, bool child_reads) {
  switch (kind) {
    case Stdio::inherit:
      return Slot{};
    case Stdio::null: {
      auto null = open_null_device();
      if (!null) return std::unexpected(null.error());
      return Slot{std::move(*null), Handle{}};
    }
    case Stdio::pipe: {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      if (child_reads) return Slot{std::move(pipe->read), std::move(pipe->write)};
      return Slot{std::move(pipe->write), std::move(pipe->read)};
    }
  }
  return std::unexpected(Error{win32_error::invalid_parameter, 0});
}

}  // namespace

void initialize_process() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> arguments;
  const int fd = posix::open_without_waiting("/proc/self/cmdline", O_RDONLY);
  if (fd < 0) return arguments;
  const auto read = read_up_to(Handle(fd), SIZE_MAX);
  if (!read) return arguments;
  const std::string& text = *read;
  // Each argument ends with a NUL; an empty argument is a NUL of its own.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    native_ = other.native_;
    exit_code_ = other.exit_code_;
    exited_ = other.exited_;
    other.native_ = invalid_native_handle;
  }
  return *this;
}

// A process id is not a resource: nothing to release.
Process::~Process() = default;

std::uint32_t Process::id() const {
  return static_cast<std::uint32_t>(native_);
}

Result<StartedProcess> start_process(const ProcessStart& start) {
  auto windows_program = is_windows_program(start.program);
  if (!windows_program) return std::unexpected(windows_program.error());

  std::vector<std::string> argv_text;
  std::string executable = start.program.string();
  if (*windows_program) {
    auto wine = find_wine();
    if (!wine) return fail(win32_error::bad_exe_format);
    executable = *wine;
    argv_text.push_back(*wine);
  }
  argv_text.push_back(start.program.string());
  argv_text.insert(argv_text.end(), start.arguments.begin(), start.arguments.end());

  std::vector<std::string> env_text;
  env_text.reserve(start.environment.size());
  for (const auto& [name, value] : start.environment) env_text.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  const std::array<std::pair<Stdio, bool>, 3> kinds = {
      {{start.input, true}, {start.output, false}, {start.error, false}}};
  std::array<Slot, 3> slots;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    auto slot = prepare_slot(kinds[i].first, kinds[i].second);
    if (!slot) return std::unexpected(slot.error());
    slots[i] = std::move(*slot);
  }

  SpawnSetup setup;
  for (int i = 0; i < 3; ++i) {
    const Slot& slot = slots[static_cast<std::size_t>(i)];
    if (!slot.child_end) continue;
    const int err = ::posix_spawn_file_actions_adddup2(
        &setup.actions_, static_cast<int>(slot.child_end.native()), i);
    if (err != 0) return std::unexpected(error_from_errno(err));
  }
  // Descriptors that reached us without close-on-exec (from our own parent) stay here too.
  if (const int err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3); err != 0) {
    return std::unexpected(error_from_errno(err));
  }
  // Our own SIGPIPE disposition is not the child's business: it starts with the default, and
  // with no signal blocked, as a process started on Windows would.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes_, &pipe_signal);
  ::posix_spawnattr_setsigmask(&setup.attributes_, &none);
  ::posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, executable.c_str(), &setup.actions_, &setup.attributes_,
                                argv.data(), envp.data());
  if (err != 0) return std::unexpected(posix::error_for_path(err, executable));

  StartedProcess started;
  started.process = Process(static_cast<NativeHandle>(pid));
  started.input = std::move(slots[0].caller_end);
  started.output = std::move(slots[1].caller_end);
  started.error = std::move(slots[2].caller_end);
  return started;
}

Result<std::uint32_t> wait_for_exit(Process& process) {
  if (process.exited_) return process.exit_code_;
  if (!process.valid()) return fail(win32_error::invalid_handle);
  int status = 0;
  const pid_t pid = static_cast<pid_t>(process.native_);
  if (posix::retry_interrupted([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return std::unexpected(error_from_errno(errno));
  }
  std::uint32_t code = 0;
  if (WIFEXITED(status)) {
    code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    code = signal_exit_base | static_cast<std::uint32_t>(WTERMSIG(status));
  }
  process.exit_code_ = code;
  process.exited_ = true;
  return code;
}

}  // namespace platform
