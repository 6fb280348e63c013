#include "release-setup/consent.hpp"

#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "release-versions/release_version.hpp"
#include "utils/utf.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t share_all =
    platform::share::read | platform::share::write | platform::share::remove;
constexpr std::size_t receipt_limit = 256;
constexpr std::size_t floor_limit = 65;

platform::Result<platform::Handle> open_for_reading(const fs::path& path) {
  return platform::create_file(path, platform::access::read, share_all,
                               platform::Disposition::open_existing);
}

// The failure of a replacement: the step that failed, and the temporary file's removal when
// that failed too (a removal that finds nothing is no failure).
struct ReplaceFailure {
  platform::Error step;
  std::optional<platform::Error> removal;
};

// Files that must never be seen half-written: `content` goes into the temporary file (created
// new by the caller, open as `file`), is flushed to disk and moved over `target`; on any
// failure the temporary file is deleted. A temporary file marked with the temporary
// attribute loses it for the move and gets it back when the move fails.
std::expected<void, ReplaceFailure> replace_through(platform::Handle file,
                                                    const fs::path& temporary,
                                                    const fs::path& target,
                                                    std::string_view content,
                                                    bool marked_temporary) {
  platform::Result<void> step = platform::write_all(file, content);
  if (step) step = platform::flush_file_buffers(file);
  file.reset();
  if (step && marked_temporary) {
    step = platform::set_file_attributes(temporary, platform::file_attribute::normal);
  }
  if (step) {
    step = platform::move_file(temporary, target, platform::move_flag::replace_existing);
    if (!step && marked_temporary) {
      (void)platform::set_file_attributes(temporary, platform::file_attribute::temporary);
    }
  }
  if (step) return {};
  ReplaceFailure failure{step.error(), std::nullopt};
  if (auto removed = platform::delete_file(temporary);
      !removed && !platform::is_not_found(removed.error())) {
    failure.removal = removed.error();
  }
  return std::unexpected(failure);
}

// The next line and whether it had its LF; LF or CR LF ends a line, any other CR stays.
struct Line {
  std::string_view text;
  bool terminated;
};
Line take_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    const Line line{rest, false};
    rest = {};
    return line;
  }
  std::string_view text = rest.substr(0, lf);
  if (text.ends_with('\r')) text.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return {text, true};
}

// An unsigned 64-bit decimal with an optional "+"; leading zeros are fine.
bool is_receipt_time(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

ConsentRequirement compare_receipt(std::string_view text, std::string_view license_revision,
                                   std::string_view terms_revision) {
  if (text.size() > receipt_limit || !utils::is_utf8(text)) return ConsentRequirement::Both;
  std::string_view rest = text;
  const Line license = take_line(rest);
  const Line terms = take_line(rest);
  if (!license.terminated || !terms.terminated) return ConsentRequirement::Both;
  const Line time = take_line(rest);
  // Nothing may follow the third line, not even an empty line.
  if (time.text.empty() || !rest.empty() || !is_receipt_time(time.text)) {
    return ConsentRequirement::Both;
  }
  unsigned requirement = 0;
  if (license.text != license_revision) requirement |= 1;
  if (terms.text != terms_revision) requirement |= 2;
  return static_cast<ConsentRequirement>(requirement);
}

fs::path floor_path(const ConsentContext& context) {
  return context.receipt_path.parent_path() / (std::string(context.registration) + ".highest");
}

ConsentVerdict stop(SetupFailure code) {
  return {ConsentVerdict::Stop{code}};
}

// The floor's text; none when there is no floor file yet.
std::expected<std::optional<std::string>, SetupFailure> read_floor(const fs::path& path) {
  auto file = open_for_reading(path);
  if (!file) {
    if (platform::is_not_found(file.error())) return std::nullopt;
    return std::unexpected(failure_from_io(file.error()));
  }
  auto text = platform::read_up_to(*file, floor_limit);
  if (!text) return std::unexpected(failure_from_io(text.error()));
  // Text that is not UTF-8 is invalid data, an error of no particular kind.
  if (!utils::is_utf8(*text)) return std::unexpected(SetupFailure::Other);
  return std::move(*text);
}

}  // namespace

std::string_view consent_requirement_text(ConsentRequirement requirement) {
  switch (requirement) {
    case ConsentRequirement::Neither:
      return "neither";
    case ConsentRequirement::License:
      return "license";
    case ConsentRequirement::Terms:
      return "terms";
    case ConsentRequirement::Both:
      break;
  }
  return "both";
}

std::expected<fs::path, IoError> default_receipt_path() {
  const auto local_app_data = platform::get_environment_variable("LOCALAPPDATA");
  if (!local_app_data || !fs::path(*local_app_data).is_absolute()) {
    return std::unexpected(IoError::fault(IoFault::ConsentDirectoryUnavailable));
  }
  return fs::path(*local_app_data) / "Varnu/install-consent";
}

std::expected<fs::path, SetupFailure> check_consent_directory(const ConsentContext& context) {
  fs::path directory = context.receipt_path.parent_path();
  if (directory.empty()) return std::unexpected(SetupFailure::Location);
  auto handle = platform::create_file(
      directory, platform::access::none, share_all, platform::Disposition::open_existing,
      platform::file_flag::backup_semantics | platform::file_flag::open_reparse_point);
  if (!handle) {
    if (platform::is_not_found(handle.error())) return directory;
    return std::unexpected(failure_from_io(handle.error()));
  }
  const auto info = platform::get_file_information(*handle);
  if (!info) return std::unexpected(failure_from_io(info.error()));
  if ((info->attributes & platform::file_attribute::reparse_point) != 0) {
    return std::unexpected(SetupFailure::Location);
  }
  return directory;
}

std::expected<ConsentRequirement, IoError> read_consent_receipt(const fs::path& path,
                                                                std::string_view license_revision,
                                                                std::string_view terms_revision) {
  auto file = open_for_reading(path);
  if (!file) {
    if (platform::is_not_found(file.error())) return ConsentRequirement::Both;
    return std::unexpected(IoError::system(file.error()));
  }
  // One byte over the limit tells an oversized receipt from one that fits exactly.
  auto text = platform::read_up_to(*file, receipt_limit + 1);
  if (!text) return std::unexpected(IoError::system(text.error()));
  file->reset();
  return compare_receipt(*text, license_revision, terms_revision);
}

std::expected<void, IoError> write_consent_receipt(const fs::path& path,
                                                   std::string_view license_revision,
                                                   std::string_view terms_revision) {
  const std::uint64_t now = platform::get_system_time_precise_as_file_time();
  if (now < platform::unix_epoch_as_file_time) {
    return std::unexpected(IoError::fault(IoFault::ClockBeforeEpoch));
  }
  const std::uint64_t since_1970 = now - platform::unix_epoch_as_file_time;  // 100 ns units
  const fs::path directory = path.parent_path();
  if (directory.empty()) {
    return std::unexpected(IoError::fault(IoFault::ReceiptWithoutDirectory));
  }
  if (auto made = platform::create_directories(directory); !made) {
    return std::unexpected(IoError::system(made.error()));
  }

  // The process id and the time keep two writers, and leftovers of earlier ones, apart.
  fs::path temporary = path;
  temporary.replace_extension(std::to_string(platform::get_current_process_id()) + "-" +
                              std::to_string(since_1970 * 100) + ".new");
  auto file = platform::create_file(temporary, platform::access::write, share_all,
                                    platform::Disposition::create_new);
  if (!file) return std::unexpected(IoError::system(file.error()));

  std::string text;
  text.append(license_revision);
  text += '\n';
  text.append(terms_revision);
  text += '\n';
  text += std::to_string(since_1970 / 10'000'000);
  text += '\n';
  auto replaced = replace_through(std::move(*file), temporary, path, text, false);
  if (replaced) return {};
  // A temporary file left behind is the worse news: it is reported over the step's failure.
  return std::unexpected(IoError::system(replaced.error().removal.value_or(replaced.error().step)));
}

ConsentVerdict consent_requirement(const ConsentContext& context,
                                   std::optional<std::string_view> installed) {
  if (auto directory = check_consent_directory(context); !directory) {
    return stop(directory.error());
  }

  if (installed) {
    const auto installed_version = release_versions::parse_release_version(*installed);
    if (!installed_version) return stop(SetupFailure::Conflict);
    const auto offered = release_versions::parse_release_version(context.version);
    if (!offered) return stop(SetupFailure::Manifest);
    if (*offered < *installed_version) return stop(SetupFailure::Older);
  }

  auto floor = read_floor(floor_path(context));
  if (!floor) return stop(floor.error());
  if (*floor) {
    const auto floor_version = release_versions::parse_release_version(**floor);
    if (!floor_version) return stop(SetupFailure::Candidate);
    const auto offered = release_versions::parse_release_version(context.version);
    if (!offered) return stop(SetupFailure::Manifest);
    if (*offered < *floor_version) return {ConsentVerdict::BelowFloor{}};
  }

  auto receipt =
      read_consent_receipt(context.receipt_path, context.license_revision, context.terms_revision);
  if (!receipt) return stop(failure_from_io(receipt.error()));
  // No floor file counts as an empty text.
  const std::string_view floor_text = *floor ? std::string_view(**floor) : std::string_view();
  return {ConsentVerdict::Proceed{*receipt, floor_text != context.version}};
}

std::expected<void, SetupFailure> raise_release_floor(const ConsentContext& context) {
  auto directory = check_consent_directory(context);
  if (!directory) return std::unexpected(directory.error());

  constexpr int attempts = 16;
  fs::path temporary;
  platform::Result<platform::Handle> file = platform::fail(platform::win32_error::file_exists);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto name = platform::random_name(6);
    if (!name) return std::unexpected(failure_from_io(name.error()));
    temporary = *directory / (".tmp" + *name);
    file = platform::create_file(temporary, platform::access::read | platform::access::write,
                                 share_all, platform::Disposition::create_new,
                                 platform::file_attribute::temporary);
    if (file || file.error().code != platform::win32_error::file_exists) break;
  }
  if (!file) return std::unexpected(failure_from_io(file.error()));

  auto replaced =
      replace_through(std::move(*file), temporary, floor_path(context), context.version, true);
  if (replaced) return {};
  return std::unexpected(failure_from_io(replaced.error().step));
}

}  // namespace release_setup
