#pragma once

// The lookup engine: for a tag just seen, the public identities it may belong to. Sources are
// asked in a fixed order and the first that answers wins: the user's switch that turns lookups
// off, this player's recent stored results, the verified directory, the verification service.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "storage/database.h"
#include "storage/lookup_result.h"
#include "storage/settings.h"
#include "storage/time_stamps.h"

namespace varnock {

class LookupEngine {
 public:
  // Without settings the engine opens its own store at the default path (with the desktop's
  // secret store); without a database nothing is stored and the cache is empty; without a session
  // it makes one. Every service request of this engine goes through that one session.
  explicit LookupEngine(const SettingsReader* settings = nullptr, VarnockDB* database = nullptr,
                        std::shared_ptr<HttpClient> session = nullptr, bool allow_network = true);

  // Never empty. Results are stored under the player when a player id (not 0) and a database are
  // present; a storage failure reaches the caller.
  std::vector<LookupResult> lookup_username(std::string_view username,
                                            std::optional<RowId> player_id = std::nullopt,
                                            std::string_view game_name = "", std::string_view platform = "",
                                            bool force_refresh = false);

  LookupResult manual_profile_result(std::string_view username, std::string_view source_name,
                                     std::string_view source_url,
                                     const std::optional<std::string>& matched_username = std::nullopt,
                                     std::string_view evidence_text = "",
                                     std::string_view source_type = "creator",
                                     std::optional<RowId> player_id = std::nullopt);

  // The player's stored results no older than lookup.cache_days, newest first, each marked cached.
  // A stored failure keeps its error status (read back from the stored evidence), so it is never
  // taken for a match.
  std::vector<LookupResult> cached_results(RowId player_id) const;

  const SettingsReader& settings() const { return *settings_; }
  VarnockDB* database() { return database_; }
  const std::shared_ptr<HttpClient>& session() const { return session_; }
  bool allow_network() const { return allow_network_; }

  // Where the verified directory is read from; the program's own profiles folder by default.
  void set_verified_directory(std::filesystem::path path) { verified_directory_ = std::move(path); }
  const std::filesystem::path& verified_directory() const { return verified_directory_; }
  // The wall clock behind cache ages and manual time stamps.
  void set_clock(WallClock clock) { clock_ = std::move(clock); }

 private:
  bool lookups_off() const;
  double now_seconds() const;

  std::unique_ptr<SecretStore> own_secrets_;
  std::unique_ptr<AppSettings> own_settings_;
  const SettingsReader* settings_ = nullptr;
  VarnockDB* database_ = nullptr;
  std::shared_ptr<HttpClient> session_;
  bool allow_network_ = true;
  std::filesystem::path verified_directory_;
  WallClock clock_;
};

// A setting read as text the way the service configuration wants it: a missing, null, false,
// zero or empty value gives the empty text; other non-texts their JSON form.
std::string setting_text(const ordered_json& value);

}  // namespace varnock
