/*
 * Runs an HTTP/1.1 server over TLS on a loopback port: one thread drives an io_context, on which
 * an accept loop spawns a coroutine per connection. A session reads a request and its body of
 * stated length, records it, runs the handler on that same thread and passes the reply to
 * answer(), whose result says whether the connection may go on. The mutex guards the handler, the
 * garbage, the request list and the connection count, which callers reach from their own threads.
 * The free functions build bodies: a repeating byte pattern, and compressed data, including short
 * streams that decode to long runs of zeros.
 */
#include "test-support/https_origin.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "utils/ascii.hpp"

namespace test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Largest body piece written at once, and so the largest chunk of a chunked reply.
constexpr std::size_t piece_size = 256 * 1024;
// 251 is prime and does not divide piece_size, so pieces start at different points of the pattern:
// the second full piece, at offset 262144, starts at byte 100. A repeated or swapped piece
// therefore shows in the data.
constexpr std::uint64_t pattern_period = 251;

// Only the header's side is folded; `name` must already be in lower case.
bool has_header(const HeaderList& headers, const std::string& name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return utils::ascii_lower(header.first) == name; });
}

std::string reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

// One period longer than a piece, so a piece of up to piece_size bytes can start at any point of
// the pattern, 0 to 250, without running off the end. Built once, on first use.
const std::string& pattern_buffer() {
  static const std::string buffer = [] {
    std::string bytes(piece_size + pattern_period, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern_byte(i);
    return bytes;
  }();
  return buffer;
}

}  // namespace

// Offsets 0 to 250 give the bytes 0 to 250, and 251 starts again at 0. Where char is signed,
// values from 128 up come out negative, so compare the result with a char.
char pattern_byte(std::uint64_t offset) {
  return static_cast<char>(offset % pattern_period);
}

// parse() has put the keys in lower case, so only `name` is folded; a request built by hand needs
// lower-case keys too.
std::optional<std::string> OriginRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == utils::ascii_lower(name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> OriginRequest::header_values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == utils::ascii_lower(name)) values.push_back(value);
  }
  return values;
}

OriginReply OriginReply::text(int status, std::string body) {
  OriginReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// For content of 10 bytes, "bytes=2-5" gives four bytes and "bytes 2-5/10", "bytes=2-99" is cut to
// 2-9, and "bytes=10-" gets 416. With empty content every range gets 416, since no first position
// is below size 0. The suffix form "bytes=-5" has its dash at position 0 and gets 416 as well.
OriginReply OriginReply::file(const OriginRequest& request, const std::string& content) {
  const auto range = request.header("range");
  if (!range) return text(200, content);
  OriginReply reply;
  const std::string prefix = "bytes=";
  std::uint64_t first = 0;
  std::uint64_t last = content.empty() ? 0 : content.size() - 1;
  bool valid = range->rfind(prefix, 0) == 0;
  if (valid) {
    const std::string spec = range->substr(prefix.size());
    const auto dash = spec.find('-');
    valid = dash != std::string::npos && dash > 0;
    if (valid) {
      // std::stoull throws when it finds no number; from a handler that exception reaches
      // session(), which ends the connection without a reply.
      first = std::stoull(spec.substr(0, dash));
      if (dash + 1 < spec.size())
        last = std::min<std::uint64_t>(last, std::stoull(spec.substr(dash + 1)));
      valid = first < content.size() && first <= last;
    }
  }
  if (!valid) {
    reply.status = 416;
    reply.headers.emplace_back("content-range", "bytes */" + std::to_string(content.size()));
    return reply;
  }
  reply.status = 206;
  reply.body = content.substr(first, last - first + 1);
  reply.headers.emplace_back("content-range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(content.size()));
  return reply;
}

std::string gzip_compress(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // The output has at least deflateBound bytes, so one Z_FINISH call completes the stream, and
  // total_out is its real length.
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The window descriptor holds the exponent less 10 in its upper five bits, so `window_log` must be
// at least 10: 20 gives 10 << 3 = 80, a window of 1 MiB.
std::string zstd_zeros(std::uint64_t size, int window_log) {
  // Magic number, a frame header with only a window descriptor, then RLE blocks.
  std::string frame = {'\x28', '\xB5', '\x2F',
                       '\xFD', '\x00', static_cast<char>((window_log - 10) << 3)};
  // The format limits a block to the smaller of the window and 128 KiB, so the full 128 KiB is
  // used from a `window_log` of 17.
  const std::uint64_t block = std::min<std::uint64_t>(128 * 1024, std::uint64_t{1} << window_log);
  std::uint64_t left = size;
  // The body runs at least once, so a size of 0 still yields the last block that a frame must end
  // with.
  do {
    const std::uint64_t length = std::min(block, left);
    left -= length;
    // Bit 0 marks the last block, bits 1 and 2 hold the type (1 is RLE), and the length starts at
    // bit 3. A full block that is not the last gives 131072 << 3 | 2 = 0x100002, written low byte
    // first as 02 00 10, then the one byte to repeat. Each block thus costs four bytes.
    const std::uint32_t header =
        static_cast<std::uint32_t>(length << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
    frame += static_cast<char>(header & 0xFF);
    frame += static_cast<char>((header >> 8) & 0xFF);
    frame += static_cast<char>((header >> 16) & 0xFF);
    frame += '\0';
  } while (left > 0);
  return frame;
}

std::string gzip_zeros(std::uint64_t size) {
  // One flushed raw deflate segment of 1 MiB of zeros, repeated: a full flush leaves each
  // segment byte-aligned and independent of the ones before it.
  constexpr std::uint64_t segment_size = 1 << 20;
  const std::string zeros(segment_size, '\0');
  z_stream stream{};
  // Negative window bits give raw deflate with no header or trailer, so the segment can be
  // repeated between a gzip header and trailer written by hand.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string segment(deflateBound(&stream, segment_size) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(segment.data());
  stream.avail_out = static_cast<uInt>(segment.size());
  deflate(&stream, Z_FULL_FLUSH);
  // The flush leaves no final-block mark in the segment, which is why copies can follow one
  // another and a separate last block must close the stream.
  segment.resize(segment.size() - stream.avail_out);
  deflateEnd(&stream);
  const uLong segment_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());

  std::string body = {'\x1F', '\x8B', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xFF'};
  uLong crc = 0;
  for (std::uint64_t done = 0; done < size; done += segment_size) {
    // A size of 1.5 MiB passes the first round and throws in the second, where only half a segment
    // is left. A size of 0 skips the loop and gives a valid empty member.
    if (size - done < segment_size) throw std::runtime_error("size must be whole MiB");
    body += segment;
    // Derives the checksum of the joined data from those of its two parts and the length of the
    // second, so the zeros need not be run through crc32 again for each segment.
    crc = crc32_combine(crc, segment_crc, segment_size);
  }
  body += std::string{'\x03', '\x00'};  // an empty last block
  for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((crc >> shift) & 0xFF);
  // Gzip stores the length modulo 2^32, low byte first: 5 GiB is written as 1 GiB.
  for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((size >> shift) & 0xFF);
  return body;
}

std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress");
  out.resize(size);
  return out;
}

// Members in this order: the loop goes before the TLS context its streams use, and after the
// acceptor it serves.
struct HttpsOrigin::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Only one thread runs this loop, so sessions and handlers never run at the same time, and a
  // handler that blocks holds up every connection.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;

  mutable std::mutex mutex;
  Handler handler;
  // Read once as a session starts, so a change reaches later connections and not those already in
  // TLS.
  std::optional<std::string> garbage;
  std::vector<OriginRequest> requests;
  std::size_t connections = 0;

  // The constructor stores the handler before calling this, so the first session finds one. Once
  // the thread starts, the members below the mutex need the lock.
  void start(const IssuedCertificate& certificate) {
    tls.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        tls.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
           unsigned int in_length, void*) {
          // ALPN's wire form: a length byte, then that many characters.
          static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* selected = nullptr;
          if (SSL_select_next_proto(&selected, out_length, http11, sizeof http11, in, in_length) !=
              OPENSSL_NPN_NEGOTIATED) {
            // A client that offers only other protocols still gets its handshake, with no protocol
            // selected, instead of an alert.
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    // Port 0 lets the system choose; port() reads the choice back from the acceptor.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    // Listening starts before the constructor returns, so a client can connect at once and waits
    // in the backlog until the loop accepts it.
    acceptor.listen();
    asio::co_spawn(context, accept_loop(this), asio::detached);
    thread = std::thread([this] { context.run(); });
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [error, socket] =
          co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      std::size_t id = 0;
      {
        const std::lock_guard lock(self->mutex);
        // Counted on accept, before the handshake, so connections whose handshake fails are
        // included and ids start at 1.
        id = ++self->connections;
      }
      asio::co_spawn(self->context, session(self, std::move(socket), id), asio::detached);
    }
  }

  // as_tuple turns a cancelled wait into a value, so it ends the pause early without throwing.
  static asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> session(Impl* self, tcp::socket socket, std::size_t id) {
    try {
      socket.set_option(tcp::no_delay(true));
      std::optional<std::string> garbage;
      {
        const std::lock_guard lock(self->mutex);
        garbage = self->garbage;
      }
      if (garbage) {
        co_await asio::async_write(socket, asio::buffer(*garbage), asio::use_awaitable);
        // Closing a socket with unread input, here the client's hello, can reset the connection
        // and cost the client the bytes just sent; the pause gives it time to read them.
        co_await pause(std::chrono::milliseconds(200));
        co_return;
      }
      asio::ssl::stream<tcp::socket> stream(std::move(socket), self->tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      // A head that does not end within 64 KiB makes async_read_until throw, which ends the
      // connection.
      asio::streambuf buffer(64 * 1024);
      for (;;) {
        // The read may run past the blank line. head_size covers the head alone, and what follows
        // stays in the buffer as the start of the body or of the next request.
        const std::size_t head_size =
            co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<long>(head_size));
        buffer.consume(head_size);
        OriginRequest request = parse(head);
        request.connection = id;
        // A body of a stated length is read whole, so the next request starts after it.
        if (auto length = request.header("content-length")) {
          const std::size_t size = std::stoul(*length);
          // Part of the body may have arrived with the head: of 100 bytes with 30 already
          // buffered, only 70 are read.
          if (buffer.size() < size) {
            co_await asio::async_read(stream, buffer, asio::transfer_exactly(size - buffer.size()),
                                      asio::use_awaitable);
          }
          request.body.assign(asio::buffers_begin(buffer.data()),
                              asio::buffers_begin(buffer.data()) + static_cast<long>(size));
          buffer.consume(size);
        }
        // The handler is copied and then called without the lock, so it may itself call requests()
        // or set_handler(), and a replacement does not disturb a call in progress.
        Handler handler;
        {
          const std::lock_guard lock(self->mutex);
          // Recorded before the reply is sent, so a client that has its answer finds the request
          // in requests().
          self->requests.push_back(request);
          handler = self->handler;
        }
        const OriginReply reply = handler(request);
        const bool keep = co_await answer(stream, request, reply);
        const auto connection = request.header("connection");
        if (!keep || (connection && utils::ascii_lower(*connection) == "close")) break;
      }
      boost::system::error_code ignored;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
      // The peer went away or spoke nonsense: the connection ends.
    }
  }

  // "GET /a?b=1 HTTP/1.1" gives the method "GET" and the target "/a?b=1"; the version is dropped.
  // Repeated headers stay separate entries, and a line without a colon is skipped.
  static OriginRequest parse(const std::string& head) {
    OriginRequest request;
    std::size_t position = head.find("\r\n");
    const std::string request_line = head.substr(0, position);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    position += 2;
    while (position < head.size()) {
      const auto end = head.find("\r\n", position);
      // An empty line, where the next break is at the current position, ends the headers.
      if (end == std::string::npos || end == position) break;
      const std::string line = head.substr(position, end - position);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        request.headers.emplace_back(
            utils::ascii_lower(line.substr(0, colon)),
            std::string(utils::trim_blanks(std::string_view(line).substr(colon + 1))));
      }
      position = end + 2;
    }
    return request;
  }

  // Sends the reply; false when the connection must end afterwards.
  static asio::awaitable<bool> answer(asio::ssl::stream<tcp::socket>& stream,
                                      const OriginRequest& request, const OriginReply& reply) {
    if (reply.stall_head) co_await pause(*reply.stall_head);
    if (reply.raw) {
      co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::use_awaitable);
      // For raw bytes `close_after` only decides whether the connection ends; its count does not
      // shorten what is sent.
      co_return !reply.close_after.has_value();
    }
    // `generated_size` wins over `body` when both are set.
    const std::uint64_t body_size = reply.generated_size.value_or(reply.body.size());
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else if (reply.add_content_length && !has_header(reply.headers, "content-length")) {
      head += "content-length: " + std::to_string(body_size) + "\r\n";
    }
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    // A HEAD reply states the length of the body but sends none, so the stalls, cuts and trailers
    // below do not apply to it.
    if (request.method == "HEAD") co_return true;

    std::uint64_t sent = 0;
    // The head still announces the whole body: with 1000 bytes and a `close_after` of 400, the
    // client is promised 1000 and gets 400. A value past the end cuts nothing, but the connection
    // still closes.
    const std::uint64_t limit = std::min(body_size, reply.close_after.value_or(body_size));
    bool stalled = false;
    while (sent < limit) {
      if (reply.stall_after && !stalled && sent >= *reply.stall_after) {
        stalled = true;
        co_await pause(reply.stall_for);
      }
      std::uint64_t size = std::min<std::uint64_t>(piece_size, limit - sent);
      if (reply.stall_after && !stalled && sent < *reply.stall_after) {
        // Ends the piece exactly at the stall point. With `stall_after` at 300000, pieces of
        // 262144 and 37856 bytes go out before the pause.
        size = std::min<std::uint64_t>(size, *reply.stall_after - sent);
      }
      asio::const_buffer piece;
      if (reply.generated_size) {
        // Starting at sent % 251 makes the first byte equal pattern_byte(sent), however the
        // earlier pieces were cut.
        piece = asio::buffer(pattern_buffer().data() + sent % pattern_period, size);
      } else {
        piece = asio::buffer(reply.body.data() + sent, size);
      }
      if (reply.drip && sent < reply.drip_bytes) {
        // The size shrinks before the framing below, so a dripped chunked body goes out as
        // one-byte chunks.
        size = 1;
        co_await pause(*reply.drip);
        piece = asio::buffer(piece.data(), 1);
      }
      if (reply.chunked) {
        char size_line[32];
        // Chunk sizes are in hexadecimal: a full piece of 262144 bytes gets "40000".
        const int length = std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                                         static_cast<unsigned long long>(size));
        const std::array<asio::const_buffer, 3> framed{
            asio::buffer(size_line, static_cast<std::size_t>(length)), piece,
            asio::buffer("\r\n", 2)};
        co_await asio::async_write(stream, framed, asio::use_awaitable);
      } else {
        co_await asio::async_write(stream, piece, asio::use_awaitable);
      }
      sent += size;
    }
    // Returning here leaves a chunked body without its last chunk, so the client can tell that it
    // was cut.
    if (reply.close_after) {
      if (reply.reset) {
        // A linger time of zero makes the close send a reset instead of an orderly end, so it must
        // be set first.
        stream.lowest_layer().set_option(asio::socket_base::linger(true, 0));
      }
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      co_return false;
    }
    // When the stall point is not below the body's length, the loop never pauses. The wait then
    // falls here, where a chunked client has all the data but not the end.
    if (reply.stall_after && !stalled) co_await pause(reply.stall_for);
    if (reply.chunked) {
      std::string end = "0\r\n";
      for (const auto& [name, value] : reply.trailers) end += name + ": " + value + "\r\n";
      if (reply.trailer_flood) {
        co_await asio::async_write(stream, asio::buffer(end), asio::use_awaitable);
        end.clear();
        std::uint64_t flooded = 0;
        // Whole lines are sent until the count is reached: a flood of 2000 takes two lines of 1013
        // bytes. Each write is awaited, so a client that stops reading holds the flood back.
        for (std::uint64_t line = 0; flooded < *reply.trailer_flood; ++line) {
          const std::string field =
              "x-flood-" + std::to_string(line) + ": " + std::string(1000, 'f') + "\r\n";
          co_await asio::async_write(stream, asio::buffer(field), asio::use_awaitable);
          flooded += field.size();
        }
      }
      end += "\r\n";
      co_await asio::async_write(stream, asio::buffer(end), asio::use_awaitable);
    }
    co_return true;
  }
};

HttpsOrigin::HttpsOrigin(const TestCa& ca, Handler handler)
    : HttpsOrigin(ca.issue(origin_names()), std::move(handler)) {}

HttpsOrigin::HttpsOrigin(const IssuedCertificate& certificate, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->start(certificate);
}

// stop() makes run() return without waiting for open sessions, so an hour's stall does not delay
// this; a handler already running finishes first. The join must come before `impl_` is freed,
// since the thread uses it.
HttpsOrigin::~HttpsOrigin() {
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpsOrigin::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void HttpsOrigin::set_handler(Handler handler) {
  const std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// A stream takes its minimum version from the context when it is made, so streams that already
// exist keep the old one.
void HttpsOrigin::require_tls13() {
  const std::lock_guard lock(impl_->mutex);
  SSL_CTX_set_min_proto_version(impl_->tls.native_handle(), TLS1_3_VERSION);
}

void HttpsOrigin::send_garbage(std::string bytes) {
  const std::lock_guard lock(impl_->mutex);
  impl_->garbage = std::move(bytes);
}

// Returns a copy, which later requests do not change.
std::vector<OriginRequest> HttpsOrigin::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsOrigin::connections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace test_support
