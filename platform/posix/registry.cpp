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
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/handle.hpp"
#include "platform/posix/posix_support.hpp"
#include "platform/unicode.hpp"

namespace platform {
namespace {

using namespace win32_error;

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

// The answer as the caller's buffer takes it: bytes are kept while they fit, and counted
// beyond that, so that a short buffer learns the size it needs and a value never takes more
// memory than the buffer it is read into.
class Answer {
 public:
  explicit Answer(std::uint64_t capacity) : capacity_(capacity) {}

  void put(std::byte b) {
    if (size_ < capacity_) kept_.push_back(b);
    ++size_;
  }
  void put_unit(char16_t unit) {
    put(static_cast<std::byte>(unit & 0xFF));
    put(static_cast<std::byte>(unit >> 8));
  }
  std::uint64_t size() const { return size_; }
  const std::vector<std::byte>& kept() const { return kept_; }

 private:
  std::uint64_t capacity_;
  std::uint64_t size_ = 0;
  std::vector<std::byte> kept_;
};

// Strict WTF-8 to UTF-16LE, a byte at a time: no overlong forms, nothing above U+10FFFF,
// and no surrogate pair spelt as two three-byte sequences (that pair has one four-byte form).
class StringDecoder {
 public:
  bool feed(unsigned char b, Answer& out) {
    if (missing_ == 0) {
      if (b < 0x80) {
        after_lead_surrogate_ = false;
        out.put_unit(b);
        return true;
      }
      if ((b & 0xE0) == 0xC0) {
        code_point_ = b & 0x1F, minimum_ = 0x80, missing_ = 1;
      } else if ((b & 0xF0) == 0xE0) {
        code_point_ = b & 0x0F, minimum_ = 0x800, missing_ = 2;
      } else if ((b & 0xF8) == 0xF0) {
        code_point_ = b & 0x07, minimum_ = 0x10000, missing_ = 3;
      } else {
        return false;
      }
      return true;
    }
    if ((b & 0xC0) != 0x80) return false;
    code_point_ = (code_point_ << 6) | (b & 0x3F);
    if (--missing_ > 0) return true;
    const char32_t c = code_point_;
    if (c < minimum_ || c > 0x10FFFF) return false;
    const bool lead = c >= 0xD800 && c <= 0xDBFF;
    const bool trail = c >= 0xDC00 && c <= 0xDFFF;
    if (trail && after_lead_surrogate_) return false;
    after_lead_surrogate_ = lead;
    if (c >= 0x10000) {
      out.put_unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.put_unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.put_unit(static_cast<char16_t>(c));
    }
    return true;
  }
  // The stored string ends with the NUL that Windows stores.
  bool finish(Answer& out) {
    if (missing_ != 0) return false;
    out.put_unit(u'\0');
    return true;
  }

 private:
  char32_t code_point_ = 0;
  char32_t minimum_ = 0;
  int missing_ = 0;
  bool after_lead_surrogate_ = false;
};

// ExpandEnvironmentStrings in front of the string decoder: %NAME% of a set variable is
// replaced, anything else stays, and the closing sign of a name that is not set may open the
// next reference.
class Expander {
 public:
  bool feed(unsigned char b, StringDecoder& next, Answer& out) {
    if (!in_name_) {
      if (b == '%') {
        in_name_ = true;
        return true;
      }
      return next.feed(b, out);
    }
    if (b != '%') {
      if (spilled_) return next.feed(b, out);
      name_.push_back(static_cast<char>(b));
      // No variable has a name this long: what follows goes out as it comes.
      if (name_.size() > longest_name) {
        spilled_ = true;
        return pass('%', next, out) && pass(take_name(), next, out);
      }
      return true;
    }
    if (spilled_) {
      spilled_ = false;
      return true;
    }
    const std::string name = take_name();
    const auto value = name.empty() ? std::nullopt : get_environment_variable(name);
    if (value) {
      in_name_ = false;
      return pass(*value, next, out);
    }
    return pass('%', next, out) && pass(name, next, out);
  }
  bool finish(StringDecoder& next, Answer& out) {
    if (in_name_ && !spilled_ && !(pass('%', next, out) && pass(take_name(), next, out))) {
      return false;
    }
    return next.finish(out);
  }

 private:
  static constexpr std::size_t longest_name = 32767;

  std::string take_name() { return std::exchange(name_, std::string()); }
  static bool pass(char ch, StringDecoder& next, Answer& out) {
    return next.feed(static_cast<unsigned char>(ch), out);
  }
  static bool pass(std::string_view text, StringDecoder& next, Answer& out) {
    for (char ch : text) {
      if (!pass(ch, next, out)) return false;
    }
    return true;
  }

  bool in_name_ = false;
  bool spilled_ = false;
  std::string name_;
};

// A number or hexadecimal data may end with one line feed, which is not data.
class NumberDecoder {
 public:
  explicit NumberDecoder(std::size_t width) : width_(width) {}
  bool feed(unsigned char b) {
    if (ended_) return false;
    if (b == '\n') return ended_ = true;
    if (b < '0' || b > '9') return false;
    const std::uint64_t max = width_ == 8 ? UINT64_MAX : UINT32_MAX;
    const unsigned digit = b - '0';
    if (value_ > (max - digit) / 10) return false;
    value_ = value_ * 10 + digit;
    return any_ = true;
  }
  bool finish(Answer& out) {
    if (!any_) return false;
    for (std::size_t i = 0; i < width_; ++i) out.put(static_cast<std::byte>(value_ >> (8 * i)));
    return true;
  }

 private:
  std::size_t width_;
  std::uint64_t value_ = 0;
  bool any_ = false;
  bool ended_ = false;
};

class HexDecoder {
 public:
  bool feed(unsigned char b, Answer& out) {
    if (ended_) return false;
    if (b == '\n') return ended_ = true;
    int value = -1;
    if (b >= '0' && b <= '9') value = b - '0';
    if (b >= 'a' && b <= 'f') value = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') value = b - 'A' + 10;
    if (value < 0) return false;
    if (high_ < 0) {
      high_ = value;
    } else {
      out.put(static_cast<std::byte>(high_ * 16 + value));
      high_ = -1;
    }
    return true;
  }
  bool finish() const { return high_ < 0; }

 private:
  int high_ = -1;
  bool ended_ = false;
};

// The decoder for the stored type, fed the data as it is read.
class ValueDecoder {
 public:
  ValueDecoder(std::uint32_t stored, bool expand)
      : stored_(stored), expand_(expand), number_(stored == registry_type::qword ? 8 : 4) {}

  bool feed(std::string_view chunk, Answer& out) {
    for (char ch : chunk) {
      const auto b = static_cast<unsigned char>(ch);
      bool fed = false;
      switch (stored_) {
        case registry_type::sz:
        case registry_type::expand_sz:
        case registry_type::multi_sz:  // its strings end with the NUL bytes the file holds
          fed = expand_ ? expander_.feed(b, string_, out) : string_.feed(b, out);
          break;
        case registry_type::dword:
        case registry_type::qword:
          fed = number_.feed(b);
          break;
        default:
          fed = hex_.feed(b, out);
          break;
      }
      if (!fed) return false;
    }
    return true;
  }
  bool finish(Answer& out) {
    switch (stored_) {
      case registry_type::sz:
      case registry_type::expand_sz:
      case registry_type::multi_sz:
        return expand_ ? expander_.finish(string_, out) : string_.finish(out);
      case registry_type::dword:
      case registry_type::qword:
        return number_.finish(out);
      default:
        return hex_.finish();
    }
  }

  // The most bytes `data_size` bytes of data can give before any expansion: two per byte of
  // text and the terminator, one per two hexadecimal digits, or the number's width.
  std::uint64_t largest_answer(std::uint64_t data_size) const {
    switch (stored_) {
      case registry_type::sz:
      case registry_type::expand_sz:
      case registry_type::multi_sz:
        return 2 * data_size + 2;
      case registry_type::dword:
      case registry_type::qword:
        return 8;
      default:
        return data_size / 2;
    }
  }

 private:
  std::uint32_t stored_;
  bool expand_;
  StringDecoder string_;
  Expander expander_;
  NumberDecoder number_;
  HexDecoder hex_;
};

// The value file, opened without waiting on whatever stands at its name: only a regular file
// holds a value, and a directory of that name is a subkey.
Result<Handle> open_value_file(const std::filesystem::path& path, std::uint64_t& file_size) {
  const int fd = posix::open_without_waiting(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(file_not_found, errno);
    if (errno == ENXIO) return fail(invalid_data, errno);
    return std::unexpected(error_from_errno(errno));
  }
  Handle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(error_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(file_not_found, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(invalid_data);
  file_size = static_cast<std::uint64_t>(st.st_size);
  return file;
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

  std::uint64_t file_size = 0;
  auto file = open_value_file(*path, file_size);
  if (!file) return std::unexpected(file.error());

  // The type name and its line feed come first; no type name is longer than this.
  constexpr std::size_t longest_type_line = 32;
  std::vector<char> chunk(64 * 1024);
  std::string head;
  std::size_t line_end = std::string::npos;
  while (line_end == std::string::npos && head.size() < longest_type_line) {
    auto n = read(*file, std::as_writable_bytes(std::span(chunk)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    line_end = std::string_view(chunk.data(), *n).find('\n');
    if (line_end != std::string::npos) line_end += head.size();
    head.append(chunk.data(), *n);
  }
  if (line_end == std::string::npos) return fail(invalid_data);
  const std::string_view type_name = std::string_view(head).substr(0, line_end);
  const TypeName* stored = nullptr;
  for (const TypeName& candidate : type_names) {
    if (candidate.name == type_name) stored = &candidate;
  }
  if (stored == nullptr) return fail(invalid_data);

  std::uint32_t delivered_type = stored->type;
  std::uint32_t restriction = stored->restriction;
  const bool expanding = stored->type == registry_type::expand_sz && expand;
  if (expanding) {
    delivered_type = registry_type::sz;
    restriction = registry_flag::rt_reg_sz;
  }
  if ((wanted & restriction) == 0) return fail(unsupported_type);

  // A value's size is a 32-bit count: a file that could give more is no value, and is not
  // read at all.
  ValueDecoder decoder(stored->type, expanding);
  const std::uint64_t data_size = file_size > line_end ? file_size - line_end - 1 : 0;
  if (decoder.largest_answer(data_size) > UINT32_MAX) return fail(invalid_data);

  Answer answer(data != nullptr ? *size : 0);
  std::string_view pending = std::string_view(head).substr(line_end + 1);
  for (;;) {
    if (!decoder.feed(pending, answer)) return fail(invalid_data);
    // Expansion may still grow the text past what a value can be.
    if (answer.size() > UINT32_MAX) return fail(invalid_data);
    auto n = read(*file, std::as_writable_bytes(std::span(chunk)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    pending = std::string_view(chunk.data(), *n);
  }
  if (!decoder.finish(answer) || answer.size() > UINT32_MAX) return fail(invalid_data);

  if (type != nullptr) *type = delivered_type;
  const auto needed = static_cast<std::uint32_t>(answer.size());
  if (size == nullptr) return {};
  if (data != nullptr && *size < needed) {
    *size = needed;
    return fail(more_data);
  }
  if (data != nullptr) std::memcpy(data, answer.kept().data(), needed);
  *size = needed;
  return {};
}

}  // namespace platform
