#pragma once
// The transport: HTTP/1.1 and HTTP/2 over TLS through libcurl's multi interface, driven by
// the Asio loop of the task that first sends on it. One client is one connection pool; its
// requests, responses and bodies are awaited on that loop, and bodies come as frames with
// back-pressure: the transfer pauses while the last frame has not been taken.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http-client/cookie_store.hpp"
#include "http-client/header_map.hpp"
#include "http-client/transport_error.hpp"
#include "utils/url/url.hpp"

struct x509_st;  // the TLS library's certificate

namespace http_client {

enum class HttpVersion { Http10, Http11, Http2, Http3 };
std::string_view describe(HttpVersion version);  // "HTTP/1.1", ...

// A certificate in the transport's form, parsed from DER or PEM.
class TransportCertificate {
 public:
  static std::expected<TransportCertificate, TransportError> from_der(std::string_view der);
  // The first certificate of the PEM text.
  static std::expected<TransportCertificate, TransportError> from_pem(std::string_view pem);

  const std::string& der() const { return der_; }
  // The TLS library's parse of der(), kept so that a build need not parse it again.
  const std::shared_ptr<x509_st>& parsed() const { return parsed_; }

 private:
  std::string der_;
  std::shared_ptr<x509_st> parsed_;
};

// A client certificate chain with its private key, all DER.
struct TransportIdentity {
  std::vector<std::string> certificate_chain;
  std::string private_key;
};

// One proxy for all schemes, with an optional bypass list (comma-separated hosts, domains
// and addresses).
class TransportProxy {
 public:
  // Accepts an absolute URL whose scheme the transport speaks to proxies (http, https, socks4,
  // socks4a, socks5, socks5h) and that names a host; anything else is refused.
  static std::expected<TransportProxy, TransportError> parse(std::string_view url_text);
  // Whether `scheme` (lower case) is one that parse accepts.
  static bool accepts_scheme(std::string_view scheme);

  const std::string& url() const { return url_; }
  const std::optional<std::string>& no_proxy() const { return no_proxy_; }
  TransportProxy&& with_no_proxy(std::string list) && {
    no_proxy_ = std::move(list);
    return std::move(*this);
  }

 private:
  std::string url_;
  std::optional<std::string> no_proxy_;
};

enum class TlsBackend {
  System,      // the operating system's TLS (stood in for by the TLS library) and its roots
  TlsLibrary,  // the TLS library with the process-wide crypto provider
};

// Tests only: caps the operating system's TLS at TLS 1.2 for every handshake that starts while
// set, so that a TLS 1.3-only server refuses it. The TLS library is never capped.
void cap_system_tls_for_tests(bool capped);

// The local work of a first client and its first TLS connection, done ahead: the process-wide
// crypto provider, libcurl's global state, the system roots as builds take them, and a first
// TLS context (the TLS library fetches its algorithms once). Blocks; safe beside client
// builds, which wait for a read of the roots in progress instead of starting their own.
void prepare_transport();

struct TransportConfig {
  std::optional<std::string> named_pipe;
  // Idle pooled connections are closed after this; nothing keeps them without a limit.
  std::optional<std::chrono::milliseconds> pool_idle_timeout = std::chrono::seconds(90);
  bool http2_only = false;
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> http2_keep_alive;
  TlsBackend tls_backend = TlsBackend::System;
  bool builtin_roots = true;
  std::vector<TransportCertificate> roots;
  std::optional<TransportIdentity> identity;
  bool https_only = false;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::shared_ptr<CookieStore> cookie_store;
  // Nothing: the transport's own proxy handling (the proxy variables of the environment).
  // A proxy: that one. `no_proxy`: none at all.
  std::optional<TransportProxy> proxy;
  bool no_proxy = false;
};

class TransportClient;

class TransportBuilder {
 public:
  TransportBuilder& named_pipe(std::string path);
  TransportBuilder& pool_idle_timeout(std::optional<std::chrono::milliseconds> limit);
  TransportBuilder& http2_prior_knowledge();
  TransportBuilder& http2_keep_alive(std::chrono::milliseconds interval,
                                     std::chrono::milliseconds timeout);
  TransportBuilder& tls_backend(TlsBackend backend);
  TransportBuilder& builtin_roots(bool enabled);
  TransportBuilder& add_root_certificate(TransportCertificate certificate);
  TransportBuilder& identity(TransportIdentity identity);
  TransportBuilder& https_only(bool enabled);
  // The transport never follows redirects; kept as a call so the choice is visible.
  TransportBuilder& never_follow_redirects() { return *this; }
  TransportBuilder& connect_timeout(std::chrono::milliseconds limit);
  TransportBuilder& cookie_store(std::shared_ptr<CookieStore> store);
  // Adds the proxy; the environment's proxy variables are then not consulted.
  TransportBuilder& proxy(TransportProxy proxy);
  // No proxy at all, neither configured nor from the environment.
  TransportBuilder& no_proxy();

  const TransportConfig& config() const { return config_; }

  // Loads the roots and checks the identity: the blocking part of construction.
  std::expected<std::shared_ptr<TransportClient>, TransportError> build() &&;

 private:
  TransportConfig config_;
};

struct TransportRequest {
  std::string method;
  utils::url::Url url;
  HeaderMap headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> timeout;  // the request's own time limit

  // A request with a valid method and a URL with a host, or a builder error.
  static std::expected<TransportRequest, TransportError> make(std::string method,
                                                              utils::url::Url url);
};

struct BodyFrame {
  std::variant<std::string, HeaderMap> content;  // data, or the trailers
};

class Transfer;

// The body of a response. Dropping it before its end abandons the transfer and its
// connection.
class TransportBody {
 public:
  TransportBody() = default;
  explicit TransportBody(std::shared_ptr<Transfer> transfer);
  TransportBody(TransportBody&&) noexcept = default;
  TransportBody& operator=(TransportBody&&) noexcept;
  ~TransportBody();

  // The next frame, nothing at the end, or the error that ended the body. Cancellable.
  boost::asio::awaitable<std::expected<std::optional<BodyFrame>, TransportError>> next_frame();

 private:
  void abandon();
  std::shared_ptr<Transfer> transfer_;
};

struct TransportResponse {
  int status = 0;
  HttpVersion version = HttpVersion::Http11;
  HeaderMap headers;
  utils::url::Url url;
  // The exact body length when the transport knows it (never for a decoded body).
  std::optional<std::uint64_t> content_length;
  TransportBody body;
};

class TransportClient : public std::enable_shared_from_this<TransportClient> {
 public:
  ~TransportClient();

  // Sends the request and completes with the response head; the body follows through the
  // response. Runs on the caller's loop; cancellation abandons the transfer.
  boost::asio::awaitable<std::expected<TransportResponse, TransportError>> execute(
      TransportRequest request);

  const TransportConfig& config() const;

  struct State;

 private:
  friend class TransportBuilder;
  explicit TransportClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace http_client
