// Turns a text resource into a C++ source file that defines it as a std::string_view.
// The resource is one file (--input), or parts joined in their order (--part, --value): a
// text part is taken as it is; a value part becomes an assignment to a script variable, a C#
// file as a verbatim here-string and a JSON table as the same table in PowerShell literals.
// --joined also writes the joined text, before any other step, for the checks that read it.
// With --utf16le-base64 the UTF-8 input is re-encoded as UTF-16LE and then as one line of
// standard base64, the form in which the dialog script travels. With --dialog-config the
// dialog's display configuration is built from the product profile and the consent texts and
// written, as base64 of its UTF-8 JSON, in place of the script's one configuration marker, so
// the dialog and the program read the same profile.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::optional<std::string> utf8_to_utf16le(const std::string& in) {
  std::string out;
  out.reserve(in.size() * 2);
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return std::nullopt;
    }
    if (i + len > in.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

std::string base64(const std::string& in) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr std::string_view config_marker = "__KIV_DIALOG_CONFIG__";

// Each part must be whole lines of LF-ended text without a byte-order mark, so that the parts
// join into one script of that form.
std::optional<std::string> part_problem(const std::string& path, const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) return path + " starts with a byte-order mark";
  if (text.find('\r') != std::string::npos) return path + " holds a CR";
  if (text.empty() || text.back() != '\n') return path + " does not end with LF";
  return std::nullopt;
}

// A single-quoted PowerShell string. PowerShell also ends such a string at the typographic
// single quotes, which no text here needs.
std::optional<std::string> ps_verbatim(const std::string& text) {
  for (std::string_view quote : {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"}) {
    if (text.find(quote) != std::string::npos) return std::nullopt;
  }
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

bool plain_key(const std::string& key) {
  if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_'))
    return false;
  for (const char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// A JSON object of texts and objects as a PowerShell table: the outer one a hash table, the
// inner ones ordered, each entry on its own line.
std::optional<std::string> ps_table(const nlohmann::ordered_json& value, int depth) {
  if (!value.is_object()) return std::nullopt;
  const std::string indent(2 * static_cast<std::size_t>(depth) + 2, ' ');
  std::string out = depth == 0 ? "@{\n" : "[ordered]@{\n";
  for (const auto& [key, entry] : value.items()) {
    std::optional<std::string> text;
    if (entry.is_string()) {
      text = ps_verbatim(entry.get<std::string>());
    } else {
      text = ps_table(entry, depth + 1);
    }
    const auto name = plain_key(key) ? std::optional<std::string>(key) : ps_verbatim(key);
    if (!text || !name) return std::nullopt;
    out += indent + *name + " = " + *text + "\n";
  }
  return out + std::string(2 * static_cast<std::size_t>(depth), ' ') + "}";
}

// The assignment of a value part to the script variable `name`.
std::optional<std::string> value_part(const std::string& name, const std::string& path,
                                      const std::string& text, std::string& error) {
  if (path.ends_with(".cs")) {
    if (text.starts_with("'@") || text.find("\n'@") != std::string::npos) {
      error = path + " holds a line that starts with '@";
      return std::nullopt;
    }
    return "$" + name + " = @'\n" + text + "'@\n";
  }
  if (path.ends_with(".json")) {
    const auto table = nlohmann::ordered_json::parse(text, nullptr, false);
    auto literal = ps_table(table, 0);
    if (!literal) {
      error = path + " must hold an object of texts and objects, without typographic single quotes";
      return std::nullopt;
    }
    return "$" + name + " = " + *literal + "\n";
  }
  error = path + ": a value part is a .cs or a .json file";
  return std::nullopt;
}

// The profile's members in their order, then the version (empty until the offer) and the
// documents, which hold only the consent texts until the offer replaces them.
std::optional<std::string> dialog_config(const std::string& profile_text,
                                         const std::string& labels_text) {
  auto profile = nlohmann::ordered_json::parse(profile_text, nullptr, false);
  auto labels = nlohmann::ordered_json::parse(labels_text, nullptr, false);
  if (!profile.is_object() || !labels.is_object()) return std::nullopt;
  profile["version"] = "";
  profile["documents"] = nlohmann::ordered_json{{"labels", labels}};
  return profile.dump();
}

int usage() {
  std::cerr << "usage: kiv_embed (--input FILE | (--part FILE | --value VARIABLE FILE)...)"
               " --output FILE.cpp --namespace NS --name SYMBOL [--joined FILE]"
               " [--utf16le-base64] [--dialog-config PROFILE.json CONSENT_LABELS.json]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, ns, name, profile_path, labels_path, joined_path;
  // Each part: the variable it is assigned to (none for a text part) and its file.
  std::vector<std::pair<std::string, std::string>> parts;
  bool utf16_base64 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--input") {
      if (!value(input)) return usage();
    } else if (arg == "--output") {
      if (!value(output)) return usage();
    } else if (arg == "--namespace") {
      if (!value(ns)) return usage();
    } else if (arg == "--name") {
      if (!value(name)) return usage();
    } else if (arg == "--part") {
      std::string path;
      if (!value(path)) return usage();
      parts.emplace_back("", path);
    } else if (arg == "--value") {
      std::string variable, path;
      if (!value(variable) || !value(path)) return usage();
      parts.emplace_back(variable, path);
    } else if (arg == "--joined") {
      if (!value(joined_path)) return usage();
    } else if (arg == "--utf16le-base64") {
      utf16_base64 = true;
    } else if (arg == "--dialog-config") {
      if (!value(profile_path) || !value(labels_path)) return usage();
    } else {
      return usage();
    }
  }
  if (input.empty() == parts.empty() || output.empty() || name.empty()) return usage();

  std::string text;
  if (!input.empty()) {
    auto read = read_file(input);
    if (!read) {
      std::cerr << "kiv_embed: cannot read " << input << "\n";
      return 1;
    }
    text = std::move(*read);
  }
  for (const auto& [variable, path] : parts) {
    const auto read = read_file(path);
    if (!read) {
      std::cerr << "kiv_embed: cannot read " << path << "\n";
      return 1;
    }
    if (const auto problem = part_problem(path, *read)) {
      std::cerr << "kiv_embed: " << *problem << "\n";
      return 1;
    }
    if (variable.empty()) {
      text += *read;
      continue;
    }
    std::string error;
    const auto assignment = value_part(variable, path, *read, error);
    if (!assignment) {
      std::cerr << "kiv_embed: " << error << "\n";
      return 1;
    }
    text += *assignment;
  }
  if (input.empty()) input = parts.front().second;
  if (!joined_path.empty()) {
    std::ofstream joined(joined_path, std::ios::binary | std::ios::trunc);
    joined << text;
    if (!joined) {
      std::cerr << "kiv_embed: cannot write " << joined_path << "\n";
      return 1;
    }
  }
  if (!profile_path.empty()) {
    const auto profile = read_file(profile_path);
    const auto labels = read_file(labels_path);
    if (!profile || !labels) {
      std::cerr << "kiv_embed: cannot read " << profile_path << " or " << labels_path << "\n";
      return 1;
    }
    const auto config = dialog_config(*profile, *labels);
    if (!config) {
      std::cerr << "kiv_embed: " << profile_path << " and " << labels_path
                << " must each hold one JSON object\n";
      return 1;
    }
    const auto at = text.find(config_marker);
    if (at == std::string::npos || text.find(config_marker, at + 1) != std::string::npos) {
      std::cerr << "kiv_embed: " << input << " must hold " << config_marker << " exactly once\n";
      return 1;
    }
    text.replace(at, config_marker.size(), base64(*config));
  }
  if (utf16_base64) {
    auto wide = utf8_to_utf16le(text);
    if (!wide) {
      std::cerr << "kiv_embed: " << input << " is not valid UTF-8\n";
      return 1;
    }
    text = base64(*wide);
  }

  std::ostringstream src;
  src << "// Generated by kiv_embed from " << input << "; do not edit.\n";
  src << "#include <string_view>\n\n";
  if (!ns.empty()) src << "namespace " << ns << " {\n";
  src << "namespace {\nconstexpr char " << name << "_bytes[] = {";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 16 == 0) src << "\n ";
    src << ' ' << static_cast<int>(static_cast<signed char>(text[i])) << ',';
  }
  src << "\n 0};\n}  // namespace\n";
  src << "extern const std::string_view " << name << ";\n";
  src << "const std::string_view " << name << "{" << name << "_bytes, " << text.size() << "};\n";
  if (!ns.empty()) src << "}  // namespace " << ns << "\n";

  // Only touch the output when it changes, so dependants do not rebuild needlessly.
  const std::string generated = src.str();
  {
    std::ifstream old(output, std::ios::binary);
    std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old && current == generated) return 0;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << generated;
  if (!out) {
    std::cerr << "kiv_embed: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
