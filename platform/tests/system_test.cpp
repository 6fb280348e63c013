#include "platform/system.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace platform {
namespace {

TEST(SystemTest, FileTimeCountsFrom1601InHundredNanoseconds) {
  const auto before = std::chrono::system_clock::now();
  const std::uint64_t file_time = get_system_time_precise_as_file_time();
  const auto after = std::chrono::system_clock::now();
  auto to_file_time = [](std::chrono::system_clock::time_point t) {
    return unix_epoch_as_file_time +
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) /
               100;
  };
  EXPECT_LE(to_file_time(before), file_time);
  EXPECT_GE(to_file_time(after), file_time);
}

TEST(SystemTest, ProcessIdIsOurs) {
  EXPECT_EQ(get_current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(SystemTest, RandomNamesUseLettersAndDigitsAndDiffer) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 200; ++i) {
    auto name = random_name(6);
    ASSERT_TRUE(name);
    ASSERT_EQ(name->size(), 6u);
    for (char ch : *name) {
      EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))
          << *name;
      characters.insert(ch);
    }
    seen.insert(*name);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 1200 draws leave a character of the 62 unseen with a chance far below one in a billion.
  EXPECT_EQ(characters.size(), 62u);
}

}  // namespace
}  // namespace platform
