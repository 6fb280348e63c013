#pragma once
// Errors of the HTTP client as links of a chain: each link has one display text and may name
// the link that caused it, so classification can walk from the outermost error to the root
// cause and test each link's concrete type.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http_client {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const { return display(); }
  // The error that caused this one, or nothing.
  virtual const ErrorObject* source() const { return nullptr; }
};

// Causes are shared and immutable, so that an error can be copied with its whole chain.
using ErrorPtr = std::shared_ptr<const ErrorObject>;

template <class E>
ErrorPtr share_error(E error) {
  return std::make_shared<const E>(std::move(error));
}

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkUnreachable,
  HostUnreachable,
  BrokenPipe,
  InvalidInput,
  InvalidData,
  TimedOut,
  UnexpectedEof,
  OutOfMemory,
  WouldBlock,
  WriteZero,
  Other,
};

std::string_view describe(IoErrorKind kind);
// The kind's own name ("TimedOut", "BrokenPipe", ...), as log fields show it.
std::string_view kind_name(IoErrorKind kind);

// An I/O failure: a system error number, or a kind with an inner error of its own (the inner
// error is the I/O error's payload, not a separate link: the I/O error shows its text and
// answers its source).
class IoError final : public ErrorObject {
 public:
  // From a system error number as the socket layer reports it.
  static IoError from_os(int code);
  static IoError with_inner(IoErrorKind kind, ErrorPtr inner);
  static IoError with_message(IoErrorKind kind, std::string message);
  static IoError of_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // The custom inner error, when the I/O error carries one.
  const ErrorObject* inner() const { return inner_.get(); }

  std::string display() const override;
  std::string debug() const override;
  const ErrorObject* source() const override;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> os_code_;
  ErrorPtr inner_;
  std::string message_;
};

// A plain message link, for causes that have nothing but a text of our own.
class MessageError final : public ErrorObject {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace http_client
