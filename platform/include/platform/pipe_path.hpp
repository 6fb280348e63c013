#pragma once
// Where a client reaches a named pipe "\\.\pipe\NAME". On POSIX a pipe is a Unix domain
// stream socket in a directory private to the user.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// The address a client connects to for the pipe path: on POSIX the socket file's path
// ($XDG_RUNTIME_DIR/NAME, else /tmp/kiv-pipes-<uid>/NAME). A path that is not of the pipe
// form gives 123 (invalid name); one that does not fit a socket address gives 206.
Result<std::string> pipe_client_address(std::string_view pipe_path);

}  // namespace platform
