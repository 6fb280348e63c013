#include "release-setup/manifest_records.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

namespace release_setup {

namespace {

using nlohmann::json;
using utils::JsonReadError;

ReadResult<std::string> read_text(json&& value) {
  if (!value.is_string()) return std::unexpected(JsonReadError::UnexpectedType);
  return std::move(value.get_ref<std::string&>());
}

ReadResult<std::uint64_t> read_u64(json&& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Negative, fractional, with an exponent or past 2^64 - 1.
  if (value.is_number()) return std::unexpected(JsonReadError::OutOfRange);
  return std::unexpected(JsonReadError::UnexpectedType);
}

ReadResult<std::uint32_t> read_u32(json&& value) {
  const auto wide = read_u64(std::move(value));
  if (!wide) return std::unexpected(wide.error());
  if (*wide > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonReadError::OutOfRange);
  }
  return static_cast<std::uint32_t>(*wide);
}

ReadResult<json> read_object(json&& value) {
  if (!value.is_object()) return std::unexpected(JsonReadError::UnexpectedType);
  return std::move(value);
}

template <class E>
using Names = std::span<const std::pair<std::string_view, E>>;

template <class E>
ReadResult<E> variant_named(std::string_view name, Names<E> names) {
  for (const auto& [candidate, variant] : names) {
    if (candidate == name) return variant;
  }
  return std::unexpected(JsonReadError::UnknownVariant);
}

// "desktop", or {"desktop": null}.
template <class E>
ReadResult<E> read_enumeration(json&& value, Names<E> names) {
  if (value.is_string()) return variant_named(value.get_ref<const std::string&>(), names);
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(JsonReadError::UnexpectedType);
  }
  const auto member = value.begin();
  const auto variant = variant_named(member.key(), names);
  if (!variant) return variant;
  if (!member->is_null()) return std::unexpected(JsonReadError::UnexpectedType);
  return variant;
}

constexpr std::array<std::pair<std::string_view, PackageKind>, 3> package_kinds{{
    {"terminal", PackageKind::Terminal},
    {"desktop", PackageKind::Desktop},
    {"vscode", PackageKind::Vscode},
}};

constexpr std::array<std::pair<std::string_view, Platform>, 4> platforms{{
    {"linux-x64", Platform::LinuxX64},
    {"darwin-arm64", Platform::DarwinArm64},
    {"darwin-x64", Platform::DarwinX64},
    {"win32-x64", Platform::Win32X64},
}};

// Reads the fields of one record in declaration order, from an object by name or from an
// array by position, and keeps the first error; the steps after an error do nothing.
class RecordReader {
 public:
  RecordReader(json& value, std::span<const std::string_view> names) {
    if (value.is_object()) {
      for (const std::string_view name : names) {
        const auto member = value.find(name);
        slots_.push_back(member == value.end() ? nullptr : &*member);
      }
    } else if (value.is_array()) {
      from_array_ = true;
      if (value.size() > names.size()) {
        error_ = JsonReadError::WrongLength;
        return;
      }
      for (json& element : value) slots_.push_back(&element);
      slots_.resize(names.size(), nullptr);
    } else {
      error_ = JsonReadError::UnexpectedType;
    }
  }

  // A field that must be present.
  template <class T, class Read>
  RecordReader& field(T& out, Read read) {
    json* value = next();
    if (error_) return *this;
    if (value == nullptr) {
      error_ = from_array_ ? JsonReadError::WrongLength : JsonReadError::MissingField;
      return *this;
    }
    store(out, read(std::move(*value)));
    return *this;
  }

  // A field that keeps its default when absent.
  template <class T, class Read>
  RecordReader& optional(T& out, Read read) {
    json* value = next();
    if (error_ || value == nullptr) return *this;
    store(out, read(std::move(*value)));
    return *this;
  }

  template <class T>
  ReadResult<T> finish(T&& record) {
    if (error_) return std::unexpected(*error_);
    return std::move(record);
  }

 private:
  json* next() {
    if (error_) return nullptr;
    return slots_.at(index_++);
  }

  template <class T, class R>
  void store(T& out, R&& result) {
    if (result) {
      out = std::move(*result);
    } else {
      error_ = result.error();
    }
  }

  std::vector<json*> slots_;
  std::size_t index_ = 0;
  bool from_array_ = false;
  std::optional<JsonReadError> error_;
};

ReadResult<std::optional<Artifact>> read_setup(json&& value) {
  if (value.is_null()) return std::optional<Artifact>();
  auto artifact = read_artifact(std::move(value));
  if (!artifact) return std::unexpected(artifact.error());
  return std::optional<Artifact>(std::move(*artifact));
}

ReadResult<std::vector<ReleaseFile>> read_files(json&& value) {
  if (!value.is_array()) return std::unexpected(JsonReadError::UnexpectedType);
  std::vector<ReleaseFile> files;
  files.reserve(value.size());
  for (json& element : value) {
    auto file = read_release_file(std::move(element));
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

template <class T, class Read>
ReadResult<Localized<T>> read_localized(json&& value, Read read) {
  static constexpr std::array<std::string_view, 2> names{"ko", "en"};
  Localized<T> localized;
  return RecordReader(value, names)
      .field(localized.ko, read)
      .field(localized.en, read)
      .finish(std::move(localized));
}

}  // namespace

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::Terminal:
      return "terminal";
    case PackageKind::Desktop:
      return "desktop";
    case PackageKind::Vscode:
      return "vscode";
  }
  return "terminal";
}

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::LinuxX64:
      return "linux-x64";
    case Platform::DarwinArm64:
      return "darwin-arm64";
    case Platform::DarwinX64:
      return "darwin-x64";
    case Platform::Win32X64:
      return "win32-x64";
  }
  return "linux-x64";
}

ReadResult<PackageKind> read_package_kind(json&& value) {
  return read_enumeration<PackageKind>(std::move(value), package_kinds);
}

ReadResult<Platform> read_platform(json&& value) {
  return read_enumeration<Platform>(std::move(value), platforms);
}

ReadResult<Artifact> read_artifact(json&& value) {
  static constexpr std::array<std::string_view, 5> names{"name", "url", "size", "sha256", "sha512"};
  Artifact artifact;
  return RecordReader(value, names)
      .field(artifact.name, read_text)
      .field(artifact.url, read_text)
      .field(artifact.size, read_u64)
      .field(artifact.sha256, read_text)
      .field(artifact.sha512, read_text)
      .finish(std::move(artifact));
}

ReadResult<ReleaseFile> read_release_file(json&& value) {
  static constexpr std::array<std::string_view, 11> names{
      "kind", "platform",      "name",    "size",  "sha256",  "sha512",
      "url",  "signature_url", "key_url", "setup", "updaters"};
  ReleaseFile file;
  return RecordReader(value, names)
      .field(file.kind, read_package_kind)
      .field(file.platform, read_platform)
      .field(file.name, read_text)
      .field(file.size, read_u64)
      .field(file.sha256, read_text)
      .field(file.sha512, read_text)
      .field(file.url, read_text)
      .optional(file.signature_url, read_text)
      .optional(file.key_url, read_text)
      .optional(file.setup, read_setup)
      .optional(file.updaters, read_object)
      .finish(std::move(file));
}

ReadResult<ReleaseManifest> read_release_manifest(json&& value) {
  static constexpr std::array<std::string_view, 5> names{"schema", "product", "version",
                                                         "min_version", "files"};
  ReleaseManifest manifest;
  return RecordReader(value, names)
      .field(manifest.schema, read_u32)
      .field(manifest.product, read_text)
      .field(manifest.version, read_text)
      .optional(manifest.min_version, read_text)
      .field(manifest.files, read_files)
      .finish(std::move(manifest));
}

ReadResult<Document> read_document(json&& value) {
  static constexpr std::array<std::string_view, 3> names{"url", "size", "sha256"};
  Document document;
  return RecordReader(value, names)
      .field(document.url, read_text)
      .field(document.size, read_u64)
      .field(document.sha256, read_text)
      .finish(std::move(document));
}

ReadResult<Localized<Document>> read_localized_document(json&& value) {
  return read_localized<Document>(std::move(value), read_document);
}

ReadResult<Localized<std::string>> read_localized_text(json&& value) {
  return read_localized<std::string>(std::move(value), read_text);
}

ReadResult<Agreement> read_agreement(json&& value) {
  static constexpr std::array<std::string_view, 3> names{"revision", "text", "page"};
  Agreement agreement;
  return RecordReader(value, names)
      .field(agreement.revision, read_text)
      .field(agreement.text, read_localized_document)
      .field(agreement.page, read_localized_text)
      .finish(std::move(agreement));
}

ReadResult<Privacy> read_privacy(json&& value) {
  static constexpr std::array<std::string_view, 1> names{"page"};
  Privacy privacy;
  return RecordReader(value, names)
      .field(privacy.page, read_localized_text)
      .finish(std::move(privacy));
}

ReadResult<Legal> read_legal(json&& value) {
  static constexpr std::array<std::string_view, 4> names{"license", "terms", "privacy", "notices"};
  Legal legal;
  return RecordReader(value, names)
      .field(legal.license, read_agreement)
      .field(legal.terms, read_agreement)
      .field(legal.privacy, read_privacy)
      .field(legal.notices, read_document)
      .finish(std::move(legal));
}

}  // namespace release_setup
