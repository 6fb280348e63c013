#include "release-setup/setup_log.hpp"

#include <cstdio>

#include "platform/files.hpp"

namespace release_setup {
namespace {

void notice_progress_unavailable() {
  // A notice that cannot be written is dropped with it.
  std::fputs("setup_progress_unavailable\n", stderr);
  std::fflush(stderr);
}

}  // namespace

platform::Result<platform::Handle> open_setup_log(const std::filesystem::path& path) {
  return platform::create_file(
      path, platform::access::read | platform::access::write,
      platform::share::read | platform::share::write | platform::share::remove,
      platform::Disposition::create_new, platform::file_flag::open_reparse_point);
}

std::optional<platform::Handle> setup_log_or_unavailable(
    platform::Result<platform::Handle> opened) {
  if (opened) return std::move(*opened);
  notice_progress_unavailable();
  return std::nullopt;
}

bool report_log_write(const platform::Result<void>& written) {
  if (written) return true;
  notice_progress_unavailable();
  return false;
}

}  // namespace release_setup
