#pragma once
// The system's URL parser, after the WHATWG URL Standard: the special schemes http, https,
// ws, wss and ftp, and non-special URLs such as data: (opaque paths) or sc://host/path
// (opaque hosts). file: URLs are refused. An absent query or fragment is kept apart from an
// empty one. Hosts come out in ASCII (IDNA through UTS #46).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Domain;
  // Serialised form: a lower-case ASCII domain, dotted IPv4, IPv6 in brackets, an opaque host
  // (percent-encoded), or "" for the empty host of a non-special URL.
  std::string serialized;
  friend bool operator==(const Host&, const Host&) = default;
};

enum class ParseError {
  InvalidUtf8,        // the input text is not UTF-8
  MissingScheme,      // a relative reference without a base it can be resolved against
  UnsupportedScheme,  // file: URLs are not handled by this system
  MissingHost,        // a special URL with an empty host, or user information without a host
  InvalidHost,        // forbidden code points, or a domain that IDNA refuses
  InvalidIpv4,        // a host that ends in a number but is no IPv4 address
  InvalidIpv6,        // a bracketed host that is no IPv6 address
  InvalidPort,        // a port with a non-digit, or above 65535
};

// A fixed display text for each error.
std::string_view describe(ParseError error);

class Url {
 public:
  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The port as given; nothing when absent or when it equals the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port given, else the scheme's default port, else nothing.
  std::optional<std::uint16_t> port_or_default() const;
  bool special() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Serialised path: "/a/b" for a list path, the text itself for an opaque path.
  std::string path() const;
  // The segments of a list path ("/a/b/" gives "a", "b", ""); an opaque path is one element.
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // "https://host" with a non-default port appended for the special schemes; for blob: the
  // origin of the http(s) URL it wraps; "null" (an opaque origin) for everything else.
  std::string origin() const;
  std::string href() const;  // the full serialisation

  // Edits for deriving one URL from another (a Referer from a redirecting URL).
  void clear_credentials();  // empty user name, no password
  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }
  void set_root_path();  // a list path becomes "/"; an opaque path stays as it is

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input`, resolved against `base` when given (relative references need one).
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace utils::url
