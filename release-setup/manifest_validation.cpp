#include "release-setup/manifest_validation.hpp"

#include <set>
#include <utility>

#include "release-versions/install_flavours.hpp"
#include "utils/ascii.hpp"
#include "utils/digest.hpp"
#include "utils/utf.hpp"

#ifndef KIV_WEB_HOST
#error "KIV_WEB_HOST names the maker's web host"
#endif

namespace release_setup {

namespace {

using nlohmann::json;
using release_versions::Surface;

constexpr std::string_view web_host = KIV_WEB_HOST;
constexpr std::string_view product_id = "kiv-code";
constexpr std::string_view product_segment = "/kiv-code";

constexpr std::uint64_t max_file_size = 999'999'999'999;
constexpr std::size_t max_name_length = 128;
constexpr std::uint64_t max_package_size = 536'870'912;  // setup programs and updaters
constexpr std::uint64_t max_notices_size = 8'388'608;
constexpr std::uint64_t max_agreement_size = 262'144;  // license and terms texts
constexpr std::size_t max_terms_revision_length = 64;

bool is_sha256(std::string_view text) {
  return utils::is_lower_hex(text, 64);
}
bool is_sha512(std::string_view text) {
  return utils::is_lower_hex(text, 128);
}

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_package_name(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name.front())) return false;
  for (const char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utils::utf8_sequence_length(text, i);
    if (length == 0) return false;
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

// The ending a package's name must have; nothing when the platform takes no such package.
std::optional<std::string_view> package_suffix(Platform platform, PackageKind kind,
                                               std::string_view name) {
  if (kind == PackageKind::Vscode) return ".vsix";
  switch (platform) {
    case Platform::LinuxX64:
      return ".tar.gz";
    case Platform::DarwinArm64:
      if (kind == PackageKind::Terminal && name.ends_with(".tar.gz")) return ".tar.gz";
      return ".dmg";
    case Platform::DarwinX64:
      return std::nullopt;
    case Platform::Win32X64:
      return ".zip";
  }
  return std::nullopt;
}

// The ending of an updater package's name, for the updater keys a platform has.
std::optional<std::string_view> updater_suffix(Platform platform, std::string_view key) {
  switch (platform) {
    case Platform::LinuxX64:
      if (key == "linux-x86_64-appimage") return ".AppImage";
      break;
    case Platform::DarwinArm64:
      if (key == "darwin-aarch64") return ".app.tar.gz";
      break;
    case Platform::DarwinX64:
      break;
    case Platform::Win32X64:
      if (key == "windows-x86_64-nsis") return ".exe";
      if (key == "windows-x86_64-msi") return ".msi";
      break;
  }
  return std::nullopt;
}

// The updater member a surface takes its package from on a platform, where it takes one.
std::optional<std::string_view> updater_key(Surface surface, Platform platform) {
  if (surface == Surface::Desktop && platform == Platform::LinuxX64) {
    return "linux-x86_64-appimage";
  }
  if (surface == Surface::Desktop && platform == Platform::DarwinArm64) return "darwin-aarch64";
  if (surface == Surface::DesktopNsis && platform == Platform::Win32X64) {
    return "windows-x86_64-nsis";
  }
  if (surface == Surface::DesktopMsi && platform == Platform::Win32X64) {
    return "windows-x86_64-msi";
  }
  return std::nullopt;
}

// "{base}/{version}/{platform}/{name}".
std::string package_url(std::string_view base, std::string_view version, Platform platform,
                        std::string_view name) {
  std::string url(base);
  url += '/';
  url += version;
  url += '/';
  url += platform_name(platform);
  url += '/';
  url += name;
  return url;
}

// The base less "/kiv-code"; nothing when it does not end so.
std::optional<std::string_view> root_of(std::string_view base) {
  if (!base.ends_with(product_segment)) return std::nullopt;
  return base.substr(0, base.size() - product_segment.size());
}

bool is_string_equal(const json& value, std::string_view key, std::string_view expected) {
  const auto member = value.find(key);
  return member != value.end() && member->is_string() &&
         member->get_ref<const std::string&>() == expected;
}

const std::string* string_member(const json& value, std::string_view key) {
  const auto member = value.find(key);
  if (member == value.end() || !member->is_string()) return nullptr;
  return &member->get_ref<const std::string&>();
}

std::optional<std::uint64_t> unsigned_member(const json& value, std::string_view key) {
  const auto member = value.find(key);
  if (member == value.end() || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

bool check_setup_artifact(const Artifact& setup, const ReleaseFile& file, std::string_view base,
                          std::string_view version) {
  if (file.platform != Platform::Win32X64 || file.kind == PackageKind::Vscode) return false;
  const Surface flavour = file.kind == PackageKind::Terminal ? Surface::Terminal : Surface::Desktop;
  const auto path = release_versions::setup_artifact_path(flavour, version);
  if (!path) return false;
  const auto root = root_of(base);
  if (!root) return false;
  if (setup.url != std::string(*root) + *path) return false;
  if (setup.name != std::string_view(*path).substr(path->rfind('/') + 1)) return false;
  return in_range(setup.size, 1, max_package_size) && is_sha256(setup.sha256) &&
         is_sha512(setup.sha512);
}

bool check_updater(const std::string& key, const json& entry, const ReleaseFile& file,
                   std::string_view base, std::string_view version) {
  if (file.kind != PackageKind::Desktop) return false;
  const auto suffix = updater_suffix(file.platform, key);
  if (!suffix) return false;
  std::string name = "varnu-desktop-";
  name += version;
  name += '-';
  name += platform_name(file.platform);
  name += *suffix;
  if (!entry.is_object()) return false;
  if (!is_string_equal(entry, "name", name)) return false;
  if (!is_string_equal(entry, "url", package_url(base, version, file.platform, name))) {
    return false;
  }
  const std::string* signature = string_member(entry, "signature");
  if (signature == nullptr || is_blank(*signature)) return false;
  const auto size = unsigned_member(entry, "size");
  if (!size || !in_range(*size, 1, max_package_size)) return false;
  const std::string* sha256 = string_member(entry, "sha256");
  return sha256 != nullptr && is_sha256(*sha256);
}

// Every rule a file entry must meet, its setup artifact and updaters included.
bool check_file(const ReleaseFile& file, std::string_view base, std::string_view version) {
  const std::string expected_url = package_url(base, version, file.platform, file.name);
  const auto suffix = package_suffix(file.platform, file.kind, file.name);
  if (!suffix || !file.name.ends_with(*suffix)) return false;
  if (file.name.size() > max_name_length || !is_package_name(file.name)) return false;
  if (!in_range(file.size, 1, max_file_size)) return false;
  if (!is_sha256(file.sha256) || !is_sha512(file.sha512)) return false;
  if (file.url != expected_url) return false;
  if (file.platform == Platform::LinuxX64 && file.kind != PackageKind::Vscode) {
    if (file.signature_url != expected_url + ".sig" || file.key_url != expected_url + ".pub") {
      return false;
    }
  } else if (file.signature_url || file.key_url) {
    return false;
  }
  return true;
}

enum class Choice { Skip, Select, Refuse };

Choice choose(const ReleaseFile& file, Surface surface, Platform platform) {
  const PackageKind wanted =
      surface == Surface::Terminal ? PackageKind::Terminal : PackageKind::Desktop;
  if (file.kind != wanted || file.platform != platform) return Choice::Skip;
  const bool setup_surface = surface == Surface::Terminal || surface == Surface::Desktop;
  if (setup_surface && platform == Platform::Win32X64 && !file.setup) return Choice::Skip;
  if (surface == Surface::Terminal ||
      (surface == Surface::Desktop && platform == Platform::Win32X64)) {
    return platform == Platform::DarwinX64 ? Choice::Refuse : Choice::Select;
  }
  const auto key = updater_key(surface, platform);
  if (!key) return Choice::Refuse;
  return file.updaters.contains(*key) ? Choice::Select : Choice::Skip;
}

bool check_legal(const Legal& legal, std::string_view base) {
  const auto root = root_of(base);
  if (!root) return false;
  if (!is_sha256(legal.license.revision)) return false;
  const std::string& terms_revision = legal.terms.revision;
  if (terms_revision.empty() || terms_revision.size() > max_terms_revision_length) return false;
  for (const char c : terms_revision) {
    if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  if (!check_legal_document(legal.notices, *root, legal.notices.sha256 + "/kiv-code-notices.txt",
                            max_notices_size)) {
    return false;
  }
  struct Language {
    std::string_view name;
    const Document& license_text;
    const std::string& license_page;
    const Document& terms_text;
    const std::string& terms_page;
    const std::string& privacy_page;
  };
  const Language languages[] = {
      {"ko", legal.license.text.ko, legal.license.page.ko, legal.terms.text.ko, legal.terms.page.ko,
       legal.privacy.page.ko},
      {"en", legal.license.text.en, legal.license.page.en, legal.terms.text.en, legal.terms.page.en,
       legal.privacy.page.en},
  };
  const std::string site = "https://" + std::string(web_host) + "/";
  for (const Language& language : languages) {
    const std::string lang(language.name);
    if (!check_legal_document(language.license_text, *root,
                              legal.license.revision + "/" + lang + "/kiv-code-license.txt",
                              max_agreement_size) ||
        language.license_text.sha256 != legal.license.revision ||
        language.license_page != language.license_text.url) {
      return false;
    }
    if (!check_legal_document(language.terms_text, *root,
                              terms_revision + "/" + lang + "/beta-terms.txt",
                              max_agreement_size) ||
        language.terms_page != site + lang + "/beta-terms" ||
        language.privacy_page != site + lang + "/privacy") {
      return false;
    }
  }
  return true;
}

}  // namespace

bool check_legal_document(const Document& document, std::string_view root,
                          std::string_view relative, std::uint64_t limit) {
  std::string url(root);
  url += "/legal/";
  url += relative;
  return document.url == url && in_range(document.size, 1, limit) && is_sha256(document.sha256);
}

std::expected<DownloadCandidate, SetupFailure> build_candidate(Legal legal, Surface surface,
                                                               Platform platform,
                                                               std::string_view version,
                                                               const ReleaseFile& file) {
  DownloadCandidate candidate;
  if (surface == Surface::Terminal &&
      (platform == Platform::LinuxX64 || platform == Platform::DarwinArm64)) {
    candidate.name = file.name;
    candidate.url = file.url;
    candidate.sha256 = file.sha256;
    candidate.sha512 = file.sha512;
    candidate.size = file.size;
  } else if ((surface == Surface::Terminal || surface == Surface::Desktop) &&
             platform == Platform::Win32X64) {
    if (!file.setup) return std::unexpected(SetupFailure::Candidate);
    candidate.name = file.setup->name;
    candidate.url = file.setup->url;
    candidate.sha256 = file.setup->sha256;
    candidate.sha512 = file.setup->sha512;
    candidate.size = file.setup->size;
  } else if (const auto key = updater_key(surface, platform)) {
    const auto member = file.updaters.find(*key);
    if (member == file.updaters.end()) return std::unexpected(SetupFailure::Candidate);
    const json& entry = *member;
    if (!entry.is_object()) return std::unexpected(SetupFailure::Manifest);
    const std::string* name = string_member(entry, "name");
    const std::string* url = string_member(entry, "url");
    const auto size = unsigned_member(entry, "size");
    const std::string* sha256 = string_member(entry, "sha256");
    if (name == nullptr || url == nullptr || !size || sha256 == nullptr) {
      return std::unexpected(SetupFailure::Manifest);
    }
    candidate.name = *name;
    candidate.url = *url;
    candidate.size = *size;
    candidate.sha256 = *sha256;
    const auto signature = entry.find("signature");
    candidate.updater = json{
        {"version", version},
        {"platforms",
         {{*key,
           {{"signature", signature == entry.end() ? json(nullptr) : *signature}, {"url", *url}}}}},
    };
  } else {
    return std::unexpected(SetupFailure::Platform);
  }
  // An entry's own package may be far larger than a setup program may be.
  if (!in_range(candidate.size, 1, max_package_size) || !is_sha256(candidate.sha256)) {
    return std::unexpected(SetupFailure::Manifest);
  }
  candidate.version = version;
  candidate.legal = std::move(legal);
  return candidate;
}

std::expected<ReleaseSelection, SetupFailure> process_manifest(json manifest, std::string_view base,
                                                               Surface surface, Platform platform) {
  const auto refuse = std::unexpected(SetupFailure::Manifest);

  // The legal block is read on its own, after every file entry.
  std::optional<json> legal_value;
  if (manifest.is_object()) {
    if (const auto member = manifest.find("legal"); member != manifest.end()) {
      legal_value = std::move(*member);
      *member = nullptr;
    }
  }

  auto read = read_release_manifest(std::move(manifest));
  if (!read) return refuse;
  ReleaseManifest& release = *read;

  const auto version = release_versions::parse_release_version(release.version);
  if (!version) return refuse;
  const auto min_version = release_versions::parse_release_version(release.min_version);
  if (!min_version || *version < *min_version) return refuse;
  if (release.schema != 1 || release.product != product_id || release.files.empty()) {
    return refuse;
  }

  std::set<std::pair<PackageKind, Platform>> kinds_seen;
  std::set<std::pair<Platform, std::string>> names_seen;
  std::optional<std::size_t> selected;
  for (std::size_t i = 0; i < release.files.size(); ++i) {
    const ReleaseFile& file = release.files[i];
    if (!check_file(file, base, release.version)) return refuse;
    if (!kinds_seen.emplace(file.kind, file.platform).second) return refuse;
    if (!names_seen.emplace(file.platform, utils::ascii_lower(file.name)).second) return refuse;
    if (file.setup && !check_setup_artifact(*file.setup, file, base, release.version)) {
      return refuse;
    }
    for (const auto& [key, entry] : file.updaters.items()) {
      if (!check_updater(key, entry, file, base, release.version)) return refuse;
    }
    switch (choose(file, surface, platform)) {
      case Choice::Skip:
        break;
      case Choice::Select:
        selected = i;
        break;
      case Choice::Refuse:
        return refuse;
    }
  }

  if (!legal_value) return refuse;
  auto legal = read_legal(std::move(*legal_value));
  if (!legal || !check_legal(*legal, base)) return refuse;

  ReleaseSelection selection{
      .candidate = std::nullopt, .version = *version, .min_version = *min_version};
  if (!selected) return selection;
  auto candidate = build_candidate(std::move(*legal), surface, platform, release.version,
                                   release.files[*selected]);
  if (!candidate) return refuse;
  selection.candidate = std::move(*candidate);
  return selection;
}

}  // namespace release_setup
