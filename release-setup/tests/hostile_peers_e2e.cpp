// Whole runs of the built setup program against a download host that answers as a hostile
// peer would: each run prints the program's peak resident memory and fails above 32 MiB, and
// every run ends by itself with its code.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>

#include "test-support/https_origin.hpp"
#include "test-support/release_host.hpp"
#include "test-support/setup_child.hpp"
#include "utils/digest.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::ReleaseHost;
using test_support::SetupMachine;

const fs::path setup_program = KIV_SETUP_PROGRAM;
// Counted in KiB, 32768 in all, to match the unit of the measured peak.
constexpr long peak_limit_kib = 32 * 1024;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// One hostile answer and the exit code the run must end with. The optional edit changes the
// manifest so that the answer is reached or its size allowed.
struct Peer {
  const char* name;
  // Either a path on the host or the word "notices", which the test replaces with the real path
  // because that contains a digest.
  std::string path;  // what the hostile answer replaces
  std::function<OriginReply(const std::string& package)> reply;
  std::uint32_t exit_code;
  // The manifest as the hostile host serves it; nothing: the release's own.
  std::function<void(nlohmann::json& manifest)> edit = nullptr;
};

constexpr std::uint64_t largest_notices = 8 << 20;

// The notices as large as a manifest may declare them.
void largest_notices_declared(nlohmann::json& manifest) {
  // Only the size changes. The release's own digest stays, so a body of the declared length still
  // fails the check.
  manifest["legal"]["notices"]["size"] = largest_notices;
}

// Notices of the largest size made of `byte`, served where the manifest says they are.
std::string largest_notices_of(char byte) {
  return std::string(largest_notices, byte);
}
// The digest of the text is part of the path, so notices with other contents live at another
// address.
std::string notices_path_of(const std::string& text) {
  return "/legal/" + utils::sha256_hex(text) + "/kiv-code-notices.txt";
}
// Makes the manifest agree with the served text in address, size and digest, so the notices count
// as sound. The part of the URL before "/legal/" is kept, which leaves the host as the release had
// it.
std::function<void(nlohmann::json&)> notices_declared_as(char byte) {
  return [byte](nlohmann::json& manifest) {
    const std::string text = largest_notices_of(byte);
    std::string url = manifest["legal"]["notices"]["url"];
    url = url.substr(0, url.find("/legal/")) + notices_path_of(text);
    manifest["legal"]["notices"] = {
        {"url", url}, {"size", text.size()}, {"sha256", utils::sha256_hex(text)}};
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Peer.
// It prints the name where a failure would otherwise show raw bytes.
void PrintTo(const Peer& peer, std::ostream* out) {
  *out << peer.name;
}

// The body must already be in the given coding; only the header is added here.
OriginReply encoded(std::string body, const char* coding) {
  OriginReply reply = OriginReply::text(200, std::move(body));
  reply.headers.emplace_back("content-encoding", coding);
  return reply;
}

// Each answer is aimed at a place where the program might buffer without bound, wait without end
// or trust a wrong length. The bodies that decode to a gibibyte are small on the wire, so holding
// their decoded form would pass the memory limit 32 times over.
const Peer peers[] = {
    {"PackageFollowedByEndlessTrailers", ReleaseHost::package_path(),
     [](const std::string& package) {
       OriginReply reply = OriginReply::text(200, package);
       reply.chunked = true;
       // The flood is 64 MiB, twice the memory limit, and it starts after a complete package, so
       // collecting the trailers would fail the run even though the body was right.
       reply.trailer_flood = 64ull << 20;
       return reply;
     },
     23},
    {"ZstdPackageThatDecodesToAGibibyte", ReleaseHost::package_path(),
     [](const std::string&) { return encoded(test_support::zstd_zeros(gib, 23), "zstd"); }, 24},
    {"ZstdPackageWithAHugeWindow", ReleaseHost::package_path(),
     [](const std::string&) { return encoded(test_support::zstd_zeros(gib, 27), "zstd"); }, 23},
    {"GzipPackageThatDecodesToAGibibyte", ReleaseHost::package_path(),
     [](const std::string&) { return encoded(test_support::gzip_zeros(gib), "gzip"); }, 24},
    {"ZstdManifestThatDecodesToAGibibyte", ReleaseHost::manifest_path(),
     [](const std::string&) { return encoded(test_support::zstd_zeros(gib, 23), "zstd"); }, 25},
    {"NoticesOfTheLargestSizeThatDoNotMatch", "notices",
     [](const std::string&) { return OriginReply::text(200, std::string(largest_notices, 'n')); },
     25, largest_notices_declared},
    // Sound notices of the largest size go to the dialog in the offer; made of control
    // characters, their JSON text is six times as long.
    {"SoundNoticesOfTheLargestSize", notices_path_of(largest_notices_of('n')),
     [](const std::string&) { return OriginReply::text(200, largest_notices_of('n')); }, 0,
     notices_declared_as('n')},
    {"SoundNoticesOfControlCharacters", notices_path_of(largest_notices_of('\x01')),
     [](const std::string&) { return OriginReply::text(200, largest_notices_of('\x01')); }, 0,
     notices_declared_as('\x01')},
    {"ZstdNoticesThatDecodeToAGibibyte", "notices",
     [](const std::string&) { return encoded(test_support::zstd_zeros(gib, 23), "zstd"); }, 25,
     largest_notices_declared},
    // The transfer coding decides where the body ends; the stated length is no length.
    {"ChunkedPackageWithAContentLengthToo", ReleaseHost::package_path(),
     [](const std::string& package) {
       OriginReply reply = OriginReply::text(200, package);
       reply.chunked = true;
       // Taking this length would cut the package to 5 bytes. Exit code 0 shows that the chunks
       // were followed instead.
       reply.headers.emplace_back("content-length", "5");
       return reply;
     },
     0},
    // On a kept-alive connection the longer length would be waited for in vain.
    {"PackageWithTwoLengthsLongerLast", ReleaseHost::package_path(),
     [](const std::string& package) {
       OriginReply reply = OriginReply::text(200, package);
       // Turned off so that the two lengths added below are the only ones in the answer.
       reply.add_content_length = false;
       reply.headers.emplace_back("content-length", std::to_string(package.size()));
       reply.headers.emplace_back("content-length", std::to_string(package.size() + 1000));
       return reply;
     },
     20},
    {"PackageWithTwoLengthsLongerFirst", ReleaseHost::package_path(),
     [](const std::string& package) {
       OriginReply reply = OriginReply::text(200, package);
       reply.add_content_length = false;
       // The same two lengths in the other order. Both orders must end with 20, so taking simply
       // the first or the last value is not enough.
       reply.headers.emplace_back("content-length", std::to_string(package.size() + 1000));
       reply.headers.emplace_back("content-length", std::to_string(package.size()));
       return reply;
     },
     20},
    {"PackageDrippedAByteAtATime", ReleaseHost::package_path(),
     [](const std::string& package) {
       OriginReply reply = OriginReply::text(200, package);
       // At 200 microseconds a step, 20000 bytes take about 4 seconds. The answer is slow but
       // never silent for long, so the run has to finish with 0.
       reply.drip = std::chrono::microseconds(200);
       reply.drip_bytes = 20000;
       return reply;
     },
     0},
};

class HostilePeer : public ::testing::TestWithParam<Peer> {};

// Sets up a release host, replaces one of its answers, runs the real program on a fresh machine
// and then judges the exit code before the memory peak.
TEST_P(HostilePeer, RunEndsWithItsCodeAndStaysUnderThePeakLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make the peak meaningless";
#endif
  if (auto program = test_support::windows_setup_program(); !program) {
    GTEST_SKIP() << program.error();
  }
  const Peer& peer = GetParam();
  ReleaseHost host;
  const std::string package = host.package();
  // Built once before the program starts, so the work of making a large body is not part of the
  // run.
  const OriginReply reply = peer.reply(package);
  std::string path = peer.path;
  if (path == "notices") {
    // The host knows the address of its notices, so they are found by the end of their path.
    for (const auto& [served, text] : host.documents()) {
      if (served.ends_with("/kiv-code-notices.txt")) path = served;
    }
  }
  if (peer.edit) host.edit_manifest(peer.edit);
  // The handler holds its own copy of the reply, so a repeated request gets the same answer.
  host.answer(path, [reply](const OriginRequest&) { return reply; });
  SetupMachine machine(host);

  const SetupMachine::Run run =
      machine.run_measured(setup_program, {{"https_proxy", host.proxy().url()}});
  EXPECT_FALSE(run.timed_out) << "the run did not end by itself";
  EXPECT_EQ(run.exit_code, peer.exit_code) << run.standard_error;
  ASSERT_TRUE(run.peak_kib.has_value()) << "the launcher wrote no peak";
  std::cout << "peak resident memory of the program: " << *run.peak_kib << " KiB (" << peer.name
            << ")\n";
  // A peak that includes the dialog proves nothing when it is above the limit, but below it the
  // program itself is below too, so only the first case is skipped.
  if (run.peak_includes_children && *run.peak_kib > peak_limit_kib) {
    GTEST_SKIP() << "ptrace is refused here, so the peak read includes the dialog's";
  }
  EXPECT_LE(*run.peak_kib, peak_limit_kib);
}

INSTANTIATE_TEST_SUITE_P(Answers, HostilePeer, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, which the names in the table have to respect.
                           return std::string(info.param.name);
                         });

}  // namespace
