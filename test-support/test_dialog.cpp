#include "test-support/test_dialog.hpp"

#include <sstream>

#include "platform/unicode.hpp"
#include "test-support/files.hpp"

namespace test_support {

namespace {

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DialogRecord::environment_value(std::string_view name) const {
  for (const auto& [key, value] : environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TestSystemRoot::TestSystemRoot(std::string_view root_name) : root_(temp_.path() / root_name) {
  std::filesystem::create_directories(dialog_host().parent_path());
  std::filesystem::copy_file(KIV_TEST_DIALOG_PROGRAM, dialog_host());
}

std::filesystem::path TestSystemRoot::dialog_host() const {
  return root_ / "System32/WindowsPowerShell/v1.0/powershell.exe";
}

std::filesystem::path TestSystemRoot::scenario_path() const {
  return temp_.path() / "scenario";
}

void TestSystemRoot::set_scenario(std::string_view steps) const {
  write_file(scenario_path(), steps);
  std::filesystem::remove(scenario_path().string() + ".record");
}

std::pair<std::string, std::string> TestSystemRoot::scenario_entry() const {
  return {std::string(scenario_variable), scenario_path().string()};
}

bool TestSystemRoot::dialog_ran() const {
  return std::filesystem::exists(scenario_path().string() + ".record");
}

DialogRecord TestSystemRoot::record() const {
  return read_dialog_record(scenario_path().string() + ".record");
}

DialogRecord read_dialog_record(const std::filesystem::path& path) {
  DialogRecord record;
  std::istringstream entries(read_file(path));
  for (std::string entry; std::getline(entries, entry);) {
    const auto space = entry.find(' ');
    const std::string kind = entry.substr(0, space);
    const std::string text = space == std::string::npos ? "" : unescape(entry.substr(space + 1));
    if (kind == "arg") {
      record.arguments.push_back(text);
    } else if (kind == "env") {
      const auto equals = text.find('=');
      record.environment.emplace_back(text.substr(0, equals),
                                      equals == std::string::npos ? "" : text.substr(equals + 1));
    } else if (kind == "fds") {
      std::istringstream fds(text);
      for (int fd; fds >> fd;) record.open_descriptors.push_back(fd);
    } else if (kind == "sigpipe") {
      record.sigpipe_ignored = text == "ignored";
    } else if (kind == "line") {
      record.lines.push_back(text);
    } else if (kind == "partial") {
      record.partial_line = text;
    } else if (kind == "eof") {
      record.end_of_input = true;
    } else if (kind == "handle") {
      record.handle_probes.push_back(text);
    } else if (kind == "lock") {
      record.lock_probes.push_back(text);
    } else if (kind == "exit") {
      record.exit_code = static_cast<int>(std::stoul(text));
    }
  }
  return record;
}

std::optional<std::string> decode_base64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;
      values[k] = value_of(c);
      if (values[k] < 0) return std::nullopt;
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                (static_cast<std::uint32_t>(values[1]) << 12) |
                                (static_cast<std::uint32_t>(values[2]) << 6) |
                                static_cast<std::uint32_t>(values[3]);
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  auto unit_at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t unit = unit_at(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > bytes.size()) return std::nullopt;
      const std::uint32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    platform::append_utf8(out, unit);
  }
  return out;
}

}  // namespace test_support
