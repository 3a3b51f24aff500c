#pragma once

// The settings store: one flat map from dotted keys to JSON values, backed by settings.json in
// the data directory, with a default for every known key. The device token is kept in the
// desktop's secret store, never in the file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.h"
#include "storage/json_text.h"
#include "storage/settings_keys.h"

namespace varnock {

// The data directory: VARNOCK_DATA_DIR when set and not empty (a leading ~ or ~user expanded;
// a relative value stays relative), else .varnock-data in the working directory. Creates nothing.
std::filesystem::path default_data_dir();

// The outcome of opening or saving. The two parts fail independently: when only the secret store
// fails, the settings file is still written.
struct SettingsStatus {
  std::string error;         // the data directory or the settings file
  std::string secret_error;  // the secret store holding the device token

  bool ok() const { return error.empty() && secret_error.empty(); }
  // One text for the user, both parts when both failed; empty when ok.
  std::string message() const;
};

// Reading settings values: the store itself, or a snapshot of it that another thread reads while
// the store changes.
class SettingsReader {
 public:
  // The known keys with their defaults, in a fixed order.
  static const ordered_json DEFAULTS;

  // The stored value, or default_value for a key the map does not hold.
  ordered_json get(const std::string& key, const ordered_json& default_value = nullptr) const;
  // "1", "on", "yes", "true" in any letter case are true; other values by their truthiness.
  bool get_bool(const std::string& key, bool default_value = false) const;
  // Booleans as 1/0, reals truncated toward zero, decimal texts parsed; anything else, and any
  // value outside the int range, gives default_value.
  int get_int(const std::string& key, int default_value = 0) const;

  // A known key read with its own default.
  bool get(const BoolSetting& key) const { return get_bool(std::string(key.name), key.fallback); }
  int get(const IntSetting& key) const { return get_int(std::string(key.name), key.fallback); }
  ordered_json get(const TextSetting& key) const {
    return get(std::string(key.name), std::string(key.fallback));
  }
  ordered_json get(const ListSetting& key) const { return get(std::string(key.name), ordered_json::array()); }

 protected:
  SettingsReader() : values_(DEFAULTS) {}
  explicit SettingsReader(ordered_json values) : values_(std::move(values)) {}

  ordered_json values_;
};

// A copy of the values at one moment, secrets included; it never writes anything.
class SettingsSnapshot : public SettingsReader {
 public:
  SettingsSnapshot() = default;
  explicit SettingsSnapshot(ordered_json values) : SettingsReader(std::move(values)) {}
};

class AppSettings : public SettingsReader {
 public:
  // Keys whose values never reach the settings file.
  static const std::vector<std::string> SECRET_KEYS;

  // Opens the store at path, else at settings.json in default_data_dir(). Creates the file's
  // directory; reads the file and the device token. Problems are kept in open_status(): the store
  // is usable with its defaults either way.
  explicit AppSettings(SecretStore& secrets, std::optional<std::filesystem::path> path = std::nullopt);

  const std::filesystem::path& path() const { return path_; }
  const SettingsStatus& open_status() const { return open_status_; }

  using SettingsReader::get;

  // The values as they are now, for a reader on another thread.
  SettingsSnapshot snapshot() const { return SettingsSnapshot(values_); }

  // Changes one value and saves. The map keeps the change even when saving fails.
  SettingsStatus set(const std::string& key, ordered_json value);
  // Changes every member of the object values, in their order, and saves once.
  // Throws std::invalid_argument when values is not an object.
  SettingsStatus update(const ordered_json& values);
  // Writes the secret store entry and the settings file.
  SettingsStatus save();

  // Each secret key with its value as text; an empty, false, zero or null value gives "".
  std::map<std::string, std::string> api_config() const;
  // The whole map with every non-empty secret replaced by "***".
  ordered_json redacted() const;

 private:
  void load();
  void assign(const std::string& key, ordered_json value);
  std::string move_bad_file_aside();

  SecretStore& secrets_;
  std::filesystem::path path_;
  SettingsStatus open_status_;
  // The file on disk could not be used; it is kept under another name before it is replaced.
  bool bad_file_ = false;
  // The token the secret store is known to hold ("" for no entry); empty when it could not be read.
  std::optional<std::string> stored_token_;
  // A caller changed the token since it was last written to the secret store.
  bool token_changed_ = false;
  // A token read from an old settings file that has not reached the secret store yet.
  std::optional<std::string> file_token_;
};

}  // namespace varnock
