#pragma once
// The named pipe through which a one-off transport client reaches the target over
// Windows-authenticated proxy tunnels: each connection on the pipe gets a tunnel of its own
// (the first one the tunnel opened before the pipe existed), and bytes are copied both ways.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http-client/client_builder.hpp"
#include "http-client/error_chain.hpp"
#include "http-client/tls_client_config.hpp"
#include "http-client/windows_proxy_auth.hpp"
#include "utils/url/url.hpp"

namespace http_client {

// Owns the pipe's accept loop: dropping it stops the loop (no new connection can be made);
// connections already served keep their tunnels until they end.
class WindowsProxyPipe {
 public:
  struct AcceptTask;
  WindowsProxyPipe(std::string path, std::shared_ptr<AcceptTask> accept_task)
      : path_(std::move(path)), accept_task_(std::move(accept_task)) {}
  WindowsProxyPipe(WindowsProxyPipe&&) noexcept = default;
  WindowsProxyPipe& operator=(WindowsProxyPipe&&) noexcept;
  WindowsProxyPipe(const WindowsProxyPipe&) = delete;
  WindowsProxyPipe& operator=(const WindowsProxyPipe&) = delete;
  ~WindowsProxyPipe();

  // "\\.\pipe\ulvan-proxy-auth-<process id>-<counter>"
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<AcceptTask> accept_task_;
};

// Opens the first tunnel, then creates the pipe. Kind TimedOut means the time limit ran out
// before the tunnel opened; any other error means there is no pipe.
boost::asio::awaitable<std::expected<WindowsProxyPipe, IoError>> start_proxy_auth_pipe(
    std::optional<std::chrono::milliseconds> time_limit, std::string proxy_url,
    utils::url::Url target, HttpClientSettings settings);

// The tunnel, or TimedOut ("proxy authentication timed out") when the limit runs out first.
boost::asio::awaitable<std::expected<AuthenticatedTunnel, IoError>> open_tunnel_within_limit(
    std::string proxy_url, utils::url::Url target, SharedTlsClientConfig tls,
    std::optional<std::chrono::milliseconds> time_limit);

}  // namespace http_client
