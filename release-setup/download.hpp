#pragma once
// The package download: resumes what the partial file holds with a range request, holds the
// answer to the expected size byte for byte, bounds the wait for the answer and for every
// chunk, streams the body to the file and writes progress lines to the setup log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http-client/client.hpp"
#include "platform/handle.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup {

// The largest setup program a release may ship: 512 MiB.
inline constexpr std::uint64_t largest_package = 536870912;

// The progress writer: owns the setup log while the download runs and writes at most one
// line per whole percentage. The log is closed when the reporter goes, or after its first
// failed write.
class ProgressReporter {
 public:
  explicit ProgressReporter(std::optional<platform::Handle> log) : log_(std::move(log)) {}

  bool has_log() const { return log_.has_value(); }

 private:
  friend void report_payload_progress(ProgressReporter& reporter, std::uint64_t bytes,
                                      std::uint64_t total);
  std::optional<platform::Handle> log_;
  std::optional<std::uint64_t> last_;
};

// {"bytes":N,"code":"payload_progress","event":"install.package","stage":"download",
// "total":N} and LF.
std::string progress_line(std::uint64_t bytes, std::uint64_t total);

// Writes the line for (bytes, total) unless its whole percentage was the last one written.
void report_payload_progress(ProgressReporter& reporter, std::uint64_t bytes, std::uint64_t total);

// How long the answer, and then each chunk, may take.
struct DownloadLimits {
  std::chrono::milliseconds answer = std::chrono::seconds(180);
  std::chrono::milliseconds chunk = std::chrono::seconds(180);
};

// Brings the package at `url` of `size` bytes into the open partial file, from the bytes it
// already holds. Success leaves exactly `size` bytes in the file, flushed. The file is never
// closed, renamed or deleted here.
boost::asio::awaitable<std::expected<void, SetupFailure>> download_package(
    const platform::Handle& partial, std::string_view url, std::uint64_t size,
    const http_client::HttpClient& client, ProgressReporter& reporter, DownloadLimits limits = {});

}  // namespace release_setup
