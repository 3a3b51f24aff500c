#pragma once

// Where the verification service's device token is kept: the desktop's secret store, never a file.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace varnock {

// The answer to a look-up: a value, no value (no entry), or an error text for the user.
struct SecretLookup {
  std::optional<std::string> value;
  std::string error;

  bool ok() const { return error.empty(); }
};

// The outcome of a change: an empty error means done.
struct SecretStatus {
  std::string error;

  bool ok() const { return error.empty(); }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual SecretLookup get_device_token() = 0;
  virtual SecretStatus set_device_token(const std::string& token) = 0;
  // Removing an entry that does not exist succeeds.
  virtual SecretStatus remove_device_token() = 0;
};

// The Secret Service (gnome-keyring, KWallet, KeePassXC) over D-Bus, through libsecret. One entry
// under the schema "app.varnock.Desktop", told apart by its "entry" attribute, stored in the
// default collection. Every call returns within the time-out, also when the service accepted the
// connection but never answers.
class LibsecretStore : public SecretStore {
 public:
  static constexpr const char* DEFAULT_ENTRY = "device_token";

  explicit LibsecretStore(std::string entry = DEFAULT_ENTRY,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  SecretLookup get_device_token() override;
  SecretStatus set_device_token(const std::string& token) override;
  SecretStatus remove_device_token() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Windows Credential Manager: one generic credential named "Varnock.Desktop.Scanner/<entry>",
// kept for the signed-in user on this machine only (never roamed to other machines).
class CredentialManagerStore : public SecretStore {
 public:
  static constexpr const char* DEFAULT_ENTRY = "device_token";
  // The largest credential Windows keeps (5 * 512 bytes since Windows 7).
  static constexpr std::size_t MAX_TOKEN_BYTES = 2560;

  explicit CredentialManagerStore(std::string entry = DEFAULT_ENTRY);

  SecretLookup get_device_token() override;
  SecretStatus set_device_token(const std::string& token) override;
  SecretStatus remove_device_token() override;

  // The credential's target name, as the Credential Manager lists it.
  const std::string& target_name() const { return target_; }

 private:
  std::string target_;
};

// The platform's own store: the Secret Service on Linux, the Credential Manager on Windows.
std::unique_ptr<SecretStore> make_platform_secret_store();

// Keeps the token in memory, for tests of the parts that use a secret store. make_unavailable()
// makes every call fail as an unreachable service would, leaving the stored value as it was.
class MemorySecretStore : public SecretStore {
 public:
  SecretLookup get_device_token() override;
  SecretStatus set_device_token(const std::string& token) override;
  SecretStatus remove_device_token() override;

  void make_unavailable(std::string error = "The secret store is not available");
  void make_available() { unavailable_error_.clear(); }

  // What the store holds now, without going through the failure switch.
  const std::optional<std::string>& stored() const { return value_; }
  int changes() const { return changes_; }

 private:
  std::optional<std::string> value_;
  std::string unavailable_error_;
  int changes_ = 0;
};

}  // namespace varnock
