#include "http-client/transport_error.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace http_client {

std::string TlsError::display() const {
  switch (kind_) {
    case Kind::CertificateUntrusted:
      return std::string("invalid peer certificate: ") +
             X509_verify_cert_error_string(verify_code_);
    case Kind::CertificateName:
      return "invalid peer certificate: the certificate does not name the host";
    case Kind::Handshake:
      if (alert_ >= 0) {
        return std::string(alert_sent_ ? "handshake failed: sent alert " : "received alert ") +
               SSL_alert_desc_string_long(alert_);
      }
      return "TLS handshake failed";
    case Kind::Configuration:
      return "the TLS library refused the client configuration";
  }
  return "TLS failure";
}

std::string TlsError::debug() const {
  return "TlsError { " + display() + ", verify: " + std::to_string(verify_code_) +
         ", alert: " + std::to_string(alert_) + " }";
}

std::string TunnelError::display() const {
  return status_ == 407 ? "tunnel error: proxy authorization required"
                        : "tunnel error: unsuccessful";
}

std::string TunnelError::debug() const {
  return "TunnelError { status: " + std::to_string(status_) + " }";
}

std::string ResolveError::display() const {
  return std::string(proxy_ ? "failed to resolve proxy host " : "failed to resolve host ") + host_;
}

std::string ProtocolError::display() const {
  switch (kind_) {
    case Kind::MalformedHead:
      return "invalid HTTP response head";
    case Kind::HeadTooLarge:
      return "HTTP response head too large";
    case Kind::TrailersTooLarge:
      return "HTTP trailer section too large";
    case Kind::ConflictingLengths:
      return "conflicting HTTP body lengths";
    case Kind::MalformedBody:
      return "invalid HTTP body framing";
    case Kind::IncompleteBody:
      return "connection closed before the body was complete";
    case Kind::Http2:
      return "HTTP/2 protocol error";
    case Kind::Unsupported:
      return "unsupported HTTP feature";
    case Kind::BadContentCoding:
      return "HTTP body does not decode";
  }
  return "HTTP protocol error";
}

std::string ProtocolError::debug() const {
  return "ProtocolError(" + display() + ")";
}

TransportError TransportError::status_error(int status, std::string url) {
  TransportError error(Kind::Status, nullptr, std::move(url));
  error.status_ = status;
  return error;
}

bool TransportError::is_connect() const {
  for (const ErrorObject* link = this; link != nullptr; link = link->source()) {
    if (const auto* transport = dynamic_cast<const TransportError*>(link)) {
      if (transport->kind_ == Kind::Connect || transport->connecting_) return true;
    }
  }
  return false;
}

bool TransportError::is_timeout() const {
  for (const ErrorObject* link = this; link != nullptr; link = link->source()) {
    if (const auto* transport = dynamic_cast<const TransportError*>(link)) {
      if (transport->kind_ == Kind::Timeout) return true;
    }
    if (const auto* io = dynamic_cast<const IoError*>(link)) {
      if (io->kind() == IoErrorKind::TimedOut) return true;
    }
  }
  return false;
}

std::string TransportError::display() const {
  const std::string for_url = url_.empty() ? std::string() : " for url (" + url_ + ")";
  switch (kind_) {
    case Kind::Builder:
      return "builder error" + for_url;
    case Kind::Connect:
      return "error connecting" + for_url;
    case Kind::Request:
      return "error sending request" + for_url;
    case Kind::Timeout:
      return "operation timed out" + for_url;
    case Kind::Status:
      return "HTTP status " + std::to_string(status_.value_or(0)) + for_url;
    case Kind::Body:
      return "error reading a body from connection";
    case Kind::Decode:
      return "error decoding response body";
  }
  return "transport error";
}

std::string TransportError::debug() const {
  std::string text = "TransportError { " + display();
  if (source_) text += ", source: " + source_->debug();
  return text + " }";
}

}  // namespace http_client
