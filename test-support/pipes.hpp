#pragma once
// Anonymous pipes for tests, and this process's standard output sent into one for a while, so
// that what an inheriting child writes can be read back.

#include "platform/handle.hpp"

namespace test_support {

// A pipe whose ends no child inherits; throws when none can be made.
struct Pipe {
  platform::Handle reader;
  platform::Handle writer;
};
Pipe make_pipe();

#ifdef _WIN32
// Marks the handle for inheritance by every child started with inheritance on, the state a
// handle of another thread's start is in for a moment; throws when it cannot.
void make_inheritable(const platform::Handle& handle);
#endif

// Until destroyed (or restored), this process's standard output is the writing end of a new
// pipe; `reader()` reads what arrives there. Throws when the pipe cannot be put in place.
class StandardOutputPipe {
 public:
  StandardOutputPipe();
  ~StandardOutputPipe();
  StandardOutputPipe(const StandardOutputPipe&) = delete;
  StandardOutputPipe& operator=(const StandardOutputPipe&) = delete;

  // Puts the old standard output back and closes our writing end, so the reader sees the end
  // once every child that inherited it has gone.
  void restore();
  const platform::Handle& reader() const { return pipe_.reader; }

 private:
  Pipe pipe_;
  platform::NativeHandle saved_ = platform::invalid_native_handle;
  bool restored_ = false;
};

}  // namespace test_support
