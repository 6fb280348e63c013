// Starts a program and writes its own peak resident set in KiB to a file once it has ended:
//   kiv_test_peak_launcher REPORT PROGRAM
// What a parent reads of a child's peak includes the memory of whoever started the child (fork
// copies it, and exec keeps the larger peak) and that of the child's own children (here the
// test dialog), so the launcher reads the program's peak from the program itself as it exits,
// stopped there under ptrace. Where ptrace is refused it reports the peak that waiting for the
// program gives, prefixed "tree". The program gets the launcher's environment and standard
// streams and ends with it; the launcher ends as the program did.

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

long own_peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REPORT PROGRAM\n", argv[0]);
    return 120;
  }
  int go[2];
  if (::pipe(go) != 0) return 121;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return 121;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(122);
    ::close(go[1]);
    char byte = 0;
    // Until the launcher has taken hold of it (or given up).
    while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(go[0]);
    char* const program_argv[] = {argv[2], nullptr};
    ::execv(argv[2], program_argv);
    ::_exit(123);
  }
  ::close(go[0]);
  const bool traced =
      ::ptrace(PTRACE_SEIZE, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)) == 0;
  ::close(go[1]);

  long peak = -1;
  int status = 0;
  rusage usage{};
  for (;;) {
    if (::wait4(child, &status, 0, &usage) < 0) {
      if (errno == EINTR) continue;
      return 125;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // Stopped on its way out, its memory still there.
      peak = own_peak_kib(child);
      ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
    } else if (status >> 16 != 0) {
      ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
    } else {
      // A signal on its way to the program: deliver it.
      ::ptrace(PTRACE_CONT, child, nullptr,
               reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
    }
  }
  if (std::FILE* report = std::fopen(argv[1], "w")) {
    if (traced && peak >= 0) {
      std::fprintf(report, "%ld\n", peak);
    } else {
      std::fprintf(report, "tree %ld\n", usage.ru_maxrss);
    }
    std::fclose(report);
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 124;
}
