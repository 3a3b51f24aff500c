// link: varnock_storage
#include <gtest/gtest.h>

#include <string>

#include "platform/secret_store.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

// Each test uses entries of its own and removes them, so runs never see each other's credentials.
class CredentialManagerStoreTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a test that stops half way still removes its entries.
  // The results are ignored, since a test may have removed them itself.
  void TearDown() override {
    store.remove_device_token();
    other.remove_device_token();
  }
  CredentialManagerStore store{"test_token"};
  CredentialManagerStore other{"test_other"};
};

TEST_F(CredentialManagerStoreTest, StoresReadsReplacesAndDeletesTheToken) {
  EXPECT_EQ(store.target_name(), "Varnock.Desktop.Scanner/test_token");
  // The entry name is fixed and credentials outlast the process: a run killed before TearDown()
  // may have left a token behind, and the next check needs an empty entry.
  ASSERT_TRUE(store.remove_device_token().ok());

  SecretLookup found = store.get_device_token();
  ASSERT_TRUE(found.ok()) << found.error;
  // An absent entry counts as a successful lookup with no value.
  EXPECT_FALSE(found.value) << "nothing stored yet";

  ASSERT_TRUE(store.set_device_token("first-token").ok());
  found = store.get_device_token();
  ASSERT_TRUE(found.ok()) << found.error;
  EXPECT_EQ(found.value, "first-token");

  ASSERT_TRUE(store.set_device_token("second-token").ok());
  EXPECT_EQ(store.get_device_token().value, "second-token");

  ASSERT_TRUE(store.remove_device_token().ok());
  found = store.get_device_token();
  ASSERT_TRUE(found.ok()) << found.error;
  EXPECT_FALSE(found.value);
  EXPECT_TRUE(store.remove_device_token().ok()) << "removing a missing entry succeeds";
}

TEST_F(CredentialManagerStoreTest, KeepsTheTokensBytesAsGiven) {
  // UTF-8 beyond ASCII, a NUL in the middle, and the largest blob the Credential Manager takes.
  const std::string tokens[] = {
      "t\xC3\xB6k\xE2\x82\xAC"
      "n-\xF0\x9F\x8E\xAE",
      std::string("a\0b", 3), std::string(CredentialManagerStore::MAX_TOKEN_BYTES, 'x')};
  for (const std::string& token : tokens) {
    ASSERT_TRUE(store.set_device_token(token).ok());
    // std::string compares by length, so the three bytes of the middle token must all come back;
    // one cut at the NUL would be "a" and fail.
    EXPECT_EQ(store.get_device_token().value, token);
  }
}

TEST_F(CredentialManagerStoreTest, RefusesATokenTooLongAndKeepsTheOldOne) {
  // The old token makes a refusal visible: a store that wrote a shortened value, or deleted the
  // entry first, would not return "kept" at the end.
  ASSERT_TRUE(store.set_device_token("kept").ok());
  const SecretStatus status =
      store.set_device_token(std::string(CredentialManagerStore::MAX_TOKEN_BYTES + 1, 'x'));
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.error.find("at most"), std::string::npos) << status.error;
  EXPECT_EQ(store.get_device_token().value, "kept");
}

TEST_F(CredentialManagerStoreTest, EntriesAreApart) {
  ASSERT_TRUE(store.set_device_token("mine").ok());
  ASSERT_TRUE(other.set_device_token("theirs").ok());
  // Removing one entry must touch neither the name nor the value of the other.
  ASSERT_TRUE(other.remove_device_token().ok());
  EXPECT_EQ(store.get_device_token().value, "mine");
  EXPECT_FALSE(other.get_device_token().value);
}

TEST_F(CredentialManagerStoreTest, SettingsKeepTheTokenInTheStoreNotInTheirFile) {
  test::TempDir dir;
  {
    // The inner block ends this object before the settings are opened again below, so the second
    // one has to load from the file and the store and cannot profit from values still in memory.
    AppSettings settings(store, dir / "settings.json");
    ASSERT_TRUE(settings.open_status().secret_error.empty()) << settings.open_status().secret_error;
    const SettingsStatus saved =
        settings.update({{"api.device_token", "device-secret-1"}, {"legal.accepted", true}});
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    ASSERT_TRUE(saved.secret_error.empty()) << saved.secret_error;
  }
  EXPECT_EQ(store.get_device_token().value, "device-secret-1");
  // The value must have reached the store and be absent from the file; either check alone would
  // pass with a token kept in both or lost.
  EXPECT_EQ(test::read_file(dir / "settings.json").find("device-secret-1"), std::string::npos);

  AppSettings reopened(store, dir / "settings.json");
  // The empty default would be returned if the token had not been read back.
  EXPECT_EQ(reopened.get("api.device_token", ""), "device-secret-1");
}

}  // namespace
}  // namespace varnock
