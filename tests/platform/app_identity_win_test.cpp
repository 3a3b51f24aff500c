#include <gtest/gtest.h>
#include <windows.h>
// after windows.h, which it needs
#include <shobjidl.h>

#include <optional>

#include "platform/app_identity.h"

namespace varnock {
namespace {

// The identity the shell holds for this process; nothing when the shell cannot tell (Wine keeps
// none: it accepts the identity and forgets it).
std::optional<std::wstring> current_identity() {
  PWSTR id = nullptr;
  const HRESULT result = GetCurrentProcessExplicitAppUserModelID(&id);
  if (result == E_NOTIMPL) return std::nullopt;
  std::wstring copy = SUCCEEDED(result) && id ? id : L"";
  CoTaskMemFree(id);
  return copy;
}

TEST(WindowsAppIdentity, SetsTheIdentityAndRefusesWhatTheShellCannotTake) {
  set_platform_app_identity();
  EXPECT_TRUE(set_windows_app_identity("Varnock.Test.\xC3\x96"));  // UTF-8, reaches the shell as UTF-16
  EXPECT_FALSE(set_windows_app_identity(""));
  EXPECT_FALSE(set_windows_app_identity("bad \xFF utf-8"));

  const auto identity = current_identity();
  if (!identity) GTEST_SKIP() << "this shell does not report the identity back";
  EXPECT_EQ(*identity, L"Varnock.Test.\u00D6") << "a refused identity leaves the one before";
  set_platform_app_identity();
  EXPECT_EQ(current_identity(), L"Varnock.Desktop.Scanner");
}

}  // namespace
}  // namespace varnock
