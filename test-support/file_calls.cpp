#include "test-support/file_calls.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
}

namespace test_support {
namespace {

struct Recording {
  std::mutex mutex;
  bool active = false;
  std::vector<FileCall> calls;
  std::map<std::string, int, std::less<>> failures;
};

Recording& recording() {
  static Recording r;
  return r;
}

// Notes the call; gives the errno it is to fail with, if any.
std::optional<int> note(FileCall call) {
  Recording& r = recording();
  const std::lock_guard lock(r.mutex);
  if (!r.active) return std::nullopt;
  const auto failure = r.failures.find(call.call);
  r.calls.push_back(std::move(call));
  if (failure == r.failures.end()) return std::nullopt;
  return failure->second;
}

std::filesystem::path path_of(int fd) {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
}

int failed(int err) {
  errno = err;
  return -1;
}

}  // namespace

FileCallLog::FileCallLog() {
  Recording& r = recording();
  const std::lock_guard lock(r.mutex);
  r.active = true;
  r.calls.clear();
  r.failures.clear();
}

FileCallLog::~FileCallLog() {
  Recording& r = recording();
  const std::lock_guard lock(r.mutex);
  r.active = false;
  r.failures.clear();
}

void FileCallLog::fail(std::string_view call, int err) {
  Recording& r = recording();
  const std::lock_guard lock(r.mutex);
  r.failures[std::string(call)] = err;
}

std::vector<FileCall> FileCallLog::calls() const {
  Recording& r = recording();
  const std::lock_guard lock(r.mutex);
  return r.calls;
}

}  // namespace test_support

extern "C" {

int __wrap_fsync(int fd) {
  if (const auto err = test_support::note({"fsync", test_support::path_of(fd), {}})) {
    return test_support::failed(*err);
  }
  return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
  if (const auto err = test_support::note({"rename", from, to})) return test_support::failed(*err);
  return __real_rename(from, to);
}

int __wrap_unlink(const char* path) {
  if (const auto err = test_support::note({"unlink", path, {}})) return test_support::failed(*err);
  return __real_unlink(path);
}
}
