#pragma once
// The authenticated tunnel through a proxy that demands Windows-integrated authentication,
// served on a local named pipe that a one-off transport client connects through.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http-client/client_builder.hpp"
#include "http-client/error_chain.hpp"
#include "utils/url/url.hpp"

namespace http_client {

// The pipe of one tunnel. Dropping it stops accepting connections on the pipe; a connection
// already made keeps its tunnel until it ends.
class WindowsProxyPipe {
 public:
  WindowsProxyPipe(std::string path, std::function<void()> close)
      : path_(std::move(path)), close_(std::move(close)) {}
  WindowsProxyPipe(WindowsProxyPipe&& other) noexcept
      : path_(std::move(other.path_)), close_(std::exchange(other.close_, nullptr)) {}
  WindowsProxyPipe& operator=(WindowsProxyPipe&&) = delete;
  ~WindowsProxyPipe() {
    if (close_) close_();
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::function<void()> close_;
};

// Opens the first tunnel to `target` through the proxy within `time_limit` and serves it on
// a new pipe. `TimedOut` means the limit ran out; any other error means no pipe exists.
boost::asio::awaitable<std::expected<WindowsProxyPipe, IoError>> start_proxy_auth_pipe(
    std::optional<std::chrono::milliseconds> time_limit, std::string proxy_url,
    utils::url::Url target, HttpClientSettings settings);

}  // namespace http_client
