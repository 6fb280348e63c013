#pragma once
// A certificate authority made in the test process (EC P-256), and the server certificates it
// issues, as PEM.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct IssuedCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Kiv Test Root");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }
  std::string certificate_der() const;

  // A server certificate for `names` (DNS names, or IPv4 addresses in dotted form), valid
  // from `not_before` to `not_after`.
  IssuedCertificate issue(
      const std::vector<std::string>& names,
      std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() -
                                                         std::chrono::hours(1),
      std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() +
                                                        std::chrono::hours(24)) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

// The names the local origin answers for: the download host, "localhost" and 127.0.0.1.
std::vector<std::string> origin_names();

}  // namespace test_support
