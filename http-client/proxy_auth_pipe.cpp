#include "http-client/proxy_auth_pipe.hpp"

namespace http_client {

// Windows-integrated proxy authentication is not part of this client yet: every request
// keeps the proxy's refusal.
boost::asio::awaitable<std::expected<WindowsProxyPipe, IoError>> start_proxy_auth_pipe(
    std::optional<std::chrono::milliseconds>, std::string, utils::url::Url, HttpClientSettings) {
  co_return std::unexpected(
      IoError::with_message(IoErrorKind::Other, "Windows proxy authentication is not available"));
}

}  // namespace http_client
