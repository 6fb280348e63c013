#include "http-client/system_proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/winhttp.hpp"
#include "utils/ascii.hpp"
#include "utils/utf.hpp"

namespace http_client {

SystemProxyErrorKind system_proxy_error_kind(std::uint32_t code) {
  switch (code) {
    case 12166:  // ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT
    case 12167:  // ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
    case 12176:  // ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE
    case 12177:  // ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR
    case 12180:  // ERROR_WINHTTP_AUTODETECTION_FAILED
      return SystemProxyErrorKind::AutoProxyFailed;
    case 12002:  // ERROR_WINHTTP_TIMEOUT
      return SystemProxyErrorKind::Timeout;
    case 12015:  // ERROR_WINHTTP_LOGIN_FAILURE
      return SystemProxyErrorKind::LoginFailure;
    case 12037:  // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
    case 12038:  // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    case 12045:  // ERROR_WINHTTP_SECURE_INVALID_CA
    case 12057:  // ERROR_WINHTTP_SECURE_CERT_REV_FAILED
    case 12157:  // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
    case 12169:  // ERROR_WINHTTP_SECURE_INVALID_CERT
    case 12170:  // ERROR_WINHTTP_SECURE_CERT_REVOKED
    case 12175:  // ERROR_WINHTTP_SECURE_FAILURE
    case 12179:  // ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE
      return SystemProxyErrorKind::SecureFailure;
    case 12005:  // ERROR_WINHTTP_INVALID_URL
    case 12006:  // ERROR_WINHTTP_UNRECOGNIZED_SCHEME
      return SystemProxyErrorKind::InvalidUrl;
    default:
      return SystemProxyErrorKind::Other;
  }
}

namespace {

// The Unicode White_Space code point that starts at `at`, as its length in bytes; 0 when
// none does.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return 1;
  if (byte < 0x80) return 0;
  const std::size_t length = utils::utf8_sequence_length(text, at);
  if (length < 2) return 0;
  char32_t c = byte & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (text[at + k] & 0x3F);
  const bool space = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                     c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  return space ? length : 0;
}

// Lengths of the white space that ends `text` before `end`, 0 when none.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (white_space_at(text, end - length) == length) return length;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = white_space_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = white_space_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

// Splits at `is_separator` (given the text and a position, the separator's length or 0),
// with each piece trimmed and empty pieces skipped.
template <class Separator>
std::vector<std::string_view> split(std::string_view text, Separator is_separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = is_separator(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    if (const auto piece = trim(text.substr(start, at - start)); !piece.empty()) {
      pieces.push_back(piece);
    }
    at += length;
    start = at;
  }
  if (const auto piece = trim(text.substr(start)); !piece.empty()) pieces.push_back(piece);
  return pieces;
}

std::vector<std::string_view> split_char(std::string_view text, char separator) {
  return split(text, [separator](std::string_view t, std::size_t at) -> std::size_t {
    return t[at] == separator ? 1 : 0;
  });
}

std::vector<std::string_view> words(std::string_view text) {
  return split(text, white_space_at);
}

// Entry and word results of a proxy list.
struct EntryDirect {};
struct EntryProxy {
  std::string url;
};
struct EntryInvalid {};
struct EntryNotApplicable {};
using EntryResult = std::variant<EntryDirect, EntryProxy, EntryInvalid, EntryNotApplicable>;

EntryResult with_default_proxy_scheme(std::string_view scheme, std::string_view address) {
  if (address.empty()) return EntryNotApplicable{};
  if (address.find("://") != std::string_view::npos) return EntryProxy{std::string(address)};
  return EntryProxy{std::string(scheme) + "://" + std::string(address)};
}

// The scheme=host:port form of manual settings; nothing when the word holds no "=".
std::optional<EntryResult> parse_scheme_proxy_entry(std::string_view word,
                                                    std::string_view target_scheme) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  if (!utils::ascii_iequals(trim(word.substr(0, equals)), target_scheme)) {
    return EntryNotApplicable{};
  }
  return with_default_proxy_scheme("http", trim(word.substr(equals + 1)));
}

EntryResult parse_proxy_list_entry(std::string_view text, std::string_view target_scheme) {
  if (utils::ascii_iequals(text, "direct")) return EntryDirect{};
  if (auto scheme_entry = parse_scheme_proxy_entry(text, target_scheme)) return *scheme_entry;
  const auto parts = words(text);
  if (parts.size() == 2) {
    const std::string keyword = utils::ascii_lower(parts[0]);
    if (keyword == "proxy" || keyword == "http") return with_default_proxy_scheme("http", parts[1]);
    if (keyword == "https") return with_default_proxy_scheme("https", parts[1]);
    if (keyword == "socks" || keyword == "socks4" || keyword == "socks5") return EntryInvalid{};
    return EntryNotApplicable{};
  }
  return with_default_proxy_scheme("http", text);
}

bool is_keyword_entry(std::string_view entry) {
  const auto parts = words(entry);
  if (parts.size() != 2) return false;
  static constexpr std::array<std::string_view, 6> keywords = {"proxy", "http",   "https",
                                                               "socks", "socks4", "socks5"};
  return std::ranges::find(keywords, utils::ascii_lower(parts[0])) != keywords.end();
}

// Text of a string WinHTTP allocated, released whatever it holds.
std::optional<std::string> take_winhttp_string(char16_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (const char16_t* p = text; *p != u'\0'; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // an unpaired surrogate
    }
    utils::append_utf8(out, c);
  }
  platform::global_free(text);
  return out;
}

// UTF-16 with one terminating NUL. Our texts are UTF-8; a stray byte becomes U+FFFD.
std::u16string to_wide_nul(std::string_view text) {
  std::u16string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utils::utf8_sequence_length(text, at);
    if (length == 0) {
      out.push_back(u'\uFFFD');
      ++at;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (text[at + k] & 0x3F);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    at += length;
  }
  out.push_back(u'\0');
  return out;
}

ProxyDecision failed(SystemProxyErrorKind kind) {
  return proxy_decision::Failed{kind};
}

ProxyDecision decision_of(ProxyListResult list) {
  if (auto* proxy = std::get_if<proxy_list::Proxy>(&list)) {
    return proxy_decision::ViaProxy{std::move(proxy->url)};
  }
  if (std::holds_alternative<proxy_list::Direct>(list)) return proxy_decision::Direct{};
  if (std::holds_alternative<proxy_list::InvalidList>(list)) {
    return failed(SystemProxyErrorKind::InvalidProxyList);
  }
  return failed(SystemProxyErrorKind::AutoProxyFailed);
}

ProxyDecision winhttp_proxy_for_url(std::string_view url_text, std::string_view target_scheme,
                                    const platform::WinHttpAutoproxyOptions& options) {
  auto session = platform::winhttp_open(u"Ulvan", platform::winhttp_access_type::no_proxy, nullptr,
                                        nullptr, 0);
  if (!session) return failed(system_proxy_error_kind(session.error().code));
  struct Close {
    platform::WinHttpHandle handle;
    ~Close() { (void)platform::winhttp_close_handle(handle); }
  } close{*session};

  const std::u16string url = to_wide_nul(url_text);
  platform::WinHttpProxyInfo info;
  info.access_type = platform::winhttp_access_type::no_proxy;
  auto found = platform::winhttp_get_proxy_for_url(*session, url.c_str(), options, info);
  if (!found) return failed(system_proxy_error_kind(found.error().code));

  const auto proxy = take_winhttp_string(info.proxy);
  (void)take_winhttp_string(info.proxy_bypass);
  if (info.access_type == platform::winhttp_access_type::no_proxy) return proxy_decision::Direct{};
  if (info.access_type == platform::winhttp_access_type::named_proxy && proxy) {
    return decision_of(parse_proxy_list(*proxy, target_scheme));
  }
  return failed(SystemProxyErrorKind::AutoProxyFailed);
}

bool is_bypass_separator(char c) {
  return c == ';' || c == ',';
}

}  // namespace

ProxyListResult parse_proxy_list(std::string_view list, std::string_view target_scheme) {
  bool invalid = false;
  // The first entry or word that gives direct or a proxy ends the parse.
  auto decided = [&invalid](EntryResult result) -> std::optional<ProxyListResult> {
    if (std::holds_alternative<EntryDirect>(result)) return proxy_list::Direct{};
    if (auto* proxy = std::get_if<EntryProxy>(&result)) {
      return proxy_list::Proxy{std::move(proxy->url)};
    }
    if (std::holds_alternative<EntryInvalid>(result)) invalid = true;
    return std::nullopt;
  };
  for (std::string_view entry : split_char(list, ';')) {
    if (is_keyword_entry(entry)) {
      if (auto result = decided(parse_proxy_list_entry(entry, target_scheme))) return *result;
      continue;
    }
    for (std::string_view word : words(entry)) {
      if (auto result = decided(parse_proxy_list_entry(word, target_scheme))) return *result;
    }
  }
  if (invalid) return proxy_list::InvalidList{};
  return proxy_list::NothingUsable{};
}

namespace {

std::optional<std::uint16_t> parse_bypass_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Cut at every "*", empty segments ignored; segments found leftmost, without backtracking.
bool wildcard_matches(std::string_view pattern, std::string_view host) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; start <= pattern.size();) {
    std::size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) star = pattern.size();
    if (star > start) segments.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  std::string_view rest = host;
  std::size_t next = 0;
  if (!pattern.starts_with('*') && !segments.empty()) {
    if (!rest.starts_with(segments[0])) return false;
    rest.remove_prefix(segments[0].size());
    next = 1;
  }
  for (; next < segments.size(); ++next) {
    const std::size_t found = rest.find(segments[next]);
    if (found == std::string_view::npos) return false;
    rest.remove_prefix(found + segments[next].size());
  }
  return pattern.ends_with('*') || rest.empty();
}

bool bypass_entry_matches(std::string_view entry, const ProxyTarget& target) {
  if (entry == "*") return true;
  if (entry.starts_with("http://")) {
    entry.remove_prefix(7);
  } else if (entry.starts_with("https://")) {
    entry.remove_prefix(8);
  }
  while (!entry.empty() && (entry.front() == '[' || entry.front() == ']')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == '[' || entry.back() == ']')) entry.remove_suffix(1);
  const std::string pattern = utils::ascii_lower(entry);

  std::string_view host_pattern = pattern;
  if (std::ranges::count(pattern, ':') == 1) {
    const std::size_t colon = pattern.find(':');
    if (const auto port = parse_bypass_port(std::string_view(pattern).substr(colon + 1))) {
      if (*port != target.port) return false;
      host_pattern = std::string_view(pattern).substr(0, colon);
    }
  }
  if (host_pattern.empty()) return target.host.empty();
  if (host_pattern.starts_with('.')) {
    return target.host == host_pattern.substr(1) || target.host.ends_with(host_pattern);
  }
  if (host_pattern.find('*') != std::string_view::npos) {
    return wildcard_matches(host_pattern, target.host);
  }
  return host_pattern == target.host;
}

}  // namespace

bool no_proxy_matches(std::string_view list, const ProxyTarget& target) {
  return std::ranges::any_of(split_char(list, ','), [&target](std::string_view entry) {
    return bypass_entry_matches(entry, target);
  });
}

ProxyDecision system_proxy_for_url(std::string_view url_text, const ProxyTarget& target) {
  bool auto_detect = false;
  std::optional<std::string> pac, proxy, bypass;
  platform::WinHttpCurrentUserIeProxyConfig config;
  if (auto read = platform::winhttp_get_ie_proxy_config_for_current_user(config); read) {
    auto_detect = config.auto_detect != 0;
    pac = take_winhttp_string(config.auto_config_url);
    proxy = take_winhttp_string(config.proxy);
    bypass = take_winhttp_string(config.proxy_bypass);
  } else if (read.error().code == platform::win32_error::file_not_found) {
    auto_detect = true;  // nothing stored for this user yet
  } else {
    return failed(system_proxy_error_kind(read.error().code));
  }
  for (auto* text : {&pac, &proxy, &bypass}) {
    if (*text && (*text)->empty()) text->reset();
  }

  if (pac) {
    const std::u16string pac_url = to_wide_nul(*pac);
    platform::WinHttpAutoproxyOptions options;
    options.flags = platform::winhttp_autoproxy_flag::config_url;
    options.auto_config_url = pac_url.c_str();
    options.auto_logon_if_challenged = 1;
    auto answer = winhttp_proxy_for_url(url_text, target.scheme, options);
    if (!std::holds_alternative<proxy_decision::Failed>(answer)) return answer;
  }
  if (auto_detect) {
    platform::WinHttpAutoproxyOptions options;
    options.flags = platform::winhttp_autoproxy_flag::auto_detect;
    options.auto_detect_flags =
        platform::winhttp_auto_detect_type::dhcp | platform::winhttp_auto_detect_type::dns_a;
    auto answer = winhttp_proxy_for_url(url_text, target.scheme, options);
    if (!std::holds_alternative<proxy_decision::Failed>(answer)) return answer;
  }
  if (!proxy) {
    if (pac || auto_detect) return failed(SystemProxyErrorKind::AutoProxyFailed);
    return proxy_decision::Direct{};
  }
  if (bypass) {
    const auto separator = [](std::string_view text, std::size_t at) -> std::size_t {
      return is_bypass_separator(text[at]) ? 1 : white_space_at(text, at);
    };
    for (std::string_view piece : split(*bypass, separator)) {
      if (utils::ascii_iequals(piece, "<local>")) {
        if (target.host.find('.') == std::string::npos) return proxy_decision::Direct{};
        continue;
      }
      if (no_proxy_matches(piece, target)) return proxy_decision::Direct{};
    }
  }
  return decision_of(parse_proxy_list(*proxy, target.scheme));
}

}  // namespace http_client
