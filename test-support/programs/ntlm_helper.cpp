// An NTLM helper for squid that accepts everybody: a fixed challenge for every negotiate
// message ("YR"), and the user name of every authenticate message ("KK"), an empty one
// included. Squid's own fake helper refuses the empty user that integrated Windows logons
// without explicit credentials send, and squid itself wants a name back, so the empty user
// is reported under a stand-in name.

#include <cstdint>
#include <iostream>
#include <string>

namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                            std::uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= std::uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string decode(const std::string& text) {
  std::string out;
  std::uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    v = (v << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

std::uint32_t little(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[at + i]);
  return v;
}

// A type-2 message: no target name, no target information, unicode and NTLM flags.
std::string challenge() {
  std::string m("NTLMSSP\0", 8);
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(2);
  put32(0);   // target name: length and maximum length 0
  put32(48);  // ... at the end
  put32(0x00008201);
  m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  m += std::string(8, '\0');
  put32(0);  // target information: none
  put32(48);
  return m;
}

// The user of a type-3 message, as ASCII; empty when it carries none.
std::string user_of(const std::string& message) {
  if (message.size() < 64 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) return "";
  const std::uint32_t length = little(message, 36, 2);
  const std::uint32_t offset = little(message, 40, 4);
  const bool unicode = (little(message, 60, 4) & 1) != 0;
  if (offset + length > message.size()) return "";
  std::string user;
  for (std::uint32_t i = 0; i < length; i += unicode ? 2 : 1) user += message[offset + i];
  return user;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string command = line.substr(0, 2);
    const std::string blob = line.size() > 3 ? line.substr(3) : "";
    if (command == "YR") {
      std::cout << "TT " << encode(challenge()) << std::endl;
    } else if (command == "KK") {
      const std::string user = user_of(decode(blob));
      std::cout << "AF " << (user.empty() ? "empty-user" : user) << std::endl;
    } else {
      std::cout << "BH unknown request" << std::endl;
    }
  }
  return 0;
}
