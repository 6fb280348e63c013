// The application manifest of the built kiv-code-setup.exe as Windows reads it: the
// activation context that the system makes from the program's own manifest resource when it
// starts it. A Windows test program, run under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}: the supportedOS entry of Windows 10 and Windows 11.
constexpr GUID windows_10_and_11 = {
    0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};

std::wstring program_path() {
  const std::string path = KIV_SETUP_PROGRAM;
  return std::wstring(path.begin(), path.end());
}

class ProgramManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path_.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);  // CREATEPROCESS_MANIFEST_RESOURCE_ID
    context_ = ::CreateActCtxW(&request);
    ASSERT_NE(context_, INVALID_HANDLE_VALUE)
        << "no activation context from the program's manifest resource (error " << ::GetLastError()
        << ")";
  }
  void TearDown() override {
    if (context_ != INVALID_HANDLE_VALUE) ::ReleaseActCtx(context_);
  }

  bool query(ULONG what, void* out, std::size_t size) const {
    return ::QueryActCtxW(0, context_, nullptr, what, out, size, nullptr) != FALSE;
  }

  std::wstring path_ = program_path();
  HANDLE context_ = INVALID_HANDLE_VALUE;
};

TEST_F(ProgramManifest, RunsAsTheInvokerWithoutUiAccess) {
  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
  ASSERT_TRUE(query(RunlevelInformationInActivationContext, &level, sizeof level))
      << ::GetLastError();
  EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(level.UiAccess, 0u);
}

TEST_F(ProgramManifest, SupportsWindows10And11Only) {
  // The layout of Windows 10, whose elements carry a maximum tested version (mingw-w64's
  // header has the older, shorter element).
  struct Element {
    GUID id;
    ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
    ULONGLONG max_version_tested;
  };
  struct {
    DWORD count;
    Element elements[16];
  } compatibility{};
  ASSERT_TRUE(
      query(CompatibilityInformationInActivationContext, &compatibility, sizeof compatibility))
      << ::GetLastError();
  ASSERT_LE(compatibility.count, 16u);
  std::vector<GUID> systems;
  for (DWORD i = 0; i < compatibility.count; ++i) {
    const Element& element = compatibility.elements[i];
    if (element.type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) systems.push_back(element.id);
  }
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(std::memcmp(&systems[0], &windows_10_and_11, sizeof(GUID)), 0)
      << "the supportedOS entry is not that of Windows 10 and 11";
}

}  // namespace
