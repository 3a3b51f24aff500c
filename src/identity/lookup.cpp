/*
 * Answers a lookup through a chain of early returns, so one answer never mixes results of two
 * stages. Verified matches and service answers are stored on their way out, and cached_results
 * later reads such rows back, filtered by age and with their error status recovered.
 * manual_profile_result stands beside the chain: it builds one result from the caller's values and
 * stores it under the same condition. Settings are asked anew on each call, and one replaceable
 * clock serves both cache ages and manual time stamps.
 */
#include "identity/lookup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "identity/backend_client.h"
#include "identity/verified_profiles.h"
#include "storage/json_text.h"

namespace varnock {
namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
// Wider than any sane setting, narrow enough that the horizon stays a plain number.
constexpr int MAX_CACHE_DAYS = 36500;

// Row id 0 stands for no player, just like a missing id.
bool _present(const std::optional<RowId>& player_id) {
  return player_id.has_value() && *player_id != 0;
}

// Whether the stored evidence may hold a text error status: some "error_status" key is followed
// by a text value. Rows of successful results (null) are then not parsed at all, which keeps a
// cache of many rows cheap; a false alarm only costs a full parse.
bool _may_hold_error_text(std::string_view json) {
  // The searcher keeps iterators into the key's text. Both are static, so its skip table is built
  // once and the iterators stay valid.
  static const std::string_view key = "\"error_status\"";
  static const std::boyer_moore_horspool_searcher searcher(key.begin(), key.end());
  // The search goes on after a hit without text, because the key may occur again, for example in a
  // nested object. With "error_status": null the scan stops at the n and moves on; with
  // "error_status": "timeout" it stops at the quote and reports true.
  for (auto at = std::search(json.begin(), json.end(), searcher); at != json.end();
       at = std::search(at + 1, json.end(), searcher)) {
    auto i = at + static_cast<std::ptrdiff_t>(key.size());
    while (i != json.end() && (*i == ' ' || *i == '\t' || *i == '\n' || *i == '\r' || *i == ':')) ++i;
    if (i != json.end() && *i == '"') return true;
  }
  return false;
}

// The error status a stored row carried, read from its stored evidence.
std::optional<std::string> _stored_error_status(const std::string& evidence_json) {
  if (!_may_hold_error_text(evidence_json)) return std::nullopt;
  const auto doc = parse_json(evidence_json);
  // The quick scan also hits nested keys, so the parsed document decides: only a non-empty text at
  // the top level is an error status.
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("error_status");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  std::string status = it->get<std::string>();
  if (status.empty()) return std::nullopt;
  return status;
}

}  // namespace

std::string setting_text(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return value.get<std::string>();
    case ordered_json::value_t::null:
      return {};
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "true" : "";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      // Zero reads as unset, whether stored as an integer or a float; 8080 gives "8080".
      return value == 0 ? std::string() : to_compact_json(value);
    default:
      return value.empty() ? std::string() : to_compact_json(value);
  }
}

// Settings and database are kept as plain pointers and not owned, so the caller must keep them
// alive as long as the engine.
LookupEngine::LookupEngine(const SettingsReader* settings, VarnockDB* database,
                           std::shared_ptr<HttpClient> session, bool allow_network)
    : settings_(settings),
      database_(database),
      session_(session ? std::move(session) : std::make_shared<HttpClient>()),
      allow_network_(allow_network),
      verified_directory_(default_verified_directory()) {
  if (settings_ == nullptr) {
    // The secret store has to exist before the settings that are built on it. The member order in
    // the class also destroys the settings first.
    own_secrets_ = make_platform_secret_store();
    own_settings_ = std::make_unique<AppSettings>(*own_secrets_);
    settings_ = own_settings_.get();
  }
}

double LookupEngine::now_seconds() const {
  return clock_ ? clock_() : system_wall_seconds();
}

bool LookupEngine::lookups_off() const {
  return settings_->get(keys::LOOKUP_DISABLED) || settings_->get(keys::LOOKUP_LOCAL_ONLY);
}

// A forced refresh skips only the reading of stored results: the verified directory is still asked
// before the service, and new results are still stored.
std::vector<LookupResult> LookupEngine::lookup_username(std::string_view username,
                                                        std::optional<RowId> player_id,
                                                        std::string_view game_name, std::string_view platform,
                                                        bool force_refresh) {
  // Checked before the cache, so with either switch on not even stored results are returned. The
  // answer is a single row with an error status, and it is not saved, so it cannot turn up as a
  // cached result later.
  if (lookups_off()) {
    LookupResult off;
    off.source_name = "local";
    off.source_type = "local";
    off.matched_username = std::string(username);
    off.platform = std::string(platform);
    off.error_status = "lookups_disabled";
    return {off};
  }

  const bool store = _present(player_id) && database_ != nullptr;
  if (_present(player_id) && !force_refresh) {
    // A stored failure within the cache period is an answer too: it holds back a new request until
    // it is too old or the caller forces a refresh.
    auto cached = cached_results(*player_id);
    if (!cached.empty()) return cached;
  }

  auto verified = match_verified_profiles(username, game_name, platform, verified_directory_);
  if (!verified.empty()) {
    if (store) {
      for (const auto& r : verified) database_->save_lookup_result(*player_id, r);
    }
    return verified;
  }

  BackendConfig config;
  config.base_url = setting_text(settings_->get(keys::API_BACKEND_URL));
  config.device_token = setting_text(settings_->get(keys::API_DEVICE_TOKEN));
  BackendLookupClient client(config, session_);
  auto [results, error] = client.lookup_username(username, game_name, platform);
  // An empty answer becomes one row that carries the service's error, or "no_backend_results" if
  // it named none. This is what keeps the returned list from being empty.
  if (results.empty()) {
    LookupResult none;
    none.source_name = "Varnock API";
    none.source_type = "backend";
    none.matched_username = std::string(username);
    none.platform = std::string(platform);
    none.error_status = error && !error->empty() ? *error : "no_backend_results";
    results.push_back(std::move(none));
  }
  // A request stopped because the program is closing says nothing about the player: no row of it.
  const bool cancelled = error && *error == HTTP_CANCELLED;
  // A cancelled request still returns its row to the caller; only the saving is skipped.
  if (store && !cancelled) {
    for (const auto& r : results) database_->save_lookup_result(*player_id, r);
  }
  return results;
}

std::vector<LookupResult> LookupEngine::cached_results(RowId player_id) const {
  std::vector<LookupResult> out;
  if (database_ == nullptr) return out;
  // Seven days put the horizon 604800 seconds back. A negative setting puts it in the future, so
  // rows checked up to now all fail the test.
  const int days = std::clamp(settings_->get(keys::LOOKUP_CACHE_DAYS), -MAX_CACHE_DAYS, MAX_CACHE_DAYS);
  const double horizon = now_seconds() - days * SECONDS_PER_DAY;
  auto rows = database_->lookup_results_for_player(player_id);
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (row.last_checked_at.empty()) continue;
    const auto checked = parse_iso8601(row.last_checked_at);
    // A row whose time is missing or unreadable has no known age and is left out. One exactly on
    // the horizon is kept.
    if (!checked || *checked < horizon) continue;
    // The rows are ours to take apart: move their texts rather than copy a thousand of them.
    LookupResult& r = out.emplace_back();
    r.source_name = std::move(row.source_name);
    r.source_type = std::move(row.source_type);
    r.source_url = std::move(row.source_url);
    r.matched_username = std::move(row.matched_username);
    // The stored number has 64 bits; clamping first keeps the conversion to int from changing its
    // value.
    r.confidence = static_cast<int>(std::clamp<std::int64_t>(row.confidence, INT32_MIN, INT32_MAX));
    r.last_checked_at = std::move(row.last_checked_at);
    r.evidence_text = std::move(row.evidence_text);
    // The status is read from the evidence JSON, which is why that text is not moved out of the
    // row above.
    r.error_status = _stored_error_status(row.evidence_json);
    r.cached = true;
  }
  return out;
}

// Makes no request and does not look at the lookup switches, so it also works while lookups are
// off.
LookupResult LookupEngine::manual_profile_result(std::string_view username, std::string_view source_name,
                                                 std::string_view source_url,
                                                 const std::optional<std::string>& matched_username,
                                                 std::string_view evidence_text, std::string_view source_type,
                                                 std::optional<RowId> player_id) {
  LookupResult r;
  r.source_name = std::string(source_name);
  r.source_type = std::string(source_type);
  r.source_url = std::string(source_url);
  // A missing and an empty matched name are treated alike: the seen tag itself is taken as the
  // match.
  r.matched_username =
      matched_username && !matched_username->empty() ? *matched_username : std::string(username);
  r.evidence_text = std::string(evidence_text);
  // Stamped before saving, because cached_results passes over rows without a check time.
  r.last_checked_at = utc_now(clock_);
  if (_present(player_id) && database_ != nullptr) database_->save_lookup_result(*player_id, r);
  return r;
}

}  // namespace varnock
