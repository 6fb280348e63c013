#include "release-setup/install_lock.hpp"

#include "platform/files.hpp"

namespace release_setup {

std::expected<platform::Handle, SetupFailure> open_exclusive_file(
    const std::filesystem::path& path) {
  auto file = platform::create_file(path, platform::access::read | platform::access::write,
                                    platform::share::none, platform::Disposition::open_always,
                                    platform::file_flag::open_reparse_point);
  if (!file) {
    const std::uint32_t code = file.error().code;
    if (code == platform::win32_error::sharing_violation ||
        code == platform::win32_error::lock_violation) {
      return std::unexpected(SetupFailure::Busy);
    }
    return std::unexpected(failure_from_io(file.error()));
  }
  // A link at the name, or a second name for the same file, would let someone else choose
  // what we write into.
  const auto info = platform::get_file_information(*file);
  if (!info || (info->attributes & platform::file_attribute::reparse_point) != 0 ||
      info->link_count != 1) {
    return std::unexpected(SetupFailure::Location);
  }
  return std::move(*file);
}

}  // namespace release_setup
