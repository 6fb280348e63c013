#pragma once
// Sets or clears one variable of the test process until the end of the scope.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace test_support {

class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  // A null value clears the variable.
  ScopedVariable(std::string name, const char* value)
      : ScopedVariable(std::move(name),
                       value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
#ifdef _WIN32
    // The C runtime passes the change on to the process environment. It has no empty
    // variables: an empty value clears the variable here.
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace test_support
