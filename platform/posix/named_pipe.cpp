#include "platform/named_pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/environment.hpp"
#include "platform/pipe_path.hpp"
#include "platform/posix/posix_support.hpp"
#include "platform/unicode.hpp"

namespace platform {

namespace {

constexpr std::uint32_t pipe_busy = 231;

// The listening socket of one pipe name; its file goes with it.
struct Listener {
  int fd = -1;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  ~Listener() {
    // Remove the file only while it is still ours: a later server may have replaced it.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
};

// The names this process serves. A connected instance keeps its name's listener alive until
// the next instance of the name exists (or it is closed), so that a server that creates its
// next instance right after a connection never lets the name vanish in between.
struct NameEntry {
  std::weak_ptr<Listener> listener;
  std::shared_ptr<Listener> bridge;
  std::uint64_t bridge_owner = 0;
  std::uint32_t instances = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, NameEntry> names;
  std::uint64_t next_id = 1;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// The private directory of the user's pipes: created 0700 when missing, refused (5) when it
// is not a directory of the user's own that only the user can reach.
Result<void> ensure_pipe_directory(const std::string& address) {
  if (auto runtime = get_environment_variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    return {};
  }
  const std::string directory = address.substr(0, address.rfind('/'));
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(error_from_errno(errno, true));
  }
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(error_from_errno(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
    return fail(win32_error::access_denied);
  }
  return {};
}

// True when a server accepts connections on the socket file.
bool accepts_connections(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const sockaddr_un address = socket_address(path);
  const int rc = posix::retry_interrupted([&] {
    return ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  ::close(probe);
  return rc == 0;
}

Result<std::shared_ptr<Listener>> bind_listener(const std::string& path) {
  auto listener = std::make_shared<Listener>();
  listener->path = path;
  listener->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener->fd < 0) return std::unexpected(error_from_errno(errno));
  const sockaddr_un address = socket_address(path);
  const auto bind = [&] {
    return ::bind(listener->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  };
  if (bind() != 0) {
    if (errno != EADDRINUSE) return std::unexpected(error_from_errno(errno));
    // Someone else's live server, or anything that is not a socket, keeps the name.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || accepts_connections(path)) {
      return fail(win32_error::access_denied);
    }
    ::unlink(path.c_str());
    if (bind() != 0) return std::unexpected(error_from_errno(errno));
  }
  if (::listen(listener->fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(error_from_errno(err));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    listener->device = info.st_dev;
    listener->inode = info.st_ino;
  }
  return listener;
}

}  // namespace

struct NamedPipeInstance::State {
  std::string address;
  std::uint64_t id = 0;
  std::shared_ptr<Listener> listener;  // while no client is connected
  Handle connection;
  bool connected = false;
  std::uint32_t out_buffer = 0;
  std::uint32_t in_buffer = 0;

  ~State() {
    Registry& names = registry();
    std::lock_guard lock(names.mutex);
    const auto entry = names.names.find(address);
    if (entry == names.names.end()) return;
    if (entry->second.bridge_owner == id) {
      entry->second.bridge.reset();
      entry->second.bridge_owner = 0;
    }
    // The listener may close here: inside the lock, so a new server of the name never meets
    // a half-closed one.
    listener.reset();
    if (--entry->second.instances == 0 && entry->second.listener.expired()) {
      names.names.erase(entry);
    }
  }
};

NamedPipeInstance::NamedPipeInstance() = default;
NamedPipeInstance::NamedPipeInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
NamedPipeInstance::NamedPipeInstance(NamedPipeInstance&&) noexcept = default;
NamedPipeInstance& NamedPipeInstance::operator=(NamedPipeInstance&&) noexcept = default;
NamedPipeInstance::~NamedPipeInstance() = default;

bool NamedPipeInstance::connected() const {
  return state_ && state_->connected;
}

NativeHandle NamedPipeInstance::handle() const {
  if (!state_) return invalid_native_handle;
  if (state_->connected) return state_->connection.native();
  return state_->listener ? state_->listener->fd : invalid_native_handle;
}

Handle NamedPipeInstance::release_connection() {
  if (!state_ || !state_->connected) return Handle();
  return std::move(state_->connection);
}

Result<NamedPipeInstance> create_named_pipe(std::u16string_view name, std::uint32_t open_mode,
                                            std::uint32_t /*mode*/, std::uint32_t max_instances,
                                            std::uint32_t out_buffer_size,
                                            std::uint32_t in_buffer_size,
                                            std::uint32_t /*default_timeout_ms*/,
                                            PipeSecurity /*security*/) {
  // Only local clients exist here, so rejecting remote ones needs nothing, and every
  // connection is in byte mode. The directory is the user's alone, whatever security asks.
  auto address = pipe_client_address(wtf8_from_utf16(name));
  if (!address) return std::unexpected(address.error());
  if (auto directory = ensure_pipe_directory(*address); !directory) {
    return std::unexpected(directory.error());
  }
  Registry& names = registry();
  std::lock_guard lock(names.mutex);
  NameEntry& entry = names.names[*address];
  std::shared_ptr<Listener> listener = entry.listener.lock();
  const bool first = (open_mode & pipe_open_mode::first_pipe_instance) != 0;
  if (listener && first) return fail(win32_error::access_denied);
  if (max_instances < pipe_unlimited_instances && entry.instances >= max_instances) {
    return fail(pipe_busy);
  }
  if (!listener) {
    auto bound = bind_listener(*address);
    if (!bound) {
      if (entry.instances == 0) names.names.erase(*address);
      return std::unexpected(bound.error());
    }
    listener = std::move(*bound);
    entry.listener = listener;
  }
  entry.bridge.reset();
  entry.bridge_owner = 0;
  ++entry.instances;
  auto state = std::make_unique<NamedPipeInstance::State>();
  state->address = *address;
  state->id = names.next_id++;
  state->listener = std::move(listener);
  state->out_buffer = out_buffer_size;
  state->in_buffer = in_buffer_size;
  return NamedPipeInstance(std::move(state));
}

Result<bool> connect_named_pipe(NamedPipeInstance& instance) {
  NamedPipeInstance::State* state = instance.state();
  if (state == nullptr) return fail(win32_error::invalid_handle);
  if (state->connected) return true;
  const int fd = posix::retry_interrupted([&] {
    return ::accept4(state->listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  });
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(error_from_errno(errno));
  }
  const int out = static_cast<int>(state->out_buffer);
  const int in = static_cast<int>(state->in_buffer);
  if (out > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out, sizeof out);
  if (in > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &in, sizeof in);
  state->connection = Handle(fd);
  state->connected = true;
  Registry& names = registry();
  std::lock_guard lock(names.mutex);
  NameEntry& entry = names.names[state->address];
  entry.bridge = std::move(state->listener);
  entry.bridge_owner = state->id;
  return true;
}

Result<Handle> open_named_pipe(std::u16string_view name) {
  auto address = pipe_client_address(wtf8_from_utf16(name));
  if (!address) return std::unexpected(address.error());
  Handle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(error_from_errno(errno));
  const sockaddr_un target = socket_address(*address);
  const int rc = posix::retry_interrupted([&] {
    return ::connect(static_cast<int>(socket.native()), reinterpret_cast<const sockaddr*>(&target),
                     sizeof target);
  });
  if (rc != 0) {
    // No server instance: the name does not exist, as Windows says it.
    if (errno == ECONNREFUSED || errno == ENOENT) return fail(win32_error::file_not_found);
    return std::unexpected(error_from_errno(errno));
  }
  return socket;
}

}  // namespace platform
