#include "test-support/code_signing.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "test-support/files.hpp"
#include "test-support/run_program.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

const char* file_stem(TestSigner signer) {
  switch (signer) {
    case TestSigner::varnu:
      return "varnu";
    case TestSigner::varnu_lowercase:
      return "varnu-lowercase";
    case TestSigner::varnu_trailing_blank:
      return "varnu-blank";
    case TestSigner::organisational_unit:
      return "varnu-org";
    case TestSigner::no_code_signing:
      return "no-code-signing";
    case TestSigner::expired:
      return "expired";
    case TestSigner::revoked:
      return "revoked";
    case TestSigner::under_revoked_ca:
      return "under-revoked";
    case TestSigner::under_ca_without_crl:
      return "under-nocrl";
    case TestSigner::untrusted_root:
      return "untrusted";
  }
  throw std::logic_error("unknown test signer");
}

platform::EnvironmentBlock tool_environment() {
  platform::EnvironmentBlock block = sanitizer_environment();
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (auto value = platform::get_environment_variable(name)) block.emplace_back(name, *value);
  }
  return block;
}

void run_tool(const fs::path& program, const std::vector<std::string>& arguments) {
  const ProgramRun run = run_program(program, arguments, tool_environment());
  if (run.timed_out || run.exit_code != 0) {
    std::string line = program.string();
    for (const auto& argument : arguments) line += " " + argument;
    throw std::runtime_error("failed (" + std::to_string(run.exit_code) + "): " + line);
  }
}

}  // namespace

CodeSigningPki::CodeSigningPki(fs::path directory) : directory_(std::move(directory)) {
  run_tool("/bin/bash", {KIV_TEST_PKI_SCRIPT, directory_.string()});
}

void CodeSigningPki::sign(const fs::path& input, const fs::path& output,
                          const SignOptions& options) const {
  const std::string stem = file_stem(options.signer);
  std::vector<std::string> arguments{
      "sign",
      "-certs",
      (directory_ / (stem + "-chain.pem")).string(),
      "-key",
      (directory_ / "leaf.key").string(),
      "-h",
      options.digest,
  };
  if (options.timestamp == TestTimestamp::rfc3161) {
    arguments.insert(arguments.end(), {"-TSA-certs", (directory_ / "tsa-chain.pem").string(),
                                       "-TSA-key", (directory_ / "tsa.key").string()});
    if (options.timestamp_time) {
      arguments.insert(arguments.end(), {"-TSA-time", std::to_string(*options.timestamp_time)});
    }
  }
  // osslsigncode refuses to write over its input.
  const fs::path target = input == output ? fs::path(output.string() + ".signing") : output;
  fs::remove(target);
  arguments.insert(arguments.end(), {"-in", input.string(), "-out", target.string()});
  run_tool(KIV_OSSLSIGNCODE, arguments);
  if (target != output) fs::rename(target, output);
}

fs::path build_windows_program(const fs::path& directory, std::string_view name,
                               std::string_view c_source) {
  const fs::path source = directory / (std::string(name) + ".c");
  const fs::path program = directory / name;
  write_file(source, c_source);
  run_tool(KIV_MINGW_GCC, {"-O2", "-s", "-o", program.string(), source.string()});
  // The driver adds ".exe" to a name without it.
  if (!fs::exists(program) && fs::exists(program.string() + ".exe")) {
    fs::rename(program.string() + ".exe", program);
  }
  return program;
}

}  // namespace test_support
