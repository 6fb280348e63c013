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

// Whether a client reaches a pipe as a Unix domain socket at that address (POSIX), or only
// by opening the pipe itself (Windows, where a named pipe is no socket).
bool pipe_is_unix_socket();

}  // namespace platform
