#include "utils/url/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "utils/ascii.hpp"
#include "utils/utf.hpp"

namespace utils::url {

namespace {

constexpr int kEof = -1;

// Every set holds the C0 controls and all non-ASCII bytes. The parser works on UTF-8 bytes:
// each byte of a non-ASCII code point is encoded, which is what encoding the code point gives.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '^' || b == '`' || b == '{' ||
             b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= ']') || b == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  } else {
    out += static_cast<char>(b);
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) append_encoded(out, static_cast<unsigned char>(ch), set);
}

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

bool is_forbidden_host_code_point(unsigned char b) {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char b) {
  return is_forbidden_host_code_point(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// --- IPv4 ---------------------------------------------------------------------------------

// Values saturate well above 2^32 so that the range checks stay exact without overflow.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_ascii_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    }
    if (digit < 0) return std::nullopt;
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     kIpv4Saturated);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// --- IPv6 ---------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto c = [&](std::size_t at) -> int {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : kEof;
  };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_ascii_digit(c(p))) return std::nullopt;
        while (is_ascii_digit(c(p))) {
          const auto digit = static_cast<unsigned>(c(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return std::nullopt;
    } else if (c(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i];; v >>= 4) {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      if (v < 16) break;
    }
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- domains ------------------------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One processor for the process: ICU's UTS #46 instance is immutable and safe to share.
const UIDNA* idna_processor() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> made(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return idna.get();
}

// Hyphen placement and DNS lengths (empty labels included) are not checked for URLs.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> idna_to_ascii(const std::string& domain) {
  const UIDNA* idna = idna_processor();
  if (idna == nullptr || domain.size() > (1u << 24)) return std::nullopt;
  std::string out(std::max<std::size_t>(domain.size() * 2, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // An ASCII name with no "xn--" label maps to its lower-case form; only the rest needs IDNA.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  bool ace = false;
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && utils::ascii_iequals(label.substr(0, 4), "xn--")) ace = true;
  }
  std::optional<std::string> result;
  if (ascii && !ace) {
    result = utils::ascii_lower(domain);
  } else {
    result = idna_to_ascii(domain);
  }
  if (!result || result->empty()) return std::nullopt;
  for (char ch : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return result;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::InvalidIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(ParseError::InvalidIpv6);
    return Host{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (opaque) {
    for (char ch : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) {
        return std::unexpected(ParseError::InvalidHost);
      }
    }
    std::string encoded;
    append_encoded(encoded, input, EncodeSet::C0Control);
    const HostKind kind = encoded.empty() ? HostKind::Empty : HostKind::Opaque;
    return Host{kind, std::move(encoded)};
  }
  const std::string domain = percent_decode(input);
  // Bytes that are not UTF-8 would decode to U+FFFD, which IDNA refuses.
  if (!utils::is_utf8(domain)) return std::unexpected(ParseError::InvalidHost);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ParseError::InvalidHost);
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(ParseError::InvalidIpv4);
    return Host{HostKind::Ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

// --- paths --------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
  return s == "." || utils::ascii_iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || utils::ascii_iequals(s, ".%2e") || utils::ascii_iequals(s, "%2e.") ||
         utils::ascii_iequals(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean_input(std::string_view input) {
  const auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char ch : input) {
    if (ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  }
  return out;
}

}  // namespace

// One run of the standard's basic URL parser (without a state override) over UTF-8 bytes.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, ParseError> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;; ++p_) {
      if (auto error = step()) return std::unexpected(*error);
      if (p_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  int c() const { return at(p_); }
  int next() const { return at(p_ + 1); }
  bool special() const { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  // The end of an authority or path component: "\" counts as "/" in special URLs.
  bool is_slash(int ch) const { return ch == '/' || (special() && ch == '\\'); }

  void shorten_path() {
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::optional<ParseError> step() {
    switch (state_) {
      case State::SchemeStart:
        return scheme_start();
      case State::Scheme:
        return scheme();
      case State::NoScheme:
        return no_scheme();
      case State::SpecialRelativeOrAuthority:
        if (c() == '/' && next() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return std::nullopt;
      case State::PathOrAuthority:
        if (c() == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;
      case State::Relative:
        relative();
        return std::nullopt;
      case State::RelativeSlash:
        if (special() && (c() == '/' || c() == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c() == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        return std::nullopt;
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c() == '/' && next() == '/') {
          ++p_;
        } else {
          --p_;
        }
        return std::nullopt;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c() != '/' && c() != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return std::nullopt;
      case State::Authority:
        return authority();
      case State::Host:
        return host();
      case State::Port:
        return port();
      case State::PathStart:
        path_start();
        return std::nullopt;
      case State::Path:
        path();
        return std::nullopt;
      case State::OpaquePath:
        opaque_path();
        return std::nullopt;
      case State::Query:
        query();
        return std::nullopt;
      case State::Fragment:
        if (c() != kEof) {
          append_encoded(*url_.fragment_, static_cast<unsigned char>(c()), EncodeSet::Fragment);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<ParseError> scheme_start() {
    if (is_ascii_alpha(c())) {
      buffer_ += utils::ascii_lower(static_cast<char>(c()));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      --p_;
    }
    return std::nullopt;
  }

  std::optional<ParseError> scheme() {
    const int ch = c();
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_ += utils::ascii_lower(static_cast<char>(ch));
      return std::nullopt;
    }
    if (ch != ':') {
      // Not a scheme after all: read the whole input again as a relative reference.
      buffer_.clear();
      state_ = State::NoScheme;
      p_ = -1;
      return std::nullopt;
    }
    set_scheme(std::move(buffer_));
    buffer_.clear();
    if (url_.scheme_ == "file") return ParseError::UnsupportedScheme;
    if (special()) {
      state_ = base_ != nullptr && base_->scheme_ == url_.scheme_
                   ? State::SpecialRelativeOrAuthority
                   : State::SpecialAuthoritySlashes;
    } else if (next() == '/') {
      state_ = State::PathOrAuthority;
      ++p_;
    } else {
      url_.opaque_path_ = true;
      url_.path_.assign(1, std::string());
      state_ = State::OpaquePath;
    }
    return std::nullopt;
  }

  std::optional<ParseError> no_scheme() {
    if (base_ == nullptr || (base_->opaque_path_ && c() != '#')) return ParseError::MissingScheme;
    if (base_->opaque_path_) {
      set_scheme(base_->scheme_);
      url_.opaque_path_ = true;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      url_.fragment_.emplace();
      state_ = State::Fragment;
      return std::nullopt;
    }
    if (base_->scheme_ == "file") return ParseError::UnsupportedScheme;
    state_ = State::Relative;
    --p_;
    return std::nullopt;
  }

  void relative() {
    set_scheme(base_->scheme_);
    if (is_slash(c())) {
      state_ = State::RelativeSlash;
      return;
    }
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c() == '?') {
      url_.query_.emplace();
      state_ = State::Query;
    } else if (c() == '#') {
      url_.fragment_.emplace();
      state_ = State::Fragment;
    } else if (c() != kEof) {
      url_.query_.reset();
      shorten_path();
      state_ = State::Path;
      --p_;
    }
  }

  std::optional<ParseError> authority() {
    const int ch = c();
    if (ch == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                       static_cast<unsigned char>(b), EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ch == kEof || is_slash(ch) || ch == '?' || ch == '#') {
      if (at_sign_seen_ && buffer_.empty()) return ParseError::MissingHost;
      // Read the host from where the user information ended.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_ += static_cast<char>(ch);
    }
    return std::nullopt;
  }

  std::optional<ParseError> host() {
    const int ch = c();
    if (ch == ':' && !inside_brackets_) {
      if (buffer_.empty()) return ParseError::MissingHost;
      if (auto error = take_host()) return error;
      state_ = State::Port;
    } else if (ch == kEof || is_slash(ch) || ch == '?' || ch == '#') {
      --p_;
      if (special() && buffer_.empty()) return ParseError::MissingHost;
      if (auto error = take_host()) return error;
      state_ = State::PathStart;
    } else {
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(ch);
    }
    return std::nullopt;
  }

  std::optional<ParseError> take_host() {
    auto parsed = parse_host(buffer_, !special());
    if (!parsed) return parsed.error();
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    return std::nullopt;
  }

  std::optional<ParseError> port() {
    const int ch = c();
    if (is_ascii_digit(ch)) {
      buffer_ += static_cast<char>(ch);
      return std::nullopt;
    }
    if (ch != kEof && !is_slash(ch) && ch != '?' && ch != '#') return ParseError::InvalidPort;
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char digit : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        if (value > 65535) return ParseError::InvalidPort;
      }
      const auto port = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme_) == port) {
        url_.port_.reset();
      } else {
        url_.port_ = port;
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return std::nullopt;
  }

  void path_start() {
    const int ch = c();
    if (special()) {
      state_ = State::Path;
      if (ch != '/' && ch != '\\') --p_;
    } else if (ch == '?') {
      url_.query_.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment_.emplace();
      state_ = State::Fragment;
    } else if (ch != kEof) {
      state_ = State::Path;
      if (ch != '/') --p_;
    }
  }

  void path() {
    const int ch = c();
    if (ch == kEof || is_slash(ch) || ch == '?' || ch == '#') {
      const bool slash = is_slash(ch);
      if (is_double_dot(buffer_)) {
        shorten_path();
        if (!slash) url_.path_.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!slash) url_.path_.emplace_back();
      } else {
        url_.path_.push_back(std::move(buffer_));
      }
      buffer_.clear();
      if (ch == '?') {
        url_.query_.emplace();
        state_ = State::Query;
      } else if (ch == '#') {
        url_.fragment_.emplace();
        state_ = State::Fragment;
      }
    } else {
      append_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::Path);
    }
  }

  void opaque_path() {
    const int ch = c();
    std::string& text = url_.path_.front();
    if (ch == '?') {
      url_.query_.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment_.emplace();
      state_ = State::Fragment;
    } else if (ch == ' ') {
      // A space just before the query or fragment is encoded, so that the path never ends in
      // a bare space once they are removed.
      text += next() == '?' || next() == '#' ? "%20" : " ";
    } else if (ch != kEof) {
      append_encoded(text, static_cast<unsigned char>(ch), EncodeSet::C0Control);
    }
  }

  void query() {
    const int ch = c();
    if (ch == '#' || ch == kEof) {
      append_encoded(*url_.query_, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      buffer_.clear();
      if (ch == '#') {
        url_.fragment_.emplace();
        state_ = State::Fragment;
      }
    } else {
      buffer_ += static_cast<char>(ch);
    }
  }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::InvalidUtf8:
      return "URL text is not UTF-8";
    case ParseError::MissingScheme:
      return "relative URL without a base";
    case ParseError::UnsupportedScheme:
      return "unsupported URL scheme";
    case ParseError::MissingHost:
      return "URL host is missing";
    case ParseError::InvalidHost:
      return "invalid URL host";
    case ParseError::InvalidIpv4:
      return "invalid IPv4 address in URL";
    case ParseError::InvalidIpv6:
      return "invalid IPv6 address in URL";
    case ParseError::InvalidPort:
      return "invalid URL port";
  }
  return "invalid URL";
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  if (!utils::is_utf8(input)) return std::unexpected(ParseError::InvalidUtf8);
  return UrlParser(clean_input(input), base).run();
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

bool Url::special() const {
  return is_special_scheme(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of the URL a blob: URL wraps, when that is http(s).
    auto inner = parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!default_port(scheme_) || !host_) return "null";
  std::string out = scheme_ + "://" + host_->serialized;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_->serialized;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

void Url::clear_credentials() {
  username_.clear();
  password_.clear();
}

void Url::set_root_path() {
  if (!opaque_path_) path_.assign(1, std::string());
}

}  // namespace utils::url
