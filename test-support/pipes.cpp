#include "test-support/pipes.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace test_support {

Pipe make_pipe() {
#ifdef _WIN32
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) throw std::runtime_error("CreatePipe");
  return Pipe{platform::Handle(reinterpret_cast<platform::NativeHandle>(read_end)),
              platform::Handle(reinterpret_cast<platform::NativeHandle>(write_end))};
#else
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  return Pipe{platform::Handle(fds[0]), platform::Handle(fds[1])};
#endif
}

#ifdef _WIN32
void make_inheritable(const platform::Handle& handle) {
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(handle.native()), HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT)) {
    throw std::runtime_error("SetHandleInformation");
  }
}
#endif

StandardOutputPipe::StandardOutputPipe() : pipe_(make_pipe()) {
#ifdef _WIN32
  saved_ = reinterpret_cast<platform::NativeHandle>(::GetStdHandle(STD_OUTPUT_HANDLE));
  if (!::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(pipe_.writer.native()))) {
    throw std::runtime_error("SetStdHandle");
  }
#else
  saved_ = ::dup(1);
  if (saved_ < 0 || ::dup2(static_cast<int>(pipe_.writer.native()), 1) < 0) {
    throw std::runtime_error("dup2");
  }
#endif
}

void StandardOutputPipe::restore() {
  if (restored_) return;
  restored_ = true;
#ifdef _WIN32
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
#else
  ::dup2(static_cast<int>(saved_), 1);
  ::close(static_cast<int>(saved_));
#endif
  pipe_.writer.reset();
}

StandardOutputPipe::~StandardOutputPipe() {
  restore();
}

}  // namespace test_support
