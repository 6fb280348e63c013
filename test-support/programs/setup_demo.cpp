// A whole setup on this machine, made from test support: the local release host (HTTPS origin
// and CONNECT proxy) serving a manifest, the legal texts and a signed test setup program, the
// scripted test dialog accepting, and the built setup program run as a user starts it. It
// prints what the user would have seen.
//
//   kiv_setup_demo SETUP_PROGRAM               the demonstration
//   kiv_setup_demo SETUP_PROGRAM --bench MIB   the benchmark with a package of MIB MiB, timed
//                                              against curl and openssl on the same file
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "test-support/files.hpp"
#include "test-support/release_host.hpp"
#include "test-support/run_program.hpp"
#include "test-support/setup_child.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The first number of the file, and the rest of its line.
std::pair<long long, std::string> read_stamp(const fs::path& path) {
  std::istringstream text(test_support::read_file(path));
  long long ns = 0;
  text >> ns;
  std::string rest;
  std::getline(text, rest);
  return {ns, rest};
}

double seconds_of(const fs::path& program, const std::vector<std::string>& arguments) {
  const auto start = std::chrono::steady_clock::now();
  const auto run = test_support::run_program(
      program, arguments, test_support::sanitizer_environment(), std::chrono::minutes(10));
  const auto end = std::chrono::steady_clock::now();
  if (run.exit_code != 0) throw std::runtime_error(program.string() + " failed");
  return std::chrono::duration<double>(end - start).count();
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

int demonstrate(const fs::path& setup_program) {
  test_support::ReleaseHost host;
  test_support::SetupMachine machine(host);
  const bool wine = test_support::primed_wine_home().has_value();
  machine.set_answer(test_support::SetupAnswer{
      .status = 0,
      .output =
          R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})",
      .through_wine = wine});

  std::cout << "A demonstration made from test support: a local release host, the scripted test "
               "dialog accepting, and "
            << setup_program.filename().string() << " run as a user starts it.\n\n";
  const auto run = machine.run(setup_program);
  const auto messages = machine.dialog_messages();
  std::string log;
  for (const auto& message : messages) {
    if (message.contains("version")) {
      const auto& documents = message["documents"];
      std::cout << "The offer: release " << message["version"].get<std::string>()
                << ", documents to accept: " << message["required"].get<std::string>() << "\n"
                << "  license: " << first_line(documents["license"]) << "\n"
                << "  terms:   " << first_line(documents["terms"]) << "\n"
                << "  notices: " << first_line(documents["notices"]) << "\n"
                << "  links:   " << documents["links"].dump() << "\n"
                << "  setup log: " << message["log"].get<std::string>() << "\n\n";
      log = message["log"];
    } else {
      std::cout << "The final reply: " << message.dump() << "\n";
    }
  }
  if (!log.empty() && fs::exists(log)) {
    std::cout << "The setup log's progress lines (" << log << "):\n";
    std::istringstream lines(test_support::read_file(log));
    for (std::string line; std::getline(lines, line);) std::cout << "  " << line << "\n";
    std::cout << "\n";
  }
  if (!run.standard_error.empty()) std::cout << "Standard error:\n" << run.standard_error << "\n";
  std::cout << "The setup program was started "
            << (wine ? "under Wine" : "through the loader only (no primed Wine prefix)") << ".\n"
            << "Exit code: " << run.exit_code << "\n";
  return run.exit_code == 0 ? 0 : 1;
}

// The accepting dialog, stamped at its start, after its first byte (the window is shown) and
// once the offer has arrived; `show_ms` after its start it shows its window.
std::string stamping_dialog(const fs::path& directory, int show_ms) {
  return "stamp " + (directory / "dialog.stamp").string() + "\nread\n" +
         (show_ms > 0 ? "sleep " + std::to_string(show_ms) + "\n" : std::string()) +
         "send 3\nstamp " + (directory / "first-byte.stamp").string() + "\nread\nstamp " +
         (directory / "offer.stamp").string() + "\nsend 1\nread-all\n";
}

// From the dialog's first byte to the offer's arrival, in milliseconds.
double first_byte_to_offer(const fs::path& directory) {
  return static_cast<double>(read_stamp(directory / "offer.stamp").first -
                             read_stamp(directory / "first-byte.stamp").first) /
         1e6;
}

// The same with a small package and a dialog that shows its window after `show_ms`, as the
// Windows dialog host does (far later than that): the program's local set-up runs meanwhile.
double first_byte_to_offer_after(const fs::path& setup_program, int show_ms) {
  test_support::ReleaseHost host(1024 * 1024);
  test_support::SetupMachine machine(host);
  const test_support::TempDir work;
  machine.set_answer(test_support::SetupAnswer{
      .status = 0,
      .output =
          R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})",
      .through_wine = test_support::primed_wine_home().has_value()});
  machine.set_dialog(stamping_dialog(work.path(), show_ms));
  const auto run = machine.run(setup_program);
  if (run.exit_code != 0) throw std::runtime_error("the setup with a slower dialog failed");
  return first_byte_to_offer(work.path());
}

int benchmark(const fs::path& setup_program, std::uint64_t mib) {
  const std::uint64_t size = mib * 1024 * 1024;
  std::cout << "Making a signed package of about " << mib << " MiB...\n";
  test_support::ReleaseHost host(size);
  test_support::SetupMachine machine(host);
  const test_support::TempDir work;
  const fs::path loader_stamp = work.path() / "loader.stamp";
  const fs::path dialog_stamp = work.path() / "dialog.stamp";
  const bool wine = test_support::primed_wine_home().has_value();
  machine.set_answer(test_support::SetupAnswer{
      .status = 0,
      .output =
          R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})",
      .through_wine = wine,
      .stamp = loader_stamp});
  machine.set_dialog(stamping_dialog(work.path(), 0));

  // The reference: the same file through the same proxy, then both digests of it.
  const fs::path copy = work.path() / "reference.exe";
  const double fetch = seconds_of(
      "/usr/bin/curl", {"-s", "-f", "-o", copy.string(), "--proxy", host.proxy().url(), "--cacert",
                        host.trust_bundle().string(), test_support::ReleaseHost::package_url()});
  const double sha512 = seconds_of("/usr/bin/openssl", {"dgst", "-sha512", copy.string()});
  const double sha256 = seconds_of("/usr/bin/openssl", {"dgst", "-sha256", copy.string()});
  fs::remove(copy);
  const double reference = fetch + sha512 + sha256;

  const long long start = now_ns();
  const auto run = machine.run(setup_program);
  const long long end = now_ns();
  if (run.exit_code != 0 || !fs::exists(loader_stamp)) {
    std::cerr << "the setup did not succeed (exit code " << run.exit_code << ")\n"
              << run.standard_error;
    return 1;
  }
  const auto [started, memory] = read_stamp(loader_stamp);
  const auto [dialog, unused] = read_stamp(dialog_stamp);
  const double offer_at_once = first_byte_to_offer(work.path());
  constexpr int show_ms = 200;
  const double offer_after_show = first_byte_to_offer_after(setup_program, show_ms);
  const double to_setup = static_cast<double>(started - start) / 1e9;
  const double setup_run = static_cast<double>(end - started) / 1e9;

  std::printf("package %llu bytes\n", static_cast<unsigned long long>(host.package().size()));
  std::printf("reference: curl %.3f s + openssl dgst -sha512 %.3f s + -sha256 %.3f s = %.3f s\n",
              fetch, sha512, sha256, reference);
  std::printf("program: process start to the setup program's start %.3f s\n", to_setup);
  std::printf("ratio %.3f (target at most 1.2)\n", to_setup / reference);
  std::printf("the setup program's own run (%s) %.3f s\n", wine ? "under Wine" : "loader only",
              setup_run);
  std::printf("process start to the dialog's start %.2f ms (target under 10 ms)\n",
              static_cast<double>(dialog - start) / 1e6);
  std::printf(
      "the dialog's first byte to the offer %.2f ms (target at most 30 ms) with a dialog "
      "that shows its window %d ms after it starts; %.2f ms with one that shows it at "
      "once\n",
      offer_after_show, show_ms, offer_at_once);
  std::printf(
      "program's peak resident memory by the setup program's start:%s (target under 32 MiB)\n",
      memory.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--bench")) {
    std::cerr << "usage: " << argv[0] << " SETUP_PROGRAM [--bench MIB]\n";
    return 2;
  }
  try {
    if (argc == 4) return benchmark(argv[1], std::strtoull(argv[3], nullptr, 10));
    return demonstrate(argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "demonstration failed: " << error.what() << "\n";
    return 1;
  }
}
