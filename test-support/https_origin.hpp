#pragma once
// A local HTTPS origin on 127.0.0.1, port chosen by the system, on a thread of its own. Each
// request goes to the handler, whose reply says what to send and how: any status and
// headers, a body given or generated, chunked with trailers, compressed, stalled, cut short
// or reset, or raw bytes in place of a well-formed answer. It stops when it is destroyed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test-support/test_pki.hpp"

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OriginRequest {
  std::string method;
  std::string target;          // path and query as sent
  HeaderList headers;          // names in lower case, in the order received
  std::size_t connection = 0;  // which connection of the origin it came on (from 1)
  std::string body;            // a body sent with "content-length"

  // The first value of `name`, or nothing.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> header_values(const std::string& name) const;
};

struct OriginReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A body of this many bytes of a fixed pattern (see `pattern_byte`) instead of `body`.
  std::optional<std::uint64_t> generated_size;
  bool chunked = false;
  HeaderList trailers;  // sent after a chunked body
  // After a chunked body: this many bytes of further trailer fields, a line of about 1 KiB at
  // a time, for as long as the client takes them.
  std::optional<std::uint64_t> trailer_flood;
  // Sends the first `drip_bytes` of the body one byte at a time, each with this pause
  // before it.
  std::optional<std::chrono::microseconds> drip;
  std::uint64_t drip_bytes = UINT64_MAX;
  // Adds "content-length" unless the reply is chunked or names one itself.
  bool add_content_length = true;
  // Waits before the head; before the rest of the body once `stall_after` bytes are out.
  std::optional<std::chrono::milliseconds> stall_head;
  std::optional<std::uint64_t> stall_after;
  std::chrono::milliseconds stall_for = std::chrono::hours(1);
  // Closes the connection once this many body bytes are out (with a reset when `reset`).
  std::optional<std::uint64_t> close_after;
  bool reset = false;
  // When set, sent as the whole answer in place of a formatted one.
  std::optional<std::string> raw;

  static OriginReply text(int status, std::string body);
  // A file with its ranges: 200 without "range", 206 for "bytes=N-" or "bytes=N-M" inside
  // the file, 416 otherwise.
  static OriginReply file(const OriginRequest& request, const std::string& content);
};

// The byte at `offset` of a generated body.
char pattern_byte(std::uint64_t offset);

// Compressed forms of `data`, for replies with "content-encoding".
std::string gzip_compress(const std::string& data);
std::string zstd_compress(const std::string& data);
// Small bodies that decode to `size` zero bytes: a zstd frame of run-length blocks whose
// window is 2^`window_log` bytes (32 KiB for 1 GiB), and a gzip member (about 1 MiB for 1 GiB).
std::string zstd_zeros(std::uint64_t size, int window_log);
std::string gzip_zeros(std::uint64_t size);

class HttpsOrigin {
 public:
  using Handler = std::function<OriginReply(const OriginRequest&)>;

  // Serves with a certificate for `origin_names()` issued by `ca`.
  HttpsOrigin(const TestCa& ca, Handler handler);
  HttpsOrigin(const IssuedCertificate& certificate, Handler handler);
  ~HttpsOrigin();
  HttpsOrigin(const HttpsOrigin&) = delete;
  HttpsOrigin& operator=(const HttpsOrigin&) = delete;

  std::uint16_t port() const;
  void set_handler(Handler handler);
  // Refuses handshakes below TLS 1.3 from now on. Call before the first connection.
  void require_tls13();
  // Answers every connection with these bytes instead of a TLS handshake.
  void send_garbage(std::string bytes);

  std::vector<OriginRequest> requests() const;
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
