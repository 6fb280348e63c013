/*
 * Runs HTTP transfers with libcurl inside an Asio event loop, on OpenSSL contexts that the client
 * sets up. TransportBuilder::build turns a config into a TransportClient::State; execute wraps one
 * request in a Transfer, enrols it with the Multi of the caller's executor and waits for the head.
 * Multi feeds socket and timer events to libcurl, whose header and write callbacks store into the
 * Transfer and wake its coroutine. TransportBody::next_frame then takes the stored frames, and
 * taking one can unpause the transfer. Transfer and Multi have no locks, so they must be used from
 * that one executor.
 */
#include "http-client/transport.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/content_decoding.hpp"
#include "http-client/native_roots.hpp"
#include "http-client/pipe_connector.hpp"
#include "platform/environment.hpp"
#include "platform/heap.hpp"
#include "platform/pipe_path.hpp"
#include "utils/tls-provider/crypto_provider.hpp"

namespace http_client {

namespace asio = boost::asio;

namespace {

// A frame collects what libcurl delivers until it holds this much. A few full frames wait for
// the consumer while the next fills; with that one full too, the transfer pauses. Fewer pauses
// spare a round of socket and timer updates each.
constexpr std::size_t frame_limit = 96 * 1024;
// Bounds the body held for a slow consumer: three ready frames and one being filled make about 4 x
// 96 KiB = 384 KiB for a transfer before on_write pauses it.
constexpr std::size_t ready_frame_limit = 3;
// The largest response head (status line and header lines together) taken from a peer; the
// trailer section after a chunked body has the same limits.
constexpr std::size_t head_limit = 256 * 1024;
constexpr std::size_t header_count_limit = 500;
// The codings asked for when the caller names none; the transport decodes them itself.
constexpr const char* accepted_codings = "accept-encoding: zstd,gzip";

// build and prepare_transport both come through here first. call_once makes a concurrent second
// caller wait until the first has finished, so neither goes on with libcurl half initialised.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Body frames are allocated and freed at the body's rate; a heap that gave their memory
    // back on every free would fault in fresh pages for each frame.
    platform::retain_freed_heap_memory(4 * 1024 * 1024);
  });
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null unless the input is exactly one certificate. d2i_X509 moves data past what it read, so with
// 901 bytes of which the certificate takes 900 the pointer stops one short of the end and the
// result is refused.
X509Ptr parse_der(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
  if (cert != nullptr && data != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    X509_free(cert);
    cert = nullptr;
  }
  return X509Ptr(cert);
}

TransportError builder_error(std::string text) {
  return TransportError(TransportError::Kind::Builder, share_error(MessageError(std::move(text))));
}

// Folds A to Z only, whatever the locale; other bytes pass unchanged.
std::string lower_ascii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// The URL text the transport is handed: our serialisation, without the fragment.
std::string request_target(const utils::url::Url& url) {
  utils::url::Url copy = url;
  copy.clear_fragment();
  return copy.href();
}

}  // namespace

std::string_view describe(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2.0";
    case HttpVersion::Http3:
      return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

// ---------------------------------------------------------------------------------------
// Certificates, proxies, requests

std::expected<TransportCertificate, TransportError> TransportCertificate::from_der(
    std::string_view der) {
  X509Ptr parsed = parse_der(der);
  if (!parsed) return std::unexpected(builder_error("invalid DER certificate"));
  TransportCertificate certificate;
  certificate.der_ = std::string(der);
  certificate.parsed_ = std::shared_ptr<X509>(parsed.release(), X509Free());
  return certificate;
}

// Reads the first certificate in the text and keeps its DER form, so both ways of making a
// TransportCertificate fill der_ and parsed_ alike and root_store_for can compare roots by their
// bytes.
std::expected<TransportCertificate, TransportError> TransportCertificate::from_pem(
    std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  // A failed parse leaves entries in the thread's OpenSSL error queue, and a later SSL_get_error
  // on this thread would take them for its own.
  ERR_clear_error();
  if (!cert) return std::unexpected(builder_error("invalid PEM certificate"));
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer itself, which must be freed once it has been
  // copied.
  const int length = i2d_X509(cert.get(), &out);
  if (length <= 0) return std::unexpected(builder_error("invalid PEM certificate"));
  TransportCertificate certificate;
  certificate.der_.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  certificate.parsed_ = std::shared_ptr<X509>(cert.release(), X509Free());
  return certificate;
}

// An exact comparison with lower-case names, so a scheme in capitals is refused unless the caller
// folded it.
bool TransportProxy::accepts_scheme(std::string_view scheme) {
  static constexpr std::string_view schemes[] = {"http",    "https",  "socks4",
                                                 "socks4a", "socks5", "socks5h"};
  return std::find(std::begin(schemes), std::end(schemes), scheme) != std::end(schemes);
}

std::expected<TransportProxy, TransportError> TransportProxy::parse(std::string_view url_text) {
  auto url = utils::url::parse(url_text);
  if (!url) {
    return std::unexpected(builder_error(std::string("invalid proxy URL: ") +
                                         std::string(utils::url::describe(url.error()))));
  }
  if (!accepts_scheme(url->scheme())) {
    return std::unexpected(builder_error("unsupported proxy scheme"));
  }
  if (!url->host() || url->host()->serialized.empty()) {
    return std::unexpected(builder_error("proxy URL without a host"));
  }
  TransportProxy proxy;
  proxy.url_ = url->href();
  return proxy;
}

std::expected<TransportRequest, TransportError> TransportRequest::make(std::string method,
                                                                       utils::url::Url url) {
  // A method is an HTTP token, as a header name is, so one check serves both.
  if (!is_header_name(method)) return std::unexpected(builder_error("invalid HTTP method"));
  if (!url.host() || url.host()->serialized.empty()) {
    return std::unexpected(builder_error("URL has no host"));
  }
  TransportRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// ---------------------------------------------------------------------------------------
// Builder

TransportBuilder& TransportBuilder::named_pipe(std::string path) {
  config_.named_pipe = std::move(path);
  return *this;
}
TransportBuilder& TransportBuilder::pool_idle_timeout(std::optional<std::chrono::milliseconds> l) {
  config_.pool_idle_timeout = l;
  return *this;
}
TransportBuilder& TransportBuilder::http2_prior_knowledge() {
  config_.http2_only = true;
  return *this;
}
TransportBuilder& TransportBuilder::http2_keep_alive(std::chrono::milliseconds interval,
                                                     std::chrono::milliseconds timeout) {
  config_.http2_keep_alive = std::pair(interval, timeout);
  return *this;
}
TransportBuilder& TransportBuilder::tls_backend(TlsBackend backend) {
  config_.tls_backend = backend;
  return *this;
}
TransportBuilder& TransportBuilder::builtin_roots(bool enabled) {
  config_.builtin_roots = enabled;
  return *this;
}
TransportBuilder& TransportBuilder::add_root_certificate(TransportCertificate certificate) {
  config_.roots.push_back(std::move(certificate));
  return *this;
}
TransportBuilder& TransportBuilder::identity(TransportIdentity identity) {
  config_.identity = std::move(identity);
  return *this;
}
TransportBuilder& TransportBuilder::https_only(bool enabled) {
  config_.https_only = enabled;
  return *this;
}
TransportBuilder& TransportBuilder::connect_timeout(std::chrono::milliseconds limit) {
  config_.connect_timeout = limit;
  return *this;
}
TransportBuilder& TransportBuilder::cookie_store(std::shared_ptr<CookieStore> store) {
  config_.cookie_store = std::move(store);
  return *this;
}
// The last call of proxy and no_proxy wins, as each undoes the other.
TransportBuilder& TransportBuilder::proxy(TransportProxy proxy) {
  config_.proxy = std::move(proxy);
  config_.no_proxy = false;
  return *this;
}
TransportBuilder& TransportBuilder::no_proxy() {
  config_.proxy.reset();
  config_.no_proxy = true;
  return *this;
}

// ---------------------------------------------------------------------------------------
// The multi handle on its loop

class Multi;

// What the TLS callbacks saw of one connection's handshake; shared between the connection's
// SSL_CTX and the transfer that opened it, which may end first.
struct TlsCapture {
  // -1 means that no alert was seen; alert numbers start at 0.
  int alert = -1;
  bool alert_sent = false;
  // 0 is X509_V_OK, so it also stands for no failure recorded yet.
  long verify_code = 0;
};

// Filled by build and afterwards read by the transfers, apart from multi, which execute replaces
// under multi_mutex. A Transfer holds a share, so roots, suites and keys stay alive while a
// handshake may still ask for them.
struct TransportClient::State {
  TransportConfig config;
  std::shared_ptr<X509_STORE> roots;
  // Own certificate first: on_ssl_context uses the front as the client's certificate and adds the
  // others as its chain.
  std::vector<X509Ptr> identity_chain;
  PkeyPtr identity_key;
  std::shared_ptr<const utils::tls_provider::CryptoProvider> provider;
  std::string tls13_suites, tls12_suites, groups;
  std::optional<std::string> socket_path;  // the named pipe's address, a Unix socket's
  // A named pipe that is no socket: each connection is relayed (http-client/pipe_connector),
  // and every host is taken to 127.0.0.1 so that nothing is resolved.
  std::optional<std::string> relayed_pipe;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> relayed_connect_to{
      nullptr, &curl_slist_free_all};

  // Guards the pointer below, not the Multi behind it, which is used from its loop without a lock.
  std::mutex multi_mutex;
  std::shared_ptr<Multi> multi;
};

// One request and its answer, from start to the last frame. The libcurl side writes head, frames
// and result, and the consumer's coroutine reads them, both on the Multi's executor. libcurl and
// Multi::transfers_ hold its plain address, so it must stay in place and leave both before it
// dies.
class Transfer {
 public:
  Transfer(std::shared_ptr<Multi> multi, std::shared_ptr<TransportClient::State> client,
           asio::any_io_executor executor);
  ~Transfer();

  bool start(const TransportRequest& request, std::string target, TransportError& error);

  // The loop's side: the transfer ended with `code`.
  void finish(CURLcode code);
  // Stops the transfer from the consumer's side without waking anyone; a second call changes
  // nothing.
  void abandon();
  void notify() {
    if (wake_) wake_->cancel();
  }
  // The loop is going away: the transfer ends, and its timer goes with the loop.
  void shut_down();

  asio::awaitable<bool> wait();  // false when the waiting task was cancelled

  // libcurl's callbacks (they only record and wake the waiting task).
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static CURLcode on_ssl_context(CURL* easy, void* context, void* self);
  static curl_socket_t on_open_relayed_pipe(void* self, curlsocktype, curl_sockaddr*);

  TransportError error_for(CURLcode code) const;
  void resume();
  // Once a body of known length is complete: bytes beyond it would be read as the next
  // answer on this connection, so the connection is not reused.
  void refuse_reuse_after_excess();
  // False when the value states another length than the head did so far.
  bool note_stated_length(std::string_view value);

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::shared_ptr<Multi> multi_;
  std::shared_ptr<TransportClient::State> client_;
  // Not meant to expire: it serves as a signal, with cancel() as the wake-up. Empty once the loop
  // has shut down.
  std::optional<asio::steady_timer> wake_;
  std::string url_text_;
  // True while the easy handle is in the multi handle. Whoever clears it also removes the handle,
  // so removal happens once.
  bool in_multi_ = false;
  bool done_ = false;
  // Has a meaning only once done_ is set.
  CURLcode result_ = CURLE_OK;
  bool head_complete_ = false;
  bool head_body_less_ = false;  // HEAD request
  int status_ = 0;
  HttpVersion version_ = HttpVersion::Http11;
  HeaderMap headers_;
  // Starts again after an interim head, so the limit holds for each head by itself.
  std::size_t head_bytes_ = 0;
  // The body length the head states, as its digits without leading zeros.
  std::optional<std::string> stated_length_;
  std::size_t trailer_bytes_ = 0;
  HeaderMap trailers_;
  bool trailers_delivered_ = false;
  std::deque<std::string> ready_;  // full frames the consumer has not taken, oldest first
  std::string frame_;              // the frame being filled
  // Set for a body with content codings: frames then hold the body as it came, and are
  // decoded one frame at a time as the consumer takes them.
  std::optional<ContentDecoder> decoder_;
  // Set by on_write when it turns data away, cleared by resume.
  bool paused_ = false;
  bool excess_checked_ = false;
  ErrorPtr callback_failure_;  // why a callback stopped the transfer
  std::shared_ptr<TlsCapture> tls_;
};

// Joins one libcurl multi handle to one Asio executor. Through on_socket and on_timer libcurl says
// which sockets and which timeout it cares about; Asio reports back through act, the one place
// that calls curl_multi_socket_action. It must be owned by a shared_ptr, since its handlers hold
// weak references.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(std::in_place, executor_) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Multi() { shut_down(); }

  // Ends every transfer and lets go of the loop's objects; run at the latest when the loop
  // shuts down, since sockets and timers must not outlive it.
  void shut_down() {
    if (closing_) return;
    // Set first: removing transfers and cleaning up the multi handle can make libcurl call
    // on_socket and on_timer, which must then do nothing.
    closing_ = true;
    // A copy, so that a transfer leaving transfers_ cannot upset the iteration.
    const auto transfers = transfers_;
    for (Transfer* transfer : transfers) transfer->shut_down();
    // The descriptors belong to libcurl, which closes them during curl_multi_cleanup. Asio has to
    // let go of them first, or they would be closed twice.
    for (auto& [socket, watch] : watches_) watch->release();
    watches_.clear();
    timer_.reset();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  bool closed() const { return closing_; }

  // Bytes that wait in the kernel on one of the multi's sockets.
  std::size_t waiting_bytes(curl_socket_t socket) const {
    // A socket that libcurl does not ask about has no watch and counts as 0 bytes, as does one
    // that reports an error.
    const auto found = watches_.find(socket);
    if (found == watches_.end() || !found->second->socket.is_open()) return 0;
    boost::system::error_code error;
    const std::size_t bytes = found->second->socket.available(error);
    return error ? 0 : bytes;
  }
  const asio::any_io_executor& executor() const { return executor_; }
  CURLM* handle() const { return multi_; }
  void enrol(Transfer* transfer) { transfers_.insert(transfer); }
  // A transfer filled a frame for its consumer.
  void frame_filled() { frame_ready_ = true; }
  void leave(Transfer* transfer) { transfers_.erase(transfer); }

  // Runs libcurl for the socket (or the timeout) and hands finished transfers their result.
  void act(curl_socket_t socket, int events) {
    if (closing_) return;
    // Keeps this object alive to the end of collect_done, whatever the callbacks let go of.
    const auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      // Read before finish, which removes the easy handle and thereby invalidates the message.
      const CURLcode code = message->data.result;
      if (transfer != nullptr) transfer->finish(code);
    }
  }

 private:
  // Asio's view of a descriptor that libcurl owns. Pending handlers hold a share, so a watch can
  // outlive its entry in watches_; removed then tells them to do nothing, as the descriptor's
  // number may already belong to another connection.
  struct Watch : std::enable_shared_from_this<Watch> {
    explicit Watch(const asio::any_io_executor& executor) : socket(executor) {}
    ~Watch() { release(); }
    // Gives the descriptor up without closing it; waits still pending end as cancelled.
    void release() {
      removed = true;
      if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.release(ignored);
      }
    }
    asio::ip::tcp::socket socket;
    curl_socket_t fd = CURL_SOCKET_BAD;
    // The interest libcurl stated last, as bits: CURL_POLL_IN, CURL_POLL_OUT or both.
    int what = 0;
    // The two flags keep arm from starting a second wait of a kind that is already pending; arm is
    // called after interest changes and after turns alike.
    bool reading = false;
    bool writing = false;
    bool removed = false;
    char peek = 0;
  };

  // Readiness is tested with a one-byte peek rather than a bare wait: libcurl may leave data
  // in the socket after its turn, and only a read attempt notices what is already there.
  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->removed) return;
    std::weak_ptr<Multi> weak = weak_from_this();
    // CURL_POLL_INOUT carries both bits, so it starts a read wait here and a write wait below,
    // while CURL_POLL_IN starts the read alone.
    if ((watch->what & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      watch->socket.async_receive(
          asio::buffer(&watch->peek, 1), asio::socket_base::message_peek,
          [weak, watch](const boost::system::error_code& error, std::size_t) {
            watch->reading = false;
            // Other errors, the end of the stream among them, still go to libcurl, which reads the
            // socket itself and finds out what happened.
            if (watch->removed || error == asio::error::operation_aborted) return;
            if (auto self = weak.lock()) self->on_ready(watch, CURL_CSELECT_IN);
          });
    }
    if ((watch->what & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      watch->socket.async_wait(asio::socket_base::wait_write,
                               [weak, watch](const boost::system::error_code& error) {
                                 watch->writing = false;
                                 if (watch->removed || error == asio::error::operation_aborted) {
                                   return;
                                 }
                                 if (auto self = weak.lock()) {
                                   self->on_ready(watch, CURL_CSELECT_OUT);
                                 }
                               });
    }
  }

  void on_ready(const std::shared_ptr<Watch>& watch, int events) {
    // Cleared before the turn, so the loop below sees only frames filled by this event.
    frame_ready_ = false;
    act(watch->fd, events);
    // libcurl reads one TLS record per turn: while the socket holds more and the transfer
    // still wants it, give it further turns before going back to the loop.
    for (int turn = 0; turn < 64 && (events & CURL_CSELECT_IN) != 0; ++turn) {
      // A full frame lets its consumer run before libcurl fills the next one up to a pause.
      if (watch->removed || (watch->what & CURL_POLL_IN) == 0 || frame_ready_) break;
      boost::system::error_code error;
      // Nothing left, or an error: back to the loop, where the next wait reports what comes. The
      // bound of 64 turns keeps one fast peer from holding up everything else on the loop.
      if (watch->socket.available(error) == 0 || error) break;
      act(watch->fd, CURL_CSELECT_IN);
    }
    // A turn may have removed the watch; arm then returns at once.
    arm(watch);
  }

  // libcurl calls this from inside its own functions when its interest in a socket changes, so
  // nothing here may call back into libcurl.
  static int on_socket(CURL*, curl_socket_t socket, int what, void* self_pointer, void*) {
    auto* self = static_cast<Multi*>(self_pointer);
    if (self->closing_) return 0;
    auto found = self->watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      // The socket is about to be closed by libcurl: let go of it before its number is reused.
      if (found != self->watches_.end()) {
        found->second->release();
        self->watches_.erase(found);
      }
      return 0;
    }
    std::shared_ptr<Watch> watch;
    if (found == self->watches_.end()) {
      watch = std::make_shared<Watch>(self->executor_);
      boost::system::error_code error;
      watch->socket.assign(asio::ip::tcp::v4(), socket, error);
      // The watch did not take the descriptor, so dropping it closes nothing.
      if (error) return -1;
      watch->fd = socket;
      self->watches_.emplace(socket, watch);
    } else {
      watch = found->second;
    }
    watch->what = what;
    // Starting a wait does not run libcurl: its completion comes later, from the loop.
    self->arm(watch);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self_pointer) {
    auto* self = static_cast<Multi*>(self_pointer);
    if (self->closing_) return 0;
    // A negative value means that libcurl wants no timeout at present.
    if (timeout_ms < 0) {
      self->timer_->cancel();
      return 0;
    }
    // A new expiry cancels the wait for the old one, whose handler stops at its error check. A
    // timeout of 0 also goes through the loop, since libcurl must not be entered again from its
    // own callback.
    self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<Multi> weak = self->weak_from_this();
    self->timer_->async_wait([weak](const boost::system::error_code& error) {
      if (error) return;
      if (auto multi = weak.lock()) multi->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  std::unordered_set<Transfer*> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  bool closing_ = false;
  bool frame_ready_ = false;
};

// The multi handles that run on one loop; when the loop shuts down they let go of its
// sockets and timers, whoever still holds them.
class MultiRegistry : public asio::execution_context::service {
 public:
  using key_type = MultiRegistry;
  static asio::execution_context::id id;

  explicit MultiRegistry(asio::execution_context& context) : service(context) {}

  // execute reaches this through use_service, which makes the registry on first use for an
  // execution context. Expired entries are dropped on the way in, so clients that are gone do not
  // pile up in the list.
  void add(const std::shared_ptr<Multi>& multi) {
    const std::lock_guard lock(mutex_);
    std::erase_if(multis_, [](const std::weak_ptr<Multi>& entry) { return entry.expired(); });
    multis_.push_back(multi);
  }

 private:
  void shutdown() override {
    // The list is taken out under the lock and worked through without it, so ending a Multi does
    // not run with the mutex held.
    std::vector<std::weak_ptr<Multi>> multis;
    {
      const std::lock_guard lock(mutex_);
      multis.swap(multis_);
    }
    for (const auto& entry : multis) {
      if (auto multi = entry.lock()) multi->shut_down();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Multi>> multis_;
};

asio::execution_context::id MultiRegistry::id;

// ---------------------------------------------------------------------------------------
// One transfer

namespace {

// One ex_data slot for the process, with a callback that deletes the stored shared_ptr when its
// SSL_CTX goes. A pooled connection can therefore outlive the transfer that opened it and still
// find a valid TlsCapture.
int capture_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<TlsCapture>*>(pointer);
      });
  return index;
}

TlsCapture* capture_of(const SSL* ssl) {
  auto* slot = static_cast<std::shared_ptr<TlsCapture>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), capture_index()));
  return slot != nullptr ? slot->get() : nullptr;
}

void on_tls_info(const SSL* ssl, int where, int value) {
  // Alerts after the handshake, such as a close_notify, say nothing about why a connection could
  // not be made.
  if ((where & SSL_CB_ALERT) == 0 || SSL_is_init_finished(ssl)) return;
  TlsCapture* capture = capture_of(ssl);
  if (capture == nullptr || capture->alert >= 0) return;
  // The low byte is the alert's number and the one above it the level: a fatal protocol version
  // alert comes as 0x0246, and 0x46 is 70, the number that is_protocol_link in tls_fallback.cpp
  // looks for.
  capture->alert = value & 0xFF;
  capture->alert_sent = (where & SSL_CB_WRITE) != 0;
}

// Records the first error of the chain and returns ok unchanged, so it watches the verification
// without altering its outcome.
int on_tls_verify(int ok, X509_STORE_CTX* store) {
  if (ok == 0) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (TlsCapture* capture = ssl != nullptr ? capture_of(ssl) : nullptr) {
      if (capture->verify_code == 0) capture->verify_code = X509_STORE_CTX_get_error(store);
    }
  }
  return ok;
}

// Doubles as the test for a status line: on_header takes a line that gives nothing here for a
// header or the end of the head.
std::optional<HttpVersion> version_of(std::string_view status_line) {
  if (status_line.starts_with("HTTP/1.0")) return HttpVersion::Http10;
  if (status_line.starts_with("HTTP/1.1")) return HttpVersion::Http11;
  if (status_line.starts_with("HTTP/2")) return HttpVersion::Http2;
  if (status_line.starts_with("HTTP/3")) return HttpVersion::Http3;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Enrols itself at once, so Multi::shut_down also reaches a transfer that has not started or has
// already finished.
Transfer::Transfer(std::shared_ptr<Multi> multi, std::shared_ptr<TransportClient::State> client,
                   asio::any_io_executor executor)
    : multi_(std::move(multi)),
      client_(std::move(client)),
      wake_(std::in_place, executor, asio::steady_timer::time_point::max()),
      tls_(std::make_shared<TlsCapture>()) {
  multi_->enrol(this);
}

Transfer::~Transfer() {
  // The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
  // header list is freed last because libcurl only borrows it.
  abandon();
  multi_->leave(this);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

void Transfer::abandon() {
  if (in_multi_) {
    in_multi_ = false;
    curl_multi_remove_handle(multi_->handle(), easy_);
  }
  done_ = true;
}

// Like abandon, but run by the Multi: a transfer still under way gets an error result, so
// next_frame reports a failure and not a normal end. Destroying the timer cancels the wait on it
// and takes it off a loop that is going away.
void Transfer::shut_down() {
  if (in_multi_) {
    in_multi_ = false;
    curl_multi_remove_handle(multi_->handle(), easy_);
    if (!done_) result_ = CURLE_ABORTED_BY_CALLBACK;
  }
  done_ = true;
  wake_.reset();
}

// Called from collect_done, outside libcurl's callbacks, which is why the easy handle may be
// removed here. A reusable connection stays with the multi handle for later transfers.
void Transfer::finish(CURLcode code) {
  if (!in_multi_) return;
  in_multi_ = false;
  curl_multi_remove_handle(multi_->handle(), easy_);
  done_ = true;
  result_ = code;
  notify();
}

// A notify with nobody waiting leaves no trace, so callers test their condition before each wait
// and again after it. True says only that something may have changed.
asio::awaitable<bool> Transfer::wait() {
  if (!wake_) co_return false;
  wake_->expires_at(asio::steady_timer::time_point::max());
  // notify wakes this by cancelling the timer; as_tuple makes that a returned error code instead
  // of an exception.
  co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer reports the same error for a notify and for a cancelled task, and the coroutine's
  // own cancellation state tells them apart.
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

void Transfer::resume() {
  if (!paused_ || done_ || multi_->closed()) return;
  // Cleared first, since curl_easy_pause may deliver held data through on_write at once, and that
  // can pause again.
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

// Gets one line at a time. Returning anything but length makes libcurl end the transfer with
// CURLE_WRITE_ERROR, and callback_failure_ then gives error_for the real reason.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<Transfer*>(self_pointer);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);

  if (self->head_complete_) {
    // What follows the head is the trailer section.
    if (line.empty()) return length;
    self->trailer_bytes_ += length;
    if (self->trailer_bytes_ > head_limit || self->trailers_.size() >= header_count_limit) {
      self->callback_failure_ = share_error(ProtocolError(ProtocolError::Kind::TrailersTooLarge));
      return 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon))) {
      self->callback_failure_ = share_error(ProtocolError(ProtocolError::Kind::MalformedBody));
      return 0;
    }
    self->trailers_.append(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
    return length;
  }

  self->head_bytes_ += length;
  if (self->head_bytes_ > head_limit || self->headers_.size() >= header_count_limit) {
    self->callback_failure_ = share_error(ProtocolError(ProtocolError::Kind::HeadTooLarge));
    return 0;
  }
  if (auto version = version_of(line)) {
    // A status line starts a head: an interim one (1xx) is followed by the final one.
    const auto space = line.find(' ');
    const std::string_view code =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
    // In "HTTP/1.1 404 Not Found" the first space is at position 8, and the three characters from
    // 9 on give 404. Fewer than three, or one that is no digit, ends the transfer.
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      self->callback_failure_ = share_error(ProtocolError(ProtocolError::Kind::MalformedHead));
      return 0;
    }
    self->status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    self->version_ = *version;
    // Forgets the headers and the length of an interim head, so only those of the final one reach
    // the response.
    self->headers_ = HeaderMap();
    self->stated_length_.reset();
    return length;
  }
  if (line.empty()) {
    if (self->status_ >= 200) {
      self->head_complete_ = true;
      // An answer that states length 0 is complete already, and on_write does not run for it.
      self->refuse_reuse_after_excess();
      self->notify();
    } else {
      self->head_bytes_ = 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  // status_ stays 0 until a status line has come, so a header line ahead of it is refused.
  if (self->status_ == 0 || colon == std::string_view::npos ||
      !is_header_name(line.substr(0, colon))) {
    self->callback_failure_ = share_error(ProtocolError(ProtocolError::Kind::MalformedHead));
    return 0;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  // content-length has 14 characters; testing the size first spares names of other sizes the
  // folding.
  if (name.size() == 14 && lower_ascii(name) == "content-length" &&
      !self->note_stated_length(value)) {
    // A reply that states two lengths has no trustworthy end: waiting for the longer one
    // would wait for bytes that never come.
    self->callback_failure_ = share_error(ProtocolError(ProtocolError::Kind::ConflictingLengths));
    return 0;
  }
  self->headers_.append(name, std::string(value));
  return length;
}

// Treats a repeated header and a comma list alike, comparing each entry with the first one seen.
// "5, 05" is accepted, because leading zeros are cut, and "5, 6" is refused. Text that is no
// number is kept as it stands and must repeat exactly; execute does not use it as a length.
bool Transfer::note_stated_length(std::string_view value) {
  for (;;) {
    const auto comma = value.find(',');
    std::string_view length = trim(value.substr(0, comma));
    const bool digits = !length.empty() && std::all_of(length.begin(), length.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      while (length.size() > 1 && length.front() == '0') length.remove_prefix(1);
    }
    if (!stated_length_) {
      stated_length_ = std::string(length);
    } else if (*stated_length_ != length) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Appends to frame_, and moves it to ready_ when the next piece would pass frame_limit. With 90000
// bytes in the frame, 10000 more would make 100000, over 98304, so the 90000 become a ready frame
// and the new piece starts the next. A piece is not split, so one above the limit makes a larger
// frame.
size_t Transfer::on_write(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<Transfer*>(self_pointer);
  const size_t length = size * count;
  if (!self->head_complete_) {
    self->head_complete_ = true;
    self->notify();
  }
  // The consumer waits only when both are empty, so only then does new data need a wake-up.
  const bool had_nothing = self->frame_.empty() && self->ready_.empty();
  if (!self->frame_.empty() && self->frame_.size() + length > frame_limit) {
    if (self->ready_.size() >= ready_frame_limit) {
      // Nothing of this piece has been stored. libcurl keeps it and hands it over again after
      // resume, so no byte is lost or doubled.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->ready_.push_back(std::move(self->frame_));
    // A moved-from string has no promised content, so a new empty one takes its place.
    self->frame_ = std::string();
    // Ends the extra turns in Multi::on_ready, which gives the consumer its chance to run.
    self->multi_->frame_filled();
  }
  const bool was_empty = self->frame_.empty();
  // One allocation per frame: libcurl hands over at most one read's worth at a time.
  if (was_empty) self->frame_.reserve(std::max(frame_limit + CURL_MAX_WRITE_SIZE, length));
  self->frame_.append(data, length);
  self->refuse_reuse_after_excess();
  if (had_nothing) self->notify();
  return length;
}

void Transfer::refuse_reuse_after_excess() {
  // HTTP/2 and HTTP/3 carry several streams on one connection, where waiting bytes may belong to
  // another answer.
  if (excess_checked_ || version_ == HttpVersion::Http2 || version_ == HttpVersion::Http3) return;
  curl_off_t length = -1;
  curl_off_t received = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
  // An unknown length is -1. With a stated length of 10, the check is put off until 10 bytes have
  // been counted, and then it runs once.
  if (length < 0 || received < length) return;
  excess_checked_ = true;
  // libcurl reads no further than the length, so the excess is still in the TLS library or
  // in the socket.
  std::size_t waiting = 0;
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    // Bytes the TLS library has already decrypted, which the socket no longer shows.
    waiting = static_cast<std::size_t>(SSL_pending(static_cast<SSL*>(tls->internals)));
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
      socket != CURL_SOCKET_BAD) {
    // Over TLS these are raw records, so a close_notify counts as well and keeps the connection
    // from being reused.
    waiting += multi_->waiting_bytes(socket);
  }
  if (waiting > 0) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
}

namespace {

std::atomic<bool> system_tls_capped{false};

// The operating system's TLS. Here the TLS library stands in for it with the same suites; a
// test may cap its versions so that a TLS 1.3-only server refuses its handshake.
bool configure_system_tls(SSL_CTX* ctx, const utils::tls_provider::CryptoProvider& provider) {
  if (!provider.apply_to(ctx)) return false;
  if (system_tls_capped.load(std::memory_order_relaxed)) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  return true;
}

// The TLS library with the process-wide crypto provider.
bool configure_tls_library(SSL_CTX* ctx, const utils::tls_provider::CryptoProvider& provider) {
  return provider.apply_to(ctx);
}

}  // namespace

// Works on contexts made afterwards; connections already open keep the version they agreed on.
void cap_system_tls_for_tests(bool capped) {
  system_tls_capped.store(capped, std::memory_order_relaxed);
}

curl_socket_t Transfer::on_open_relayed_pipe(void* self_pointer, curlsocktype,
                                             curl_sockaddr* address) {
  auto* self = static_cast<Transfer*>(self_pointer);
  auto connection = open_pipe_connection(self->multi_->executor(), *self->client_->relayed_pipe,
                                         address->family, address->socktype, address->protocol);
  // The peer's address has to fit the room libcurl offers, or the copy below would write past it.
  // CURL_SOCKET_BAD makes libcurl treat the connection attempt as failed.
  if (!connection || connection->peer.size() > sizeof address->addr) return CURL_SOCKET_BAD;
  // libcurl connects the socket to the address it is handed back here.
  std::memcpy(&address->addr, connection->peer.data(), connection->peer.size());
  address->addrlen = static_cast<unsigned int>(connection->peer.size());
  // release() hands the descriptor over, and from here on libcurl closes it.
  return static_cast<curl_socket_t>(connection->socket.release());
}

// libcurl calls this for a new TLS connection after applying its own options and before the
// handshake, so what is set here has the last word. A reused connection does not come through
// here; its capture belongs to the transfer that opened it.
CURLcode Transfer::on_ssl_context(CURL*, void* context, void* self_pointer) {
  auto* self = static_cast<Transfer*>(self_pointer);
  auto* ctx = static_cast<SSL_CTX*>(context);
  const TransportClient::State& client = *self->client_;
  const bool configured = client.config.tls_backend == TlsBackend::System
                              ? configure_system_tls(ctx, *client.provider)
                              : configure_tls_library(ctx, *client.provider);
  if (!configured) return CURLE_SSL_CIPHER;
  // Replaces the context's store and takes a reference of its own, so a context can outlive the
  // client.
  SSL_CTX_set1_cert_store(ctx, client.roots.get());
  // build refuses a key without a chain, so front() exists. The certificate goes in before the
  // key, because SSL_CTX_use_PrivateKey then also checks that the two belong together.
  if (client.identity_key) {
    if (SSL_CTX_use_certificate(ctx, client.identity_chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, client.identity_key.get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
    for (std::size_t i = 1; i < client.identity_chain.size(); ++i) {
      // add1 takes its own reference, which leaves the client's copies in place for the next
      // context.
      SSL_CTX_add1_chain_cert(ctx, client.identity_chain[i].get());
    }
  }
  // The slot owns this heap copy, and the callback registered in capture_index deletes it along
  // with the context.
  SSL_CTX_set_ex_data(ctx, capture_index(), new std::shared_ptr<TlsCapture>(self->tls_));
  SSL_CTX_set_info_callback(ctx, &on_tls_info);
  // Keeps the verify mode that libcurl chose and adds only the callback.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &on_tls_verify);
  return CURLE_OK;
}

// Sets up the easy handle and adds it to the multi handle. When it returns false, error is filled
// in and the destructor frees whatever was made so far. Success means only that the transfer is
// under way: libcurl asks for a timeout, and the connection work then runs from the loop.
bool Transfer::start(const TransportRequest& request, std::string target, TransportError& error) {
  url_text_ = std::move(target);
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    error = builder_error("the transport could not create a transfer");
    return false;
  }
  const TransportClient::State& client = *client_;
  const TransportConfig& config = client.config;
  CURL* e = easy_;
  // Lets collect_done find the Transfer again from an easy handle.
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_URL, url_text_.c_str());
  // Leaves dot segments such as /../ in the path, which libcurl would otherwise resolve.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, config.https_only ? "https" : "http,https");
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as an ordinary response, for the caller to follow or not.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this a proxy's answer to CONNECT would reach on_header, and its 200 would be taken for
  // the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  // Decoding is the transport's own, as the consumer takes the body (see next_frame).
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The usual setting offers HTTP/2 during the TLS handshake and stays with HTTP/1.1 on plain
  // connections. Prior knowledge speaks HTTP/2 from the first byte without asking.
  curl_easy_setopt(
      e, CURLOPT_HTTP_VERSION,
      config.http2_only ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
  // No connect time limit unless one is set (libcurl's own default is 300 seconds).
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   config.connect_timeout
                       ? std::max<long>(1, static_cast<long>(config.connect_timeout->count()))
                       : LONG_MAX);
  // To libcurl 0 means no limit, so a count of zero is raised to 1 ms.
  if (request.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     std::max<long>(1, static_cast<long>(request.timeout->count())));
  }
  // libcurl counts this in whole seconds: 90500 ms becomes 90, while 400 ms would become 0 and is
  // raised to 1.
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      config.pool_idle_timeout
          ? std::max<long>(1, static_cast<long>(config.pool_idle_timeout->count() / 1000))
          : LONG_MAX);

  // TLS: the client's roots, suites, groups and signature schemes on every context.
  constexpr long tls_versions =
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tls_versions);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, tls_versions);
  // No CA files for libcurl to load: the roots come from the store that on_ssl_context puts into
  // the context.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, client.tls13_suites.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, client.tls12_suites.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, client.groups.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY_TLS13_CIPHERS, client.tls13_suites.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_CIPHER_LIST, client.tls12_suites.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);

  // Route: the named pipe, a proxy, none, or the environment's proxy variables.
  if (client.socket_path) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, client.socket_path->c_str());
    // An empty proxy also switches off the environment's proxy variables, so the pipe is reached
    // directly.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (client.relayed_pipe) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_relayed_pipe);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, client.relayed_connect_to.get());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (config.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, config.proxy->url().c_str());
    if (config.proxy->no_proxy()) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, config.proxy->no_proxy()->c_str());
    } else {
      // An empty list keeps the environment's no_proxy variable from making exceptions to a proxy
      // that was set explicitly.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
  } else if (config.no_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Sends HEAD and keeps libcurl from waiting for a body whose length the head may still state.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    head_body_less_ = true;
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size has to be set before COPYPOSTFIELDS, which then copies that many bytes; without it
    // the body would end at its first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  }

  for (const auto& [name, value] : request.headers.entries()) {
    // libcurl sends "name;" as a header with an empty value ("name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure curl_slist_append returns null and leaves the old list as it was, so the member
    // changes only after the check and the destructor can still free it.
    curl_slist* grown = curl_slist_append(header_list_, line.c_str());
    if (grown == nullptr) {
      error = builder_error("out of memory");
      return false;
    }
    header_list_ = grown;
  }
  // A caller that names its own codings keeps them; execute goes by the response's
  // content-encoding in either case.
  if (!request.headers.contains("accept-encoding")) {
    curl_slist* grown = curl_slist_append(header_list_, accepted_codings);
    if (grown == nullptr) {
      error = builder_error("out of memory");
      return false;
    }
    header_list_ = grown;
  }
  // A cookie header from the caller takes the place of the store's cookies; the two are not
  // merged.
  if (config.cookie_store && !request.headers.contains("cookie")) {
    // libcurl has no way to mark a header as secret, so a sensitive value goes out as any.
    if (auto cookies = config.cookie_store->cookies(request.url)) {
      const std::string line = "cookie: " + cookies->text;
      if (curl_slist* grown = curl_slist_append(header_list_, line.c_str())) header_list_ = grown;
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

  if (curl_multi_add_handle(multi_->handle(), e) != CURLM_OK) {
    error = builder_error("the transport could not start the transfer");
    return false;
  }
  in_multi_ = true;
  return true;
}

// Turns libcurl's result into a TransportError, in general by how far the transfer came: Connect
// before the request could go out, Request until the head is complete, Body after that. It asks
// the easy handle for details, so the handle must still exist.
TransportError Transfer::error_for(CURLcode code) const {
  using Kind = TransportError::Kind;
  long connect_code = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  long os_error = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // This time stays 0 until the connection, TLS handshake included, is ready for the request.
  const bool connecting = pretransfer == 0;
  const Kind late_kind = head_complete_ ? Kind::Body : Kind::Request;

  // Prefers the system's own error code; the fallback kind stands in when libcurl recorded none.
  auto io = [&](IoErrorKind fallback) {
    return os_error != 0 ? share_error(IoError::from_os(static_cast<int>(os_error)))
                         : share_error(IoError::of_kind(fallback));
  };
  // The TlsError goes inside an IoError, and is_tls_protocol_negotiation_failure steps into that
  // inner error to read its kind and alert.
  auto tls = [&](TlsError error) {
    return TransportError(
        Kind::Connect,
        share_error(IoError::with_inner(IoErrorKind::Other, share_error(std::move(error)))),
        url_text_);
  };

  // Looked at before the code: when a proxy answers CONNECT with 407, for example, the status says
  // more than libcurl's general error. 0 means that no CONNECT was answered.
  if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    return TransportError(
        Kind::Connect,
        share_error(IoError::with_inner(IoErrorKind::Other,
                                        share_error(TunnelError(static_cast<int>(connect_code))))),
        url_text_);
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      TransportError error(Kind::Timeout, share_error(IoError::of_kind(IoErrorKind::TimedOut)),
                           url_text_);
      // Tells a connection that took too long from an answer that did.
      error.set_connect_stage(connecting);
      return error;
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: {
      const char* host = nullptr;
      std::string name;
      // Without a configured proxy the name came from the environment, and the error then carries
      // an empty one.
      if (code == CURLE_COULDNT_RESOLVE_PROXY) {
        name = client_->config.proxy ? client_->config.proxy->url() : std::string();
      } else {
        name = url_text_;
      }
      (void)host;
      return TransportError(
          Kind::Connect,
          share_error(IoError::with_inner(
              IoErrorKind::Other,
              share_error(ResolveError(code == CURLE_COULDNT_RESOLVE_PROXY, std::move(name))))),
          url_text_);
    }
    case CURLE_COULDNT_CONNECT:
      return TransportError(Kind::Connect, io(IoErrorKind::ConnectionRefused), url_text_);
    case CURLE_PEER_FAILED_VERIFICATION: {
      // The code seen by on_tls_verify comes first, then libcurl's own result. When both are 0 the
      // chain was accepted, so the mismatch is put down to the host name.
      long verify = tls_->verify_code;
      if (verify == 0) curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
      return verify != 0 ? tls(TlsError(TlsError::Kind::CertificateUntrusted, verify))
                         : tls(TlsError(TlsError::Kind::CertificateName));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED:
      // A refused certificate can also end as a plain handshake failure. The recorded code keeps
      // it apart from a protocol problem, which the TLS backend fallback would retry.
      if (tls_->verify_code != 0) {
        return tls(TlsError(TlsError::Kind::CertificateUntrusted, tls_->verify_code));
      }
      return tls(TlsError(TlsError::Kind::Handshake, 0, tls_->alert, tls_->alert_sent));
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return tls(TlsError(TlsError::Kind::Configuration));
    case CURLE_GOT_NOTHING:
      return TransportError(
          Kind::Request,
          share_error(IoError::with_message(IoErrorKind::UnexpectedEof,
                                            "connection closed before message completed")),
          url_text_);
    case CURLE_PARTIAL_FILE:
      return TransportError(Kind::Body,
                            share_error(ProtocolError(ProtocolError::Kind::IncompleteBody)));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // One code covers three cases: a connection that did not come up, a request without an
      // answer, and a body cut short. The last goes without the URL.
      return TransportError(connecting ? Kind::Connect : late_kind,
                            io(IoErrorKind::ConnectionReset),
                            late_kind == Kind::Body ? std::string() : url_text_);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportError(
          late_kind, share_error(ProtocolError(ProtocolError::Kind::MalformedHead)), url_text_);
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportError(Kind::Decode,
                            share_error(ProtocolError(ProtocolError::Kind::MalformedBody)));
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportError(late_kind, share_error(ProtocolError(ProtocolError::Kind::Http2)),
                            url_text_);
    case CURLE_WRITE_ERROR:
      // A callback stopped the transfer by returning something other than the length it was given,
      // and left its reason here.
      if (callback_failure_) {
        return TransportError(
            late_kind == Kind::Body && !trailers_.empty() ? Kind::Body : late_kind,
            callback_failure_, url_text_);
      }
      return TransportError(late_kind, share_error(IoError::of_kind(IoErrorKind::Other)),
                            url_text_);
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses a header line beyond its own limit this way.
      if (!head_complete_) {
        return TransportError(Kind::Request,
                              share_error(ProtocolError(ProtocolError::Kind::HeadTooLarge)),
                              url_text_);
      }
      return TransportError(late_kind, share_error(IoError::of_kind(IoErrorKind::OutOfMemory)));
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportError(Kind::Builder, share_error(MessageError(curl_easy_strerror(code))),
                            url_text_);
    default:
      return TransportError(connecting ? Kind::Connect : late_kind,
                            share_error(MessageError(curl_easy_strerror(code))), url_text_);
  }
}

// ---------------------------------------------------------------------------------------
// Body

TransportBody::TransportBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

// Stops the current transfer before taking over the other one. The comparison keeps an assignment
// to itself from ending its own transfer.
TransportBody& TransportBody::operator=(TransportBody&& other) noexcept {
  if (this != &other) {
    abandon();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

TransportBody::~TransportBody() {
  abandon();
}

// Letting go of a half-read body ends its transfer. libcurl then closes an HTTP/1.1 connection,
// since the rest of the answer is still to come on it.
void TransportBody::abandon() {
  if (transfer_) transfer_->abandon();
  transfer_.reset();
}

// Hands out what is stored before it looks at done_, so bytes that came ahead of a failure still
// reach the caller. After them comes the error, or the trailers if there are some, and then an
// empty optional that marks the end and is returned again on later calls.
asio::awaitable<std::expected<std::optional<BodyFrame>, TransportError>>
TransportBody::next_frame() {
  if (!transfer_) co_return std::optional<BodyFrame>();
  // A share of its own keeps the transfer alive while this coroutine is suspended, even if the
  // body lets go of it meanwhile.
  const std::shared_ptr<Transfer> transfer = transfer_;
  auto take_frame = [&transfer] {
    std::string frame;
    // Frames in ready_ are older than frame_, so they go first. The frame must be out of its place
    // before resume, because on_write may run inside that call and needs the room.
    if (!transfer->ready_.empty()) {
      frame = std::move(transfer->ready_.front());
      transfer->ready_.pop_front();
    } else {
      frame = std::move(transfer->frame_);
      // A moved-from string may still hold text, and both on_write and the loop below test it for
      // emptiness.
      transfer->frame_.clear();
    }
    // Taking the frame lets the transfer go on; libcurl may hand over its held data now.
    transfer->resume();
    return frame;
  };
  for (;;) {
    if (transfer->decoder_) {
      // The decoder is drained before it is fed the next frame; an empty result means that it
      // needs more input.
      auto decoded = transfer->decoder_->decode(frame_limit);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      if (!decoded->empty()) co_return BodyFrame{std::move(*decoded)};
      if (!transfer->ready_.empty() || !transfer->frame_.empty()) {
        transfer->decoder_->feed(take_frame());
        continue;
      }
    } else if (!transfer->ready_.empty() || !transfer->frame_.empty()) {
      co_return BodyFrame{take_frame()};
    }
    if (transfer->done_) {
      if (transfer->result_ != CURLE_OK)
        co_return std::unexpected(transfer->error_for(transfer->result_));
      // Trailers are handed out once, and only after a transfer that ended without an error.
      if (!transfer->trailers_.empty() && !transfer->trailers_delivered_) {
        transfer->trailers_delivered_ = true;
        co_return BodyFrame{transfer->trailers_};
      }
      co_return std::optional<BodyFrame>();
    }
    if (!co_await transfer->wait()) {
      co_return std::unexpected(TransportError(TransportError::Kind::Body,
                                               share_error(IoError::of_kind(IoErrorKind::Other))));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Client

TransportClient::TransportClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

TransportClient::~TransportClient() = default;

const TransportConfig& TransportClient::config() const {
  return state_->config;
}

namespace {

// The system roots as client builds add them, read once for each value of SSL_CERT_FILE and
// SSL_CERT_DIR: reading the whole store for every client cost more than its connections.
std::shared_ptr<const RootStore> system_roots() {
  struct Cache {
    std::mutex mutex;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    std::shared_ptr<const RootStore> roots;
  };
  static Cache* const cache = new Cache;  // never destroyed: clients may outlive static teardown
  auto file = platform::get_environment_variable("SSL_CERT_FILE");
  auto dir = platform::get_environment_variable("SSL_CERT_DIR");
  // Held during the load too, so of several builds that start together one reads the system's
  // store and the others wait for its result.
  const std::lock_guard lock(cache->mutex);
  if (!cache->roots || file != cache->file || dir != cache->dir) {
    // A reload makes a new object, and root_store_for relies on that: it compares the pointers to
    // see whether the system roots are still the same.
    cache->roots = std::make_shared<const RootStore>(load_native_roots());
    cache->file = std::move(file);
    cache->dir = std::move(dir);
  }
  return cache->roots;
}

// The built-in roots (the system's ROOT store; on POSIX the TLS library's default locations,
// which honour SSL_CERT_FILE and SSL_CERT_DIR; the library's own defaults are no store of
// Windows) and the added ones, as one store for the client's TLS contexts. Clients built with
// the same roots share the store of the last such build: filling one took longer than the
// rest of a build. No context changes a store it is given.
std::expected<std::shared_ptr<X509_STORE>, TransportError> root_store_for(
    const TransportConfig& config) {
  struct Last {
    std::mutex mutex;
    std::shared_ptr<const RootStore> system;
    std::vector<std::string> added;
    std::shared_ptr<X509_STORE> store;
  };
  static Last* const last = new Last;  // never destroyed: clients may outlive static teardown
  std::shared_ptr<const RootStore> system = config.builtin_roots ? system_roots() : nullptr;
  std::vector<std::string> added;
  added.reserve(config.roots.size());
  for (const TransportCertificate& root : config.roots) added.push_back(root.der());
  {
    const std::lock_guard lock(last->mutex);
    // Added roots are compared by their DER bytes and in order, so the same two certificates in
    // reverse order lead to a new store.
    if (last->store && last->system == system && last->added == added) return last->store;
  }

  // Filled without the lock. Two builds may do this at once; both get a store of their own, and
  // the one that finishes last is remembered.
  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) return std::unexpected(builder_error("out of memory"));
  std::shared_ptr<X509_STORE> store(raw, StoreFree());
  if (system) {
    for (const auto& anchor : system->anchors()) X509_STORE_add_cert(raw, anchor.get());
  }
  for (const TransportCertificate& root : config.roots) {
    // Owns a certificate that had to be parsed here. The store takes its own reference, so this
    // one may go at the end of the turn.
    X509Ptr parsed;
    X509* cert = root.parsed().get();
    if (cert == nullptr) {
      parsed = parse_der(root.der());
      cert = parsed.get();
    }
    if (cert == nullptr) return std::unexpected(builder_error("invalid root certificate"));
    X509_STORE_add_cert(raw, cert);
  }
  ERR_clear_error();

  const std::lock_guard lock(last->mutex);
  last->system = std::move(system);
  last->added = std::move(added);
  last->store = store;
  return store;
}

}  // namespace

// Takes the slow steps ahead of the first build: libcurl's set-up, the crypto provider, the system
// roots and a first TLS context. The context is thrown away, since what counts is the work done on
// the way, and failures are not reported here.
void prepare_transport() {
  init_curl_once();
  utils::tls_provider::ensure_crypto_provider();
  auto provider = utils::tls_provider::installed_crypto_provider();
  if (!provider) provider = utils::tls_provider::default_crypto_provider();
  (void)system_roots();
  if (SSL_CTX* context = SSL_CTX_new(TLS_client_method())) {
    (void)configure_system_tls(context, *provider);
    SSL_CTX_free(context);
  }
  ERR_clear_error();
}

// Parses the certificates, the key and the pipe path now, so a bad one fails here and not in the
// middle of a connection. Being callable on an rvalue only marks the builder as used up, since
// config_ is moved out.
std::expected<std::shared_ptr<TransportClient>, TransportError> TransportBuilder::build() && {
  init_curl_once();
  auto state = std::make_shared<TransportClient::State>();
  state->config = std::move(config_);
  const TransportConfig& config = state->config;

  // The system backend does not ask for a process-wide provider; it uses one that is installed
  // already and otherwise the default.
  if (config.tls_backend == TlsBackend::TlsLibrary) utils::tls_provider::ensure_crypto_provider();
  state->provider = utils::tls_provider::installed_crypto_provider();
  if (!state->provider) state->provider = utils::tls_provider::default_crypto_provider();
  state->tls13_suites = state->provider->tls13_suite_list();
  state->tls12_suites = state->provider->tls12_suite_list();
  state->groups = state->provider->group_list();

  auto roots = root_store_for(config);
  if (!roots) return std::unexpected(std::move(roots.error()));
  state->roots = std::move(*roots);

  if (config.identity) {
    for (const std::string& der : config.identity->certificate_chain) {
      X509Ptr cert = parse_der(der);
      if (!cert) return std::unexpected(builder_error("invalid client certificate"));
      state->identity_chain.push_back(std::move(cert));
    }
    const auto* key_data =
        reinterpret_cast<const unsigned char*>(config.identity->private_key.data());
    state->identity_key.reset(d2i_AutoPrivateKey(
        nullptr, &key_data, static_cast<long>(config.identity->private_key.size())));
    // An empty chain is refused as well, since on_ssl_context takes its front without looking.
    if (!state->identity_key || state->identity_chain.empty()) {
      return std::unexpected(builder_error("invalid client identity"));
    }
  }

  if (config.named_pipe) {
    auto address = platform::pipe_client_address(*config.named_pipe);
    if (!address) return std::unexpected(builder_error("invalid named pipe path"));
    if (platform::pipe_is_unix_socket()) {
      state->socket_path = std::move(*address);
    } else {
      // The form is host:port:new-host:new-port. The two empty leading fields match any host and
      // port, and the empty last one keeps the request's port, so only the host changes.
      state->relayed_connect_to.reset(curl_slist_append(nullptr, "::127.0.0.1:"));
      if (!state->relayed_connect_to) return std::unexpected(builder_error("out of memory"));
      state->relayed_pipe = std::move(*address);
    }
  }
  return std::shared_ptr<TransportClient>(new TransportClient(std::move(state)));
}

// Returns once the head is complete, while the body still flows into the Transfer that the
// returned TransportBody holds. Failures up to that point come back from here, later ones from
// next_frame.
asio::awaitable<std::expected<TransportResponse, TransportError>> TransportClient::execute(
    TransportRequest request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (state_->config.https_only && request.url.scheme() != "https") {
    co_return std::unexpected(builder_error("URL scheme is not allowed"));
  }
  if (request.url.scheme() != "https" && request.url.scheme() != "http") {
    co_return std::unexpected(builder_error("URL scheme is not allowed"));
  }
  // The client's connections live on the loop of the task that sends; a client used on a
  // new loop (the old one gone) starts a new pool there.
  std::shared_ptr<Multi> multi;
  {
    const std::lock_guard lock(state_->multi_mutex);
    // A Multi's sockets and timer are tied to its executor, so it cannot move to another loop with
    // the client. Transfers that still run on the old one hold their own share of it.
    if (!state_->multi || state_->multi->closed() || state_->multi->executor() != executor) {
      state_->multi = std::make_shared<Multi>(executor);
      asio::use_service<MultiRegistry>(asio::query(executor, asio::execution::context))
          .add(state_->multi);
    }
    multi = state_->multi;
  }

  auto transfer = std::make_shared<Transfer>(multi, state_, executor);
  TransportError start_error(TransportError::Kind::Builder, nullptr);
  if (!transfer->start(request, request_target(request.url), start_error)) {
    co_return std::unexpected(std::move(start_error));
  }
  while (!transfer->head_complete_ && !transfer->done_) {
    if (!co_await transfer->wait()) {
      transfer->abandon();
      co_return std::unexpected(TransportError(TransportError::Kind::Request,
                                               share_error(IoError::of_kind(IoErrorKind::Other)),
                                               transfer->url_text_));
    }
  }
  if (!transfer->head_complete_) {
    // The transfer ended before a final head was complete. When libcurl reports no error of its
    // own, the head counts as malformed.
    if (transfer->result_ != CURLE_OK)
      co_return std::unexpected(transfer->error_for(transfer->result_));
    co_return std::unexpected(TransportError(
        TransportError::Kind::Request,
        share_error(ProtocolError(ProtocolError::Kind::MalformedHead)), transfer->url_text_));
  }

  TransportResponse response;
  response.status = transfer->status_;
  response.version = transfer->version_;
  response.headers = transfer->headers_;
  response.url = request.url;
  // It makes no difference if body data arrived before this line: on_write stores it as it came,
  // and decoding starts only in next_frame.
  transfer->decoder_ = ContentDecoder::for_codings(response.headers.values("content-encoding"));
  const bool decoded = transfer->decoder_.has_value();
  // These answers carry no body, even when their head states a length, as the answer to HEAD may.
  const bool empty_body = transfer->head_body_less_ || response.status == 204 ||
                          response.status == 304 || response.status < 200;
  // A transfer coding overrides a stated length: the body ends where its coding says.
  const bool transfer_coded = response.headers.contains("transfer-encoding");
  // A stated length counts the bytes on the wire, so it is passed on only for a body that is
  // neither decoded nor transfer coded.
  if (empty_body) {
    response.content_length = 0;
  } else if (!decoded && !transfer_coded && transfer->stated_length_) {
    const std::string& length = *transfer->stated_length_;
    // The largest number of 19 digits, 9999999999999999999, is below 2^64 = 18446744073709551616,
    // so stoull cannot overflow. Longer values are not used.
    if (!length.empty() && length.size() <= 19 &&
        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      response.content_length = std::stoull(length);
    }
  }
  // Runs for redirects and error statuses too, and before the caller sees the response, so a
  // request made next can already carry the new cookies.
  if (state_->config.cookie_store) {
    const auto values = response.headers.values("set-cookie");
    if (!values.empty()) state_->config.cookie_store->set_cookies(values, request.url);
  }
  // From here on the body holds the transfer, and dropping the response ends it.
  response.body = TransportBody(std::move(transfer));
  co_return response;
}

}  // namespace http_client
