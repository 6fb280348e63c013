#include "platform/pipe_path.hpp"

namespace platform {

namespace {
constexpr std::uint32_t invalid_name = 123;
constexpr std::uint32_t filename_too_long = 206;
constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\";
// The whole name of a pipe is at most 256 characters.
constexpr std::size_t longest_pipe_path = 256;
}  // namespace

// On Windows a client opens the pipe's own name.
Result<std::string> pipe_client_address(std::string_view pipe_path) {
  if (!pipe_path.starts_with(pipe_prefix)) return fail(invalid_name);
  const std::string_view name = pipe_path.substr(pipe_prefix.size());
  if (name.empty() || name.find('\\') != std::string_view::npos) return fail(invalid_name);
  if (pipe_path.size() > longest_pipe_path) return fail(filename_too_long);
  return std::string(pipe_path);
}

bool pipe_is_unix_socket() {
  return false;
}

}  // namespace platform
