#pragma once
// The file calls a test executable makes, recorded and, when asked, made to fail. Only an
// executable linked with -Wl,--wrap=fsync -Wl,--wrap=rename -Wl,--wrap=unlink routes those
// calls through here; everywhere else they stay the system's own.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct FileCall {
  std::string call;  // "fsync", "rename" or "unlink"
  std::filesystem::path path;
  std::filesystem::path target;  // rename's new name
  friend bool operator==(const FileCall&, const FileCall&) = default;
};

// Records while it lives; one recorder at a time.
class FileCallLog {
 public:
  FileCallLog();
  ~FileCallLog();
  FileCallLog(const FileCallLog&) = delete;
  FileCallLog& operator=(const FileCallLog&) = delete;

  // Every later call of that kind fails with `err` and changes nothing (it is recorded).
  void fail(std::string_view call, int err);
  std::vector<FileCall> calls() const;
};

}  // namespace test_support
