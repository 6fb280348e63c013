#include "platform/pipe_path.hpp"

#include <sys/un.h>
#include <unistd.h>

#include "platform/environment.hpp"

namespace platform {

namespace {
constexpr std::uint32_t invalid_name = 123;
constexpr std::uint32_t filename_too_long = 206;
constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\";
}  // namespace

Result<std::string> pipe_client_address(std::string_view pipe_path) {
  if (!pipe_path.starts_with(pipe_prefix)) return fail(invalid_name);
  const std::string_view name = pipe_path.substr(pipe_prefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return fail(invalid_name);
  }
  std::string directory;
  if (auto runtime = get_environment_variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    directory = *runtime;
  } else {
    directory = "/tmp/kiv-pipes-" + std::to_string(::getuid());
  }
  std::string address = directory + "/" + std::string(name);
  // The terminating NUL must fit as well.
  if (address.size() >= sizeof(sockaddr_un{}.sun_path)) return fail(filename_too_long);
  return address;
}

bool pipe_is_unix_socket() {
  return true;
}

}  // namespace platform
