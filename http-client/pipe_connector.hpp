#pragma once
// The transport's connection to a named pipe where libcurl cannot open the pipe itself: its
// connections are sockets, and on Windows a named pipe is none. libcurl gets a socket of its
// own that it connects to a one-connection loopback listener; the connection from that
// socket's address (anybody else's is closed) is relayed to a client open of the pipe until
// either side ends.

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace http_client {

struct PipeConnection {
  platform::Handle socket;              // for libcurl, not yet connected
  boost::asio::ip::tcp::endpoint peer;  // where libcurl is to connect it
};

// Opens the pipe `pipe_path` ("\\.\pipe\NAME") for one connection of libcurl's, whose socket
// has the family, type and protocol given. The relay runs on the loop of `executor`. A pipe
// with no free instance is opened again once the server has created its next one.
platform::Result<PipeConnection> open_pipe_connection(const boost::asio::any_io_executor& executor,
                                                      const std::string& pipe_path, int family,
                                                      int type, int protocol);

}  // namespace http_client
