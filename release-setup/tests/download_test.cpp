/*
 * Checks the progress lines of the download: their exact text, how often they are written, and
 * what happens when the log cannot take them. The tests pass byte counts straight to the reporter
 * and read back the file it wrote, with no network involved. A call adds a line only when the
 * whole percentage has changed since the last one. Once a write fails, the reporter drops its log
 * and later calls do nothing.
 */
#include "release-setup/download.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "test-support/files.hpp"
#include "test-support/temp_dir.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;

TEST(ProgressLine, IsCompactWithKeysInByteOrder) {
  // The text is compared in full, since key order, the absence of spaces and the closing newline
  // are all part of the format.
  EXPECT_EQ(progress_line(250, 1000),
            "{\"bytes\":250,\"code\":\"payload_progress\",\"event\":\"install.package\","
            "\"stage\":\"download\",\"total\":1000}\n");
  // The count is 512 MiB and must appear as plain digits. The 19 characters are the 9 of the key
  // part, 9 digits and the comma.
  EXPECT_EQ(progress_line(536870912, 536870912).substr(0, 19), "{\"bytes\":536870912,");
}

// The lines a reporter writes for these calls.
std::vector<std::string> reported(std::uint64_t total, const std::vector<std::uint64_t>& calls) {
  const test_support::TempDir dir;
  const fs::path path = dir.path() / "setup.jsonl";
  auto log = platform::create_file(
      path, platform::access::read | platform::access::write,
      platform::share::read | platform::share::write | platform::share::remove,
      platform::Disposition::create_new);
  EXPECT_TRUE(log.has_value());
  {
    // The inner scope destroys the reporter, and the log it owns, before the file is read.
    ProgressReporter reporter(std::move(*log));
    for (const auto bytes : calls) report_payload_progress(reporter, bytes, total);
  }
  std::vector<std::string> lines;
  const std::string text = test_support::read_file(path);
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The key part `{"bytes":` is 9 characters long. With 250 the first comma is at index 12, so 3
    // characters are taken.
    lines.push_back(line.substr(9, line.find(',') - 9));  // the "bytes" value
    start = end + 1;
  }
  return lines;
}

TEST(ReportPayloadProgress, WritesOneLinePerWholePercentage) {
  std::vector<std::uint64_t> every_byte;
  for (std::uint64_t n = 0; n <= 200; ++n) every_byte.push_back(n);
  std::vector<std::string> even;
  for (std::uint64_t n = 0; n <= 200; n += 2) even.push_back(std::to_string(n));
  // One percent of 200 is 2 bytes, so every odd count falls in the same percentage as the even one
  // before it and adds no line.
  EXPECT_EQ(reported(200, every_byte), even);
  // Percentages that were jumped over are not filled in.
  EXPECT_EQ(reported(200, {0, 200}), (std::vector<std::string>{"0", "200"}));
  // 251 and 259 of 1000 are still 25 percent, and 260 is the first count at 26.
  EXPECT_EQ(reported(1000, {250, 251, 259, 260}), (std::vector<std::string>{"250", "260"}));
  // A resumed download starts at its own percentage.
  EXPECT_EQ(reported(3, {1, 2, 3}), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(ReportPayloadProgress, AFailedWriteEndsLoggingAfterOneNotice) {
  const test_support::TempDir dir;
  const fs::path path = dir.path() / "setup.jsonl";
  test_support::write_file(path, "");
  // Opened for reading only, so every write fails.
  auto log = platform::create_file(path, platform::access::read, platform::share::read,
                                   platform::Disposition::open_existing);
  ASSERT_TRUE(log.has_value());
  ProgressReporter reporter(std::move(*log));
  testing::internal::CaptureStderr();
  // The three calls are at 0, 50 and 100 percent, so each would be due a line. A single notice
  // shows that the first failure ended the logging.
  report_payload_progress(reporter, 0, 100);
  report_payload_progress(reporter, 50, 100);
  report_payload_progress(reporter, 100, 100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "setup_progress_unavailable\n");
  EXPECT_FALSE(reporter.has_log());

  // Having no log from the start is not a failure, so nothing is printed.
  ProgressReporter without(std::nullopt);
  testing::internal::CaptureStderr();
  report_payload_progress(without, 1, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace release_setup
