// The hive of HKEY_CURRENT_USER as files: <profile>/.registry/HKEY_CURRENT_USER/<key>/<value>,
// where <profile> is USERPROFILE when it is absolute, else HOME. A value file holds its type
// name, a line feed and the data (WTF-8 text for the string types, decimal digits for the
// numbers, hexadecimal digits for REG_BINARY and REG_NONE).

#include "platform/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace platform {
namespace {

using namespace win32_error;

// WTF-8: UTF-8 that may also carry unpaired surrogates, so that every UTF-16 name maps.
std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Strict WTF-8 to UTF-16: no overlong forms, nothing above U+10FFFF, and no surrogate pair
// spelt as two three-byte sequences (that pair has one four-byte form).
std::optional<std::u16string> utf16_from_wtf8(std::string_view text) {
  std::u16string out;
  bool after_lead_surrogate = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (b0 < 0x80) {
      length = 1, c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF) return std::nullopt;
    const bool lead = c >= 0xD800 && c <= 0xDBFF;
    const bool trail = c >= 0xDC00 && c <= 0xDFFF;
    if (trail && after_lead_surrogate) return std::nullopt;
    after_lead_surrogate = lead;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

// One name of the key path or the value name as a file name. Names that cannot stand for a
// single file (empty, "." or "..", or holding "/" or NUL) cannot exist in this hive.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::filesystem::path> hive_root() {
  std::optional<std::string> profile = get_environment_variable("USERPROFILE");
  if (!profile || !profile->starts_with('/')) profile = get_environment_variable("HOME");
  if (!profile || profile->empty()) return std::nullopt;
  return std::filesystem::path(*profile) / ".registry" / "HKEY_CURRENT_USER";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(file_not_found, errno);
    return std::unexpected(error_from_errno(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(error_from_errno(errno));
  // A directory of that name is a subkey, not a value.
  if (S_ISDIR(st.st_mode)) return fail(file_not_found, EISDIR);
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

struct TypeName {
  std::string_view name;
  std::uint32_t type;
  std::uint32_t restriction;  // the rt_reg_* flag that admits it
};
constexpr TypeName type_names[] = {
    {"REG_NONE", registry_type::none, registry_flag::rt_reg_none},
    {"REG_SZ", registry_type::sz, registry_flag::rt_reg_sz},
    {"REG_EXPAND_SZ", registry_type::expand_sz, registry_flag::rt_reg_expand_sz},
    {"REG_BINARY", registry_type::binary, registry_flag::rt_reg_binary},
    {"REG_DWORD", registry_type::dword, registry_flag::rt_reg_dword},
    {"REG_MULTI_SZ", registry_type::multi_sz, registry_flag::rt_reg_multi_sz},
    {"REG_QWORD", registry_type::qword, registry_flag::rt_reg_qword},
};

// ExpandEnvironmentStrings: %NAME% of a set variable is replaced, anything else stays.
std::string expand_environment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const auto value = name.empty() ? std::nullopt : get_environment_variable(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // The closing sign may open the next reference.
      out.push_back('%');
      out.append(name);
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(ch - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::byte>> parse_hex(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::vector<std::byte> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::byte>(high * 16 + low));
  }
  return out;
}

std::vector<std::byte> little_endian(std::uint64_t value, std::size_t width) {
  std::vector<std::byte> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
  return out;
}

}  // namespace

Result<void> get_registry_value(RegistryRoot root, const std::u16string& subkey,
                                const std::u16string& value_name, std::uint32_t flags,
                                std::uint32_t* type, std::byte* data, std::uint32_t* size) {
  const std::uint32_t wanted = flags & registry_flag::rt_any;
  const bool expand = (flags & registry_flag::noexpand) == 0;
  if (root != RegistryRoot::current_user || wanted == 0 || (data != nullptr && size == nullptr) ||
      (expand && (wanted & registry_flag::rt_reg_expand_sz) != 0 &&
       wanted != registry_flag::rt_any)) {
    return fail(invalid_parameter);
  }

  auto path = hive_root();
  if (!path) return fail(file_not_found);
  std::string key = wtf8_from_utf16(subkey);
  for (std::size_t start = 0; start <= key.size();) {
    std::size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    const std::string_view part = std::string_view(key).substr(start, end - start);
    if (!part.empty()) {
      if (!is_plain_name(part)) return fail(file_not_found);
      *path /= std::string(part);
    }
    start = end + 1;
  }
  const std::string name = wtf8_from_utf16(value_name);
  if (!is_plain_name(name)) return fail(file_not_found);
  *path /= name;

  auto content = read_whole_file(*path);
  if (!content) return std::unexpected(content.error());
  const std::size_t line_end = content->find('\n');
  if (line_end == std::string::npos) return fail(invalid_data);
  const std::string_view type_name = std::string_view(*content).substr(0, line_end);
  const std::string_view body = std::string_view(*content).substr(line_end + 1);
  const TypeName* stored = nullptr;
  for (const TypeName& candidate : type_names) {
    if (candidate.name == type_name) stored = &candidate;
  }
  if (stored == nullptr) return fail(invalid_data);

  std::uint32_t delivered_type = stored->type;
  std::uint32_t restriction = stored->restriction;
  std::string expanded;
  std::string_view text = body;
  if (stored->type == registry_type::expand_sz && expand) {
    expanded = expand_environment(body);
    text = expanded;
    delivered_type = registry_type::sz;
    restriction = registry_flag::rt_reg_sz;
  }
  if ((wanted & restriction) == 0) return fail(unsupported_type);

  std::vector<std::byte> bytes;
  switch (stored->type) {
    case registry_type::sz:
    case registry_type::expand_sz:
    case registry_type::multi_sz: {  // its strings end with the NUL bytes the file holds
      auto units = utf16_from_wtf8(text);
      if (!units) return fail(invalid_data);
      units->push_back(u'\0');
      for (char16_t unit : *units) {
        bytes.push_back(static_cast<std::byte>(unit & 0xFF));
        bytes.push_back(static_cast<std::byte>(unit >> 8));
      }
      break;
    }
    case registry_type::dword:
    case registry_type::qword: {
      const bool wide = stored->type == registry_type::qword;
      const auto value = parse_decimal(body, wide ? UINT64_MAX : UINT32_MAX);
      if (!value) return fail(invalid_data);
      bytes = little_endian(*value, wide ? 8 : 4);
      break;
    }
    default: {
      auto raw = parse_hex(body);
      if (!raw) return fail(invalid_data);
      bytes = std::move(*raw);
      break;
    }
  }

  if (type != nullptr) *type = delivered_type;
  const auto needed = static_cast<std::uint32_t>(bytes.size());
  if (size == nullptr) return {};
  if (data != nullptr && *size < needed) {
    *size = needed;
    return fail(more_data);
  }
  if (data != nullptr) std::memcpy(data, bytes.data(), bytes.size());
  *size = needed;
  return {};
}

}  // namespace platform
