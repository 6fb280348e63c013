#pragma once
// Errors of the transport: what failed (kind and stage) with the cause it met, a TLS failure,
// a refused proxy tunnel, a system error, kept as links of a chain, never as a libcurl text.

#include <cstdint>
#include <optional>
#include <string>

#include "http-client/error_chain.hpp"

namespace http_client {

// A failure of the TLS library during a handshake or while reading records.
class TlsError final : public ErrorObject {
 public:
  enum class Kind {
    CertificateUntrusted,  // the chain failed verification; `verify_code` says why
    CertificateName,       // the certificate does not name the host
    Handshake,             // the handshake failed otherwise (alerts, garbage, no common suite)
    Configuration,         // the TLS library refused the client's own configuration
  };

  TlsError(Kind kind, long verify_code = 0, int alert = -1, bool alert_sent = false)
      : kind_(kind), verify_code_(verify_code), alert_(alert), alert_sent_(alert_sent) {}

  Kind kind() const { return kind_; }
  // The TLS library's certificate verification code (0 when verification passed).
  long verify_code() const { return verify_code_; }
  // The TLS alert description sent or received during the handshake, -1 without one.
  int alert() const { return alert_; }
  bool alert_sent() const { return alert_sent_; }

  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
  long verify_code_;
  int alert_;
  bool alert_sent_;
};

// A proxy that answered the tunnel request with something other than success.
class TunnelError final : public ErrorObject {
 public:
  explicit TunnelError(int status) : status_(status) {}
  int status() const { return status_; }
  // "tunnel error: proxy authorization required" for 407, else "tunnel error: unsuccessful".
  std::string display() const override;
  std::string debug() const override;

 private:
  int status_;
};

// A host name that did not resolve: the proxy's or the destination's.
class ResolveError final : public ErrorObject {
 public:
  ResolveError(bool proxy, std::string host) : proxy_(proxy), host_(std::move(host)) {}
  bool proxy() const { return proxy_; }
  const std::string& host() const { return host_; }
  std::string display() const override;

 private:
  bool proxy_;
  std::string host_;
};

// An HTTP message the peer sent that this client does not accept.
class ProtocolError final : public ErrorObject {
 public:
  enum class Kind {
    MalformedHead,       // a status or header line that does not parse
    HeadTooLarge,        // the response head is larger than the client takes
    TrailersTooLarge,    // the trailer section is larger than a head may be
    ConflictingLengths,  // the head states more than one body length
    MalformedBody,       // chunked framing or a body length that does not hold
    IncompleteBody,      // the body ended before its stated length
    Http2,               // the HTTP/2 layer failed
    Unsupported,         // something the client does not speak
    BadContentCoding,    // a compressed body that does not decode
  };
  explicit ProtocolError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
};

class TransportError final : public ErrorObject {
 public:
  enum class Kind {
    Builder,  // the request or the client could not be built
    Connect,  // while the connection (TCP, proxy tunnel, TLS) was being established
    Request,  // while the request was sent or its head awaited
    Timeout,  // the request's own time limit ran out
    Status,   // an HTTP status the caller asked to treat as an error
    Body,     // while the body was being read
    Decode,   // the body could not be decoded
  };

  TransportError(Kind kind, ErrorPtr source, std::string url = {})
      : kind_(kind), source_(std::move(source)), url_(std::move(url)) {}
  static TransportError status_error(int status, std::string url);

  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  // The HTTP status of a status error.
  std::optional<int> status() const { return status_; }
  // Whether the connection was being established when the error happened (this link or a
  // transport error among its causes).
  bool is_connect() const;
  // The transport's own timeout test: its own timeouts and I/O time-outs along the causes.
  bool is_timeout() const;
  // Set when the time limit ran out while connecting, so both tests hold.
  void set_connect_stage(bool connecting) { connecting_ = connecting; }

  std::string display() const override;
  std::string debug() const override;
  const ErrorObject* source() const override { return source_.get(); }

 private:
  Kind kind_;
  ErrorPtr source_;
  std::string url_;
  std::optional<int> status_;
  bool connecting_ = false;
};

}  // namespace http_client
