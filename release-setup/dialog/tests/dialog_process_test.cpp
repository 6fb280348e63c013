// The dialog's environment: the three setup variables over what the program inherited.
#include "release-setup/dialog/dialog_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace release_setup::dialog {
namespace {

platform::EnvironmentBlock sorted(platform::EnvironmentBlock block) {
  std::sort(block.begin(), block.end());
  return block;
}

TEST(DialogProcessStart, SetupVariablesReplaceEachInheritedSpellingThatNamesThem) {
  const platform::EnvironmentBlock ours = {
      {"KIV_CODE_SETUP_EXE", "C:\\Users\\u\\Downloads\\kiv-code-setup.exe"},
      {"KIV_CODE_SETUP_MODE", "bootstrap"},
      {"KIV_CODE_SETUP_CONSENT", "neither"},
  };
  struct Case {
    const char* what;
    platform::EnvironmentBlock inherited;
    // What stays of the inherited block beside our three, by back end.
    platform::EnvironmentBlock kept_posix;
    platform::EnvironmentBlock kept_windows;
  };
  const std::vector<Case> cases = {
      {"none inherited", {{"PATH", "p"}}, {{"PATH", "p"}}, {{"PATH", "p"}}},
      {"the same spelling",
       {{"KIV_CODE_SETUP_EXE", "C:\\old.exe"},
        {"PATH", "p"},
        {"KIV_CODE_SETUP_MODE", "old"},
        {"KIV_CODE_SETUP_CONSENT", "both"}},
       {{"PATH", "p"}},
       {{"PATH", "p"}}},
      {"other cases of the names",
       {{"kiv_code_setup_exe", "C:\\other.exe"},
        {"Kiv_Code_Setup_Mode", "old"},
        {"PATH", "p"},
        {"kiv_code_setup_consent", "both"}},
       {{"kiv_code_setup_exe", "C:\\other.exe"},
        {"Kiv_Code_Setup_Mode", "old"},
        {"PATH", "p"},
        {"kiv_code_setup_consent", "both"}},
       {{"PATH", "p"}}},
      {"two spellings of one name",
       {{"KIV_CODE_SETUP_EXE", "C:\\old.exe"}, {"kiv_code_setup_EXE", "C:\\other.exe"}},
       {{"kiv_code_setup_EXE", "C:\\other.exe"}},
       {}},
      {"a longer name is another variable",
       {{"KIV_CODE_SETUP_EXE_", "x"}, {"kiv_code_setup_ex", "y"}},
       {{"KIV_CODE_SETUP_EXE_", "x"}, {"kiv_code_setup_ex", "y"}},
       {{"KIV_CODE_SETUP_EXE_", "x"}, {"kiv_code_setup_ex", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    platform::EnvironmentBlock expected = c.kept_windows;
#else
    platform::EnvironmentBlock expected = c.kept_posix;
#endif
    expected.insert(expected.end(), ours.begin(), ours.end());
    const platform::ProcessStart start =
        dialog_process_start("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                             ours[0].second, c.inherited);
    EXPECT_EQ(sorted(start.environment), sorted(expected));
  }
}

}  // namespace
}  // namespace release_setup::dialog
