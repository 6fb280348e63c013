#include "release-setup/download.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/request_builder.hpp"
#include "platform/files.hpp"
#include "release-setup/expiry.hpp"
#include "release-setup/http_failures.hpp"
#include "release-setup/release_fetches.hpp"
#include "release-setup/setup_log.hpp"

namespace release_setup {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t write_back_step = 4u << 20;

// The first value of the header when every byte is visible ASCII or a tab.
std::optional<std::string_view> text_header(const http_client::HttpResponse& response,
                                            std::string_view name) {
  const std::string* value = response.headers().get(name);
  if (value == nullptr) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return *value;
}

std::expected<void, SetupFailure> io(const platform::Result<void>& done) {
  if (!done) return std::unexpected(failure_from_io(done.error()));
  return {};
}

}  // namespace

std::string progress_line(std::uint64_t bytes, std::uint64_t total) {
  return "{\"bytes\":" + std::to_string(bytes) +
         ",\"code\":\"payload_progress\",\"event\":\"install.package\",\"stage\":\"download\","
         "\"total\":" +
         std::to_string(total) + "}\n";
}

void report_payload_progress(ProgressReporter& reporter, std::uint64_t bytes, std::uint64_t total) {
  if (!reporter.log_) return;
  const std::uint64_t percent = bytes * 100 / total;
  if (reporter.last_ == percent) return;
  reporter.last_ = percent;
  if (!report_log_write(platform::write_all(*reporter.log_, progress_line(bytes, total)))) {
    reporter.log_.reset();
  }
}

asio::awaitable<std::expected<void, SetupFailure>> download_package(
    const platform::Handle& partial, std::string_view url, std::uint64_t size,
    const http_client::HttpClient& client, ProgressReporter& reporter, DownloadLimits limits) {
  const auto information = platform::get_file_information(partial);
  if (!information) co_return std::unexpected(failure_from_io(information.error()));
  std::uint64_t have = information->size;

  if (size == 0 || size > largest_package || have > size) {
    co_return std::unexpected(SetupFailure::Integrity);
  }
  if (have == size) {
    report_payload_progress(reporter, size, size);
    co_return std::expected<void, SetupFailure>{};
  }

  auto request = get_request(client, url).header("accept-encoding", "identity");
  const bool resuming = have > 0;
  if (resuming) {
    request = std::move(request).header("range", "bytes=" + std::to_string(have) + "-");
  }

  auto answered = co_await (std::move(request).send() || expiry(limits.answer));
  if (answered.index() == 1) co_return std::unexpected(SetupFailure::Offline);
  auto& sent = std::get<0>(answered);
  if (!sent) co_return std::unexpected(failure_from_client(sent.error()));
  http_client::HttpResponse& response = *sent;

  switch (response.status()) {
    case 200:
      if (resuming) {
        if (auto moved = io(platform::set_file_pointer(partial, 0)); !moved) co_return moved;
        if (auto cut = io(platform::set_end_of_file(partial)); !cut) co_return cut;
        have = 0;
      }
      break;
    case 206: {
      const std::string expected = "bytes " + std::to_string(have) + "-" +
                                   std::to_string(size - 1) + "/" + std::to_string(size);
      if (!resuming || text_header(response, "content-range") != expected) {
        co_return std::unexpected(SetupFailure::Integrity);
      }
      break;
    }
    case 416:
      co_return std::unexpected(SetupFailure::Integrity);
    default:
      co_return std::unexpected(failure_from_response(response));
  }

  if (const auto announced = response.content_length(); announced && *announced != size - have) {
    co_return std::unexpected(SetupFailure::Integrity);
  }
  if (auto placed = io(platform::set_file_pointer(partial, have)); !placed) co_return placed;
  report_payload_progress(reporter, have, size);
  // What arrived goes on to the disk while the rest arrives, so the flush at the end waits
  // for little.
  std::uint64_t written_back = have;

  for (;;) {
    auto arrived = co_await (response.chunk() || expiry(limits.chunk));
    if (arrived.index() == 1) co_return std::unexpected(SetupFailure::Interrupted);
    auto& piece = std::get<0>(arrived);
    if (!piece) co_return std::unexpected(SetupFailure::Interrupted);
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (bytes.size() > size - have) co_return std::unexpected(SetupFailure::Integrity);
    if (auto written = io(platform::write_all(partial, bytes)); !written) co_return written;
    have += bytes.size();
    if (have - written_back >= write_back_step) {
      platform::begin_write_back(partial, written_back, have - written_back);
      written_back = have;
    }
    report_payload_progress(reporter, have, size);
  }
  if (have != size) co_return std::unexpected(SetupFailure::Interrupted);
  co_return io(platform::flush_file_buffers(partial));
}

}  // namespace release_setup
