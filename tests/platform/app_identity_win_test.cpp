#include <gtest/gtest.h>
#include <windows.h>
#include <shobjidl.h>

#include "platform/app_identity.h"

namespace varnock {
namespace {

std::wstring current_identity() {
  PWSTR id = nullptr;
  if (FAILED(GetCurrentProcessExplicitAppUserModelID(&id)) || id == nullptr) return {};
  std::wstring copy(id);
  CoTaskMemFree(id);
  return copy;
}

TEST(WindowsAppIdentity, TheShellReadsBackTheIdentitySet) {
  set_platform_app_identity();
  EXPECT_EQ(current_identity(), L"Varnock.Desktop.Scanner");

  EXPECT_TRUE(set_windows_app_identity("Varnock.Test.\xC3\x96"));  // UTF-8 reaches the shell as UTF-16
  EXPECT_EQ(current_identity(), L"Varnock.Test.\u00D6");
}

TEST(WindowsAppIdentity, RefusesWhatTheShellCannotTake) {
  ASSERT_TRUE(set_windows_app_identity());
  EXPECT_FALSE(set_windows_app_identity(""));
  EXPECT_FALSE(set_windows_app_identity("bad \xFF utf-8"));
  EXPECT_EQ(current_identity(), L"Varnock.Desktop.Scanner") << "a refused identity leaves the old one";
}

}  // namespace
}  // namespace varnock
