// Starts a program and writes its peak resident set in KiB to a file once it has ended:
//   kiv_test_peak_launcher REPORT PROGRAM
// A child's peak as its parent reads it includes the memory of whoever started it (fork copies
// it, and exec keeps the larger peak), so a test whose own memory is large starts the program
// through this small one. The program gets the launcher's environment and standard streams
// and ends with it; the launcher ends as the program did.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REPORT PROGRAM\n", argv[0]);
    return 120;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return 121;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(122);
    char* const program_argv[] = {argv[2], nullptr};
    ::execv(argv[2], program_argv);
    ::_exit(123);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
  }
  if (std::FILE* report = std::fopen(argv[1], "w")) {
    std::fprintf(report, "%ld\n", usage.ru_maxrss);
    std::fclose(report);
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 124;
}
