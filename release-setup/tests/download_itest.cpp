// The package download against the local origin, through the CONNECT proxy, with the
// client the setup flow builds for the package URL.
#include "release-setup/download.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "release-setup/release_fetches.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/files.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/one_loop.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;
using test_support::OriginReply;
using test_support::OriginRequest;

// The host macro must expand to a string literal, because the three pieces are joined at compile
// time.
const std::string package_url =
    "https://" KIV_DOWNLOAD_HOST "/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe";

// The letters 'a' to 'w' repeat every 23 bytes, so bytes written at a wrong offset show up unless
// the shift is a multiple of 23. A tail that belongs at 1000 starts with 'l', since 1000 % 23 is
// 11, while the package itself starts with 'a'.
std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// progress_line ends its text with a newline, which download() drops when it splits the log, so it
// is removed here to make the two comparable.
std::string line(std::uint64_t bytes, std::uint64_t total) {
  std::string text = progress_line(bytes, total);
  text.pop_back();
  return text;
}

// Returning the path lets the constructor write the file inside its initializer list, so the
// bundle exists by the time SSL_CERT_FILE names it.
fs::path written_bundle(const fs::path& path, const std::string& pem) {
  test_support::write_file(path, pem);
  return path;
}

using test_support::run_on_loop;

// Runs a real download against a local TLS origin whose certificate comes from a test CA, with
// environment variables steering the client to that CA and to the proxy. Members are built in
// declaration order and depend on it: the CA before the origin, the origin's port before the
// proxy, and each directory before the variable that points into it.
class Download : public ::testing::Test {
 protected:
  // The starting handler answers 500 with no body, so a test that expects no request cannot pick
  // up package bytes by accident.
  Download()
      : origin_(ca_, [](const OriginRequest&) { return OriginReply::text(500, ""); }),
        proxy_(origin_.port()),
        ca_file_("SSL_CERT_FILE",
                 written_bundle(work_.path() / "ca.pem", ca_.certificate_pem()).string()),
        https_proxy_("HTTPS_PROXY", proxy_.url()),
        no_proxy_("NO_PROXY", nullptr),
        user_profile_("USERPROFILE", profile_.path().string()) {}

  // The partial file holding `initial`, then the download into it with a setup log.
  struct Outcome {
    // An error here does not stop the other two fields from being filled, so a test can check what
    // a failed download left behind.
    std::expected<void, SetupFailure> result;
    // The whole partial file as it stands after the download, including the bytes it started with
    // if they were kept.
    std::string file;
    std::vector<std::string> log_lines;
  };
  // Each call starts from a file holding exactly `initial` and from a new log, so one test can run
  // many cases in the same directory. The length of `initial` is what makes a run fresh, resumed
  // or already complete.
  Outcome download(std::string_view initial, std::uint64_t size, DownloadLimits limits = {}) {
    const fs::path partial_path = work_.path() / "setup.partial";
    const fs::path log_path = work_.path() / "setup.jsonl";
    test_support::write_file(partial_path, initial);
    // The log is opened with create_new below, which needs the name to be free, and an earlier
    // call in the same test may have left one.
    fs::remove(log_path);
    // The file already exists at this point, and open_always keeps its bytes, which the resumed
    // cases rely on.
    auto partial =
        platform::create_file(partial_path, platform::access::read | platform::access::write,
                              platform::share::none, platform::Disposition::open_always);
    // The reporter still holds this handle when the log is read back below, so the sharing mode
    // has to admit a second opener.
    auto log = platform::create_file(log_path, platform::access::read | platform::access::write,
                                     platform::share::read | platform::share::write,
                                     platform::Disposition::create_new);
    // The ASSERT macros return without a value and so cannot be used in a function that returns an
    // Outcome. The lines below dereference both handles.
    EXPECT_TRUE(partial && log);
    // The client is built on each call, while the fixture's proxy and certificate variables are in
    // force.
    auto client = release_client(package_url);
    EXPECT_TRUE(client.has_value());
    ProgressReporter reporter(std::move(*log));
    Outcome outcome{
        run_on_loop(download_package(*partial, package_url, size, *client, reporter, limits)),
        "",
        {}};
    // The handle shares nothing, so it has to be closed before the file can be opened again for
    // reading.
    partial->reset();
    outcome.file = test_support::read_file(partial_path);
    const std::string log_text = test_support::read_file(log_path);
    // Cuts the log at its newlines and leaves them out. For "a\nb\n" the start moves from 0 to 2
    // to 4, which is the size, so the last newline adds no empty entry.
    for (std::size_t start = 0; start < log_text.size();) {
      const std::size_t end = log_text.find('\n', start);
      outcome.log_lines.push_back(log_text.substr(start, end - start));
      start = end + 1;
    }
    return outcome;
  }

  test_support::TestCa ca_;
  test_support::HttpsOrigin origin_;
  test_support::ConnectProxy proxy_;
  test_support::TempDir work_;
  test_support::ScopedVariable ca_file_;
  test_support::ScopedVariable https_proxy_;
  test_support::ScopedVariable no_proxy_;
  // A fresh profile: the system proxy lookup fails and the proxy variables decide.
  test_support::TempDir profile_;
  test_support::ScopedVariable user_profile_;
};

// A resumed request asks for everything from the first missing byte on, with an open end. The
// third case is the edge where only byte 4999 is missing.
TEST_F(Download, FreshAndResumedDownloadsEndWithTheWholePackage) {
  const std::string package = package_bytes(5000);
  origin_.set_handler(
      [&](const OriginRequest& request) { return OriginReply::file(request, package); });
  struct Case {
    const char* what;
    std::size_t have;
    // Nothing means the request must carry no Range header at all, not an empty one.
    std::optional<std::string> range;  // what the request must carry
    // The prefix includes the comma, so an expected 1000 cannot match a line that reports 10000.
    std::string first_progress;
  };
  const Case cases[] = {
      {"fresh", 0, std::nullopt, R"({"bytes":0,)"},
      {"resumed after 1000 bytes", 1000, "bytes=1000-", R"({"bytes":1000,)"},
      {"resumed for the last byte", 4999, "bytes=4999-", R"({"bytes":4999,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The origin keeps counting across the cases, so each one checks for exactly one request more
    // than before.
    const auto before = origin_.requests().size();
    const auto outcome = download(package.substr(0, c.have), package.size());
    // The unary plus promotes the code to int, so that even a character-sized type prints as a
    // number.
    ASSERT_TRUE(outcome.result.has_value()) << +code_of(outcome.result.error());
    EXPECT_EQ(outcome.file, package);
    const auto requests = origin_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("range"), c.range);
    // The offsets and the expected size count the package's own bytes, which a content coding
    // would no longer match.
    EXPECT_EQ(requests.back().header("accept-encoding"), "identity");
    ASSERT_FALSE(outcome.log_lines.empty());
    EXPECT_TRUE(outcome.log_lines.front().starts_with(c.first_progress)) << outcome.log_lines[0];
    EXPECT_EQ(outcome.log_lines.back(), line(5000, 5000));
  }
}

// Large enough that the file is handed on to the disk in steps while the body arrives.
TEST_F(Download, ABodyOfSeveralMegabytesArrivesWholeFreshOrResumedMidway) {
  // The size is 9437505 bytes. The odd 321 keeps the end off a MiB boundary, so a last partial
  // step has to be written too.
  const std::string package = package_bytes((9u << 20) + 321);
  origin_.set_handler(
      [&](const OriginRequest& request) { return OriginReply::file(request, package); });
  // The second start is 5242887, also off a boundary, which leaves 4194618 bytes to fetch.
  for (const std::size_t have : {std::size_t{0}, std::size_t{(5u << 20) + 7}}) {
    SCOPED_TRACE(have);
    const auto outcome = download(package.substr(0, have), package.size());
    ASSERT_TRUE(outcome.result.has_value()) << +code_of(outcome.result.error());
    // A plain comparison keeps a failure from printing two strings of nine megabytes each.
    EXPECT_TRUE(outcome.file == package) << "the file differs from the package";
    ASSERT_FALSE(outcome.log_lines.empty());
    EXPECT_EQ(outcome.log_lines.back(), line(package.size(), package.size()));
  }
}

// When the partial file already has the expected length, the download succeeds without a request
// and still logs the final progress line. The second half shows that the upper size limit is
// inclusive; one byte more is refused in the table of failures below.
TEST_F(Download, ACompletePartialFileIsNotFetchedAgain) {
  const std::string package = package_bytes(300);
  const auto outcome = download(package, package.size());
  EXPECT_TRUE(outcome.result.has_value());
  EXPECT_TRUE(origin_.requests().empty());
  EXPECT_EQ(outcome.log_lines, std::vector<std::string>{line(300, 300)});

  // The largest package a release may ship, already whole (a sparse file).
  const fs::path partial_path = work_.path() / "largest.partial";
  test_support::write_file(partial_path, "");
  // Growing the file fills it with zeros. They pass as a whole package because only the length is
  // judged here, not the contents.
  fs::resize_file(partial_path, largest_package);
  auto partial =
      platform::create_file(partial_path, platform::access::read | platform::access::write,
                            platform::share::none, platform::Disposition::open_existing);
  ASSERT_TRUE(partial.has_value());
  auto client = release_client(package_url);
  ASSERT_TRUE(client.has_value());
  ProgressReporter reporter(std::nullopt);
  EXPECT_TRUE(
      run_on_loop(download_package(*partial, package_url, largest_package, *client, reporter))
          .has_value());
  EXPECT_TRUE(origin_.requests().empty());
}

// The old bytes are 'z', a letter package_bytes never produces, so any byte left over from the
// partial file would show. Progress has to restart at 0 rather than 1000, since the 200 answer
// carries the whole package.
TEST_F(Download, AServerThatIgnoresTheRangeStartsTheFileOver) {
  const std::string package = package_bytes(3000);
  origin_.set_handler([&](const OriginRequest&) { return OriginReply::text(200, package); });
  const auto outcome = download(std::string(1000, 'z'), package.size());
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(outcome.file, package);
  EXPECT_TRUE(outcome.log_lines.front().starts_with(R"({"bytes":0,)"));
}

// Each case pairs a partial length and an expected size with one answer, then checks both the
// failure code and what is left in the file. The file matters as much as the code, because its
// length is where the next run resumes.
TEST_F(Download, AnswersThatBreakTheExpectedSizeGiveTheirCodes) {
  const std::string package = package_bytes(5000);
  struct Case {
    const char* what;
    std::size_t have;
    std::uint64_t size;
    // Null marks a case that must fail on its sizes alone, before any request is made.
    std::function<OriginReply(const OriginRequest&)> answer;
    SetupFailure expected;
    std::optional<std::size_t> file_length;  // nothing: as before
  };
  // Everything is captured by copy, because the returned handler outlives the arguments of this
  // call.
  const auto with = [](int status, std::string body, test_support::HeaderList headers) {
    return [=](const OriginRequest&) {
      OriginReply reply = OriginReply::text(status, body);
      reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
      return reply;
    };
  };
  // These are the 4000 bytes that a correct answer to a resume at 1000 would carry, so the 206
  // cases are wrong only in their content-range header.
  const std::string tail = package.substr(1000);
  // Sends the package with its full length but closes the connection after `after` bytes. The
  // package is captured by reference and outlives the cases.
  const auto cut = [&](std::uint64_t after) {
    return [&package, after](const OriginRequest&) {
      OriginReply reply = OriginReply::text(200, package);
      reply.close_after = after;
      return reply;
    };
  };
  // Several neighbours differ in one detail. A 403 with cf-ray is Restricted, and without it
  // Proxy. With 5001 bytes expected and 5000 sent, an announced length gives Integrity before
  // anything is written, while a chunked body gives Interrupted with all 5000 bytes kept, since
  // only its end reveals the shortfall.
  const Case cases[] = {
      {"size 0", 0, 0, nullptr, SetupFailure::Integrity, {}},
      {"size above 512 MiB", 0, largest_package + 1, nullptr, SetupFailure::Integrity, {}},
      {"partial longer than the package", 5001, 5000, nullptr, SetupFailure::Integrity, {}},
      {"206 to a fresh request",
       0,
       5000,
       with(206, package, {{"content-range", "bytes 0-4999/5000"}}),
       SetupFailure::Integrity,
       {}},
      {"206 with an unknown total",
       1000,
       5000,
       with(206, tail, {{"content-range", "bytes 1000-4999/*"}}),
       SetupFailure::Integrity,
       {}},
      {"206 with another total",
       1000,
       5000,
       with(206, tail, {{"content-range", "bytes 1000-4999/5001"}}),
       SetupFailure::Integrity,
       {}},
      {"206 from another start",
       1000,
       5000,
       with(206, tail, {{"content-range", "bytes 999-4999/5000"}}),
       SetupFailure::Integrity,
       {}},
      {"206 without content-range", 1000, 5000, with(206, tail, {}), SetupFailure::Integrity, {}},
      {"416", 1000, 5000, with(416, "", {}), SetupFailure::Integrity, {}},
      {"404", 0, 5000, with(404, "", {}), SetupFailure::Manifest, {}},
      {"407", 0, 5000, with(407, "", {}), SetupFailure::Proxy, {}},
      {"403 from the edge",
       0,
       5000,
       with(403, "", {{"cf-ray", "1"}}),
       SetupFailure::Restricted,
       {}},
      {"403", 0, 5000, with(403, "", {}), SetupFailure::Proxy, {}},
      {"an announced length one byte short", 0, 5001, with(200, package, {}),
       SetupFailure::Integrity, 0},
      {"one byte too many", 0, 4999,
       [&](const OriginRequest&) {
         // Chunking leaves out the length, so the 5000th byte is noticed only as the body is read
         // and not from the head.
         OriginReply reply = OriginReply::text(200, package);
         reply.chunked = true;
         return reply;
       },
       SetupFailure::Integrity, std::nullopt},
      {"connection cut mid-body", 0, 5000, cut(3000), SetupFailure::Interrupted, 3000},
      // The emptied file holds only what the new answer brought, so the next run resumes
      // at the right byte.
      {"a range answered with 200 and cut mid-body", 4000, 5000, cut(1000),
       SetupFailure::Interrupted, 1000},
      {"a body without length that ends one byte short", 0, 5001,
       [&](const OriginRequest&) {
         OriginReply reply = OriginReply::text(200, package);
         reply.chunked = true;
         return reply;
       },
       SetupFailure::Interrupted, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = origin_.requests().size();
    if (c.answer) origin_.set_handler(c.answer);
    // The 5001 case needs more bytes than the package has, and substr would stop at 5000, so one
    // 'x' is appended.
    const std::string initial = c.have <= package.size()
                                    ? package.substr(0, c.have)
                                    : package + std::string(c.have - package.size(), 'x');
    const auto outcome = download(initial, c.size);
    EXPECT_EQ(outcome.result, std::unexpected(c.expected));
    // Cases without an answer leave the previous handler in place, so the request count is what
    // proves that the origin was not asked.
    if (!c.answer) {
      EXPECT_EQ(origin_.requests().size(), before) << "no request";
    }
    if (c.file_length) {
      EXPECT_EQ(outcome.file, package.substr(0, *c.file_length));
    } else if (std::string(c.what) == "one byte too many") {
      // How the body is split into chunks is not fixed, so the file may end anywhere up to the
      // expected size and only the bound is checked.
      EXPECT_LE(outcome.file.size(), 4999u) << "the chunk that passes the size is not written";
    } else {
      // A refused answer must leave the partial file byte for byte as it was.
      EXPECT_EQ(outcome.file, initial);
    }
  }
}

// With no announced length to compare, the download has to count: exactly 4000 bytes followed by a
// proper end of body is a success.
TEST_F(Download, AChunkedBodyWithoutLengthIsJudgedByItsBytes) {
  const std::string package = package_bytes(4000);
  origin_.set_handler([&](const OriginRequest&) {
    OriginReply reply = OriginReply::text(200, package);
    reply.chunked = true;
    return reply;
  });
  const auto outcome = download("", package.size());
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(outcome.file, package);
}

TEST_F(Download, AStallBeforeTheHeadIsOfflineAndOneInTheBodyIsInterrupted) {
  const std::string package = package_bytes(4000);
  // The 3000 ms stalls are far above these limits and the 200 ms pause far below, so ordinary
  // scheduling delays do not change the outcome.
  const DownloadLimits short_limits{std::chrono::milliseconds(700), std::chrono::milliseconds(700)};
  origin_.set_handler([&](const OriginRequest&) {
    OriginReply reply = OriginReply::text(200, package);
    // Nothing of the response arrives within the limit, not even its head, which is what separates
    // Offline from Interrupted.
    reply.stall_head = std::chrono::milliseconds(3000);
    return reply;
  });
  EXPECT_EQ(download("", package.size(), short_limits).result,
            std::unexpected(SetupFailure::Offline));

  origin_.set_handler([&](const OriginRequest&) {
    OriginReply reply = OriginReply::text(200, package);
    // The head and 1500 bytes arrive first, so the same silence now counts as an interruption and
    // those bytes stay in the file.
    reply.stall_after = 1500;
    reply.stall_for = std::chrono::milliseconds(3000);
    return reply;
  });
  const auto stalled = download("", package.size(), short_limits);
  EXPECT_EQ(stalled.result, std::unexpected(SetupFailure::Interrupted));
  EXPECT_EQ(stalled.file, package.substr(0, 1500)) << "what arrived stays for the next run";

  // Slow but never silent for longer than the limit: each chunk has its own limit.
  origin_.set_handler([&](const OriginRequest&) {
    OriginReply reply = OriginReply::text(200, package);
    reply.stall_after = 2000;
    reply.stall_for = std::chrono::milliseconds(200);
    return reply;
  });
  EXPECT_TRUE(download("", package.size(), short_limits).result.has_value());
}

}  // namespace
}  // namespace release_setup
