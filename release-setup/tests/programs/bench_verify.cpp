// Times verify_program on one file, as a user's run would call it, and reports the process's
// peak resident memory: kiv_bench_verify <file> <sha256> <sha512> <size> [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "release-setup/verified_program.hpp"

namespace {

// VmHWM of /proc/self/status in KiB; 0 where the file is not there.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <file> <sha256> <sha512> <size> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 5 ? std::atoi(argv[5]) : 3;
  const release_setup::PackageExpectation expectation{
      .check = true, .sha512 = std::string(argv[3]), .size = std::strtoull(argv[4], nullptr, 10)};
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto verified = release_setup::verify_program(argv[1], argv[2], expectation);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!verified) {
      std::fprintf(stderr, "verification failed: %s\n",
                   release_setup::describe(verified.error()).c_str());
      return 1;
    }
    if (i == 0 || took.count() < best) best = took.count();
  }
  std::printf("verify_program %.3f s (best of %d)\npeak RSS %ld KiB\n", best, runs, peak_rss_kib());
  return 0;
}
