/*
 * Builds I/O errors and renders them, translating system error numbers into a portable kind. Each
 * factory sets the kind and at most one further field, and display() shows the first field
 * present: inner error, system number, message, then the kind's fixed phrase. source() treats an
 * inner error as part of the I/O error and answers with that inner error's cause.
 */
#include "http-client/error_chain.hpp"

#include <system_error>

namespace http_client {

// Gives the phrase used inside display and debug texts, where kind_name gives the enumerator's
// spelling. A new enumerator needs a case in both functions, or it reads as "other error" and
// "Other".
std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::ConnectionRefused:
      return "connection refused";
    case IoErrorKind::ConnectionReset:
      return "connection reset";
    case IoErrorKind::ConnectionAborted:
      return "connection aborted";
    case IoErrorKind::NotConnected:
      return "not connected";
    case IoErrorKind::AddrInUse:
      return "address in use";
    case IoErrorKind::AddrNotAvailable:
      return "address not available";
    case IoErrorKind::NetworkUnreachable:
      return "network unreachable";
    case IoErrorKind::HostUnreachable:
      return "host unreachable";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Other:
      return "other error";
  }
  return "other error";
}

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoErrorKind::HostUnreachable:
      return "HostUnreachable";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

namespace {

// The std::errc enumerators have the values of the errno macros, so a cast is enough to switch on
// a raw code. Codes without a case, 0 included, become Other. InvalidInput, InvalidData,
// UnexpectedEof and WriteZero are never produced here; they come only from callers that name a
// kind.
IoErrorKind kind_of(int code) {
  switch (static_cast<std::errc>(code)) {
    case std::errc::no_such_file_or_directory:
      return IoErrorKind::NotFound;
    case std::errc::permission_denied:
    // EACCES and EPERM share one kind; the stored system number still tells them apart.
    case std::errc::operation_not_permitted:
      return IoErrorKind::PermissionDenied;
    case std::errc::connection_refused:
      return IoErrorKind::ConnectionRefused;
    case std::errc::connection_reset:
      return IoErrorKind::ConnectionReset;
    case std::errc::connection_aborted:
      return IoErrorKind::ConnectionAborted;
    case std::errc::not_connected:
      return IoErrorKind::NotConnected;
    case std::errc::address_in_use:
      return IoErrorKind::AddrInUse;
    case std::errc::address_not_available:
      return IoErrorKind::AddrNotAvailable;
    case std::errc::network_unreachable:
      return IoErrorKind::NetworkUnreachable;
    case std::errc::host_unreachable:
      return IoErrorKind::HostUnreachable;
    case std::errc::broken_pipe:
      return IoErrorKind::BrokenPipe;
    case std::errc::timed_out:
      return IoErrorKind::TimedOut;
    case std::errc::not_enough_memory:
      return IoErrorKind::OutOfMemory;
    // Where EAGAIN and EWOULDBLOCK are the same number, as on Linux, this case covers both, and a
    // separate case for EAGAIN would be a duplicate label.
    case std::errc::operation_would_block:
      return IoErrorKind::WouldBlock;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

// Keeps the number beside the kind, because the mapping loses it: two codes that both become Other
// still show different texts.
IoError IoError::from_os(int code) {
  IoError error;
  error.kind_ = kind_of(code);
  error.os_code_ = code;
  return error;
}

// A null inner error is accepted and leaves an error that reads the same as of_kind(kind). An
// empty text has the same effect in with_message.
IoError IoError::with_inner(IoErrorKind kind, ErrorPtr inner) {
  IoError error;
  error.kind_ = kind;
  error.inner_ = std::move(inner);
  return error;
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError error;
  error.kind_ = kind;
  error.message_ = std::move(message);
  return error;
}

IoError IoError::of_kind(IoErrorKind kind) {
  IoError error;
  error.kind_ = kind;
  return error;
}

std::string IoError::display() const {
  if (inner_) return inner_->display();
  if (os_code_) {
    // On Linux, from_os(2) reads "No such file or directory (os error 2)".
    return std::system_category().message(*os_code_) + " (os error " + std::to_string(*os_code_) +
           ")";
  }
  if (!message_.empty()) return message_;
  return std::string(describe(kind_));
}

// Lists each field that is set, where display() picks one. The kind appears as its phrase:
// from_os(2) on Linux gives "IoError { kind: entity not found, code: 2 }".
std::string IoError::debug() const {
  std::string text = "IoError { kind: ";
  text += describe(kind_);
  if (os_code_) text += ", code: " + std::to_string(*os_code_);
  if (inner_) text += ", error: " + inner_->debug();
  if (!message_.empty()) text += ", message: " + message_;
  return text + " }";
}

const ErrorObject* IoError::source() const {
  // The payload is not returned, since display() has already shown its text. Code that must test
  // the payload's type has to ask inner(), as classify_http_failure does.
  return inner_ ? inner_->source() : nullptr;
}

}  // namespace http_client
