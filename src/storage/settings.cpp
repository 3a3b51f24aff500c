/*
 * Overlays the settings file and the secret store's token on the built-in defaults, answers typed
 * reads from the resulting map, and writes changes back. AppSettings loads once in its
 * constructor; set() and update() both go through assign() and then save(). The token takes a
 * separate path: stored_token_, token_changed_ and file_token_ together decide whether save()
 * calls the secret store and whether the file may keep a token it already had. save() settles the
 * token before it writes the file, because the file's content depends on that outcome. Failures of
 * files and of the secret store come back as text in SettingsStatus.
 */
#include "storage/settings.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "recognition/unicode_text.h"

namespace varnock {

namespace fs = std::filesystem;

namespace {

const std::string TOKEN_KEY(keys::API_DEVICE_TOKEN.name);

#ifdef _WIN32
// The signed-in user's profile folder; other users' folders are not looked up.
std::optional<std::string> home_of_user(const std::string& user) {
  // A named user gives nullopt, so expand_home() leaves "~name/x" as it stands.
  if (!user.empty()) return std::nullopt;
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* home = std::getenv(name); home && *home) return std::string(home);
  return std::nullopt;
}
#else
std::optional<std::string> home_of_user(const std::string& user) {
  // The strings that the passwd entry points to live in this buffer, so each path is copied into a
  // std::string before the function returns. An entry too large for the buffer makes the call
  // return non-zero, which counts as not found.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    // A lookup that matches nobody can still return 0, with found left null, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      return std::string(found->pw_dir);
    return std::nullopt;
  }
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}
#endif

// "~" or "~/x" -> the user's home, "~name/x" -> that user's home; an unknown user leaves the
// text as it is.
std::string expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const std::size_t slash = text.find('/');
  // For "~ab/x" the slash is at 3, so the name is substr(1, 2) = "ab" and "/x" is appended to that
  // home. For "~/x" the slash is at 1, the name is empty and the current user's home is used.
  // Without a slash the rest of the text is the name.
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const auto home = home_of_user(user);
  if (!home) return text;
  return *home + (slash == std::string::npos ? std::string() : text.substr(slash));
}

bool is_secret(const std::string& key) {
  for (const auto& secret : AppSettings::SECRET_KEYS)
    if (secret == key) return true;
  return false;
}

// Non-empty / non-zero, the way the typed reads judge values that are not booleans or texts.
bool truthy(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return false;
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;
    case ordered_json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      // Arrays and objects count as true when they hold at least one element.
      return !value.empty();
  }
}

// A secret as the text handed to the secret store and to callers.
std::string secret_text(const ordered_json& value) {
  // Null, false, 0 and "" all become "", which the rest of the class treats as no token. A number
  // such as 12 becomes the text "12".
  if (!truthy(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  return to_compact_json(value);
}

// Accepts surrounding white space, one optional sign and ASCII digits, so " -42 " gives -42, while
// "", "+", "4.5" and "1 2" give nullopt. The work is done on code points so that white space
// outside ASCII is trimmed too.
std::optional<int> parse_decimal(const std::string& text) {
  const std::u32string points = unicode::to_code_points(text);
  std::size_t begin = 0, end = points.size();
  while (begin < end && unicode::is_white_space(points[begin])) ++begin;
  while (end > begin && unicode::is_white_space(points[end - 1])) --end;
  bool negative = false;
  if (begin < end && (points[begin] == U'+' || points[begin] == U'-')) {
    negative = points[begin] == U'-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  // The magnitude may reach INT_MAX + 1 because "-2147483648" is a valid int. The same digits
  // without the minus pass the loop and are refused by the range test after it.
  long long magnitude = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = points[i];
    if (c < U'0' || c > U'9') return std::nullopt;
    magnitude = magnitude * 10 + (c - U'0');
    // Stop before the value can overflow; anything this large is outside the int range anyway.
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // For an empty file this sets the fail bit on out, not on in, so the result is an empty text and
  // not nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  // Produces sixteen characters plus the terminator, without colons, which Windows does not allow
  // in file names.
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

std::string SettingsStatus::message() const {
  if (error.empty()) return secret_error;
  if (secret_error.empty()) return error;
  return error + "\n" + secret_error;
}

namespace {
ordered_json default_of(const BoolSetting& key) {
  return key.fallback;
}
ordered_json default_of(const IntSetting& key) {
  return key.fallback;
}
ordered_json default_of(const TextSetting& key) {
  return std::string(key.fallback);
}
ordered_json default_of(const ListSetting&) {
  return ordered_json::array();
}

template <class... Key>
ordered_json defaults_of(const Key&... key) {
  // The fold runs from left to right and ordered_json keeps insertion order, so the map lists the
  // keys in argument order. emplace() does not replace an existing key: if a name were passed
  // twice, the first default would stay.
  ordered_json values = ordered_json::object();
  (values.emplace(std::string(key.name), default_of(key)), ...);
  return values;
}
}  // namespace

// In the order the settings have always been listed.
const ordered_json SettingsReader::DEFAULTS = defaults_of(
    keys::LEGAL_ACCEPTED, keys::LOOKUP_DISABLED, keys::LOOKUP_LOCAL_ONLY, keys::LOOKUP_CACHE_DAYS,
    keys::API_BACKEND_URL, keys::API_DEVICE_TOKEN, keys::NOTIFICATIONS_ENABLED, keys::NOTIFICATIONS_SOUND,
    keys::MINIMUM_CONFIDENCE, keys::MINIMUM_OCR_CONFIDENCE, keys::MINIMUM_IDENTITY_CONFIDENCE,
    keys::MINIMUM_SOURCE_CONFIDENCE, keys::COOLDOWN_SECONDS, keys::GLOBAL_COOLDOWN_SECONDS,
    keys::DO_NOT_DISTURB, keys::POPUP_CHANNEL, keys::POPUP_POSITION, keys::POPUP_ACCENT_COLOR,
    keys::POPUP_BACKGROUND_COLOR, keys::POPUP_TEXT_COLOR, keys::POPUP_DURATION_SECONDS, keys::POPUP_COMPACT,
    keys::SHOW_CONFIDENCE, keys::ACCOUNT_SIGNED_IN, keys::ACCOUNT_EMAIL, keys::SAVE_DEBUG_SCREENSHOTS,
    keys::BLOCKLIST, keys::OCR_ENGINE, keys::CAPTURE_DEBUG_DIR, keys::TOGGLE_SCAN_SHORTCUT);

const std::vector<std::string> AppSettings::SECRET_KEYS = {std::string(keys::API_DEVICE_TOKEN.name)};

fs::path default_data_dir() {
  if (const char* value = std::getenv("VARNOCK_DATA_DIR"); value && *value)
    return fs::path(expand_home(value));
  std::error_code ec;
  // The error_code overload does not throw for a working directory that cannot be read, for
  // example one that was deleted; the relative name is used then.
  fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path(".varnock-data");
  return cwd / ".varnock-data";
}

AppSettings::AppSettings(SecretStore& secrets, std::optional<fs::path> path)
    : secrets_(secrets), path_(path ? *path : default_data_dir() / "settings.json") {
  if (path_.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    // The failure is only recorded. load() still runs, since the token comes from the secret store
    // and does not need this directory.
    if (ec)
      open_status_.error =
          "Cannot create the data directory " + path_.parent_path().string() + ": " + ec.message();
  }
  load();
}

void AppSettings::load() {
  std::error_code ec;
  // symlink_status() does not follow links, so a dangling link counts as present. Reading it then
  // fails, and it is moved aside like any other unusable file.
  const bool present = fs::symlink_status(path_, ec).type() != fs::file_type::not_found;
  if (present) {
    const auto text = read_whole_file(path_);
    const auto parsed = text ? parse_json(*text) : std::nullopt;
    if (parsed && parsed->is_object()) {
      // Keys missing from the file keep their defaults, and keys the program does not know stay in
      // the map, so save() writes them back.
      for (const auto& [key, value] : parsed->items()) values_[key] = value;
      if (const std::string token = secret_text(values_[TOKEN_KEY]); !token.empty()) file_token_ = token;
    } else {
      // Covers a file that cannot be read, text that does not parse and JSON whose top level is
      // not an object. The map then still holds the defaults, and the flag makes save() keep the
      // old file before writing.
      bad_file_ = true;
    }
  }

  const SecretLookup lookup = secrets_.get_device_token();
  if (!lookup.ok()) {
    open_status_.secret_error = lookup.error;
    // Returning here leaves stored_token_ without a value, which save() tells apart from "", the
    // mark for a store that was read and has no entry.
    return;
  }
  stored_token_ = lookup.value.value_or("");
  // The store's token wins over one from the file. With no entry in the store the file's token
  // stays in the map, and as it differs from stored_token_ the next save() moves it over.
  if (lookup.value) values_[TOKEN_KEY] = *lookup.value;
}

ordered_json SettingsReader::get(const std::string& key, const ordered_json& default_value) const {
  const auto found = values_.find(key);
  return found == values_.end() ? default_value : *found;
}

bool SettingsReader::get_bool(const std::string& key, bool default_value) const {
  const ordered_json value = get(key, default_value);
  if (value.is_string()) {
    // Texts are compared without trimming, so "YES" is true but " yes", "2" and "" are false.
    const std::string lowered = unicode::to_lower(value.get_ref<const std::string&>());
    return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
  }
  return truthy(value);
}

int SettingsReader::get_int(const std::string& key, int default_value) const {
  const ordered_json value = get(key, default_value);
  // Parsed non-negative integers are held as unsigned and a C++ int as signed, so both integer
  // cases occur and each needs its own range test. A real such as -7.9 becomes -7. Null, arrays
  // and objects give default_value.
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case ordered_json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      return n >= INT_MIN && n <= INT_MAX ? static_cast<int>(n) : default_value;
    }
    case ordered_json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      return n <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<int>(n) : default_value;
    }
    case ordered_json::value_t::number_float: {
      const double truncated = std::trunc(value.get<double>());
      // Checked before the cast: converting an out-of-range real to int is undefined.
      if (!std::isfinite(truncated) || truncated < static_cast<double>(INT_MIN) ||
          truncated > static_cast<double>(INT_MAX))
        return default_value;
      return static_cast<int>(truncated);
    }
    case ordered_json::value_t::string:
      return parse_decimal(value.get_ref<const std::string&>()).value_or(default_value);
    default:
      return default_value;
  }
}

void AppSettings::assign(const std::string& key, ordered_json value) {
  // Compares before the map is overwritten, and as text, so replacing null with "" is no change.
  // The flag stays set if the token is later changed back; only a successful store call in save()
  // clears it.
  if (is_secret(key) && secret_text(value) != secret_text(get(key))) token_changed_ = true;
  values_[key] = std::move(value);
}

SettingsStatus AppSettings::set(const std::string& key, ordered_json value) {
  assign(key, std::move(value));
  return save();
}

SettingsStatus AppSettings::update(const ordered_json& values) {
  // Checked before the first assign(), so a wrong argument changes nothing.
  if (!values.is_object()) throw std::invalid_argument("settings update needs an object of key/value pairs");
  for (const auto& [key, value] : values.items()) assign(key, value);
  return save();
}

std::string AppSettings::move_bad_file_aside() {
  // Built on the path itself: on Windows a round trip through std::string would lose non-ASCII names.
  fs::path base = path_;
  base += ".bad-" + utc_stamp();
  fs::path target = base;
  std::error_code ec;
  // Finds a free name, because rename() can replace an existing file. With the first name taken it
  // tries the suffix "-2", then "-3", so earlier copies survive.
  for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
    target = base;
    target += "-" + std::to_string(n);
  }
  fs::rename(path_, target, ec);
  // A file that has vanished in the meantime leaves nothing to keep, so that is not an error.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return "Cannot keep the unreadable settings file " + path_.string() + " as " + target.string() + ": " +
           ec.message();
  return {};
}

SettingsStatus AppSettings::save() {
  SettingsStatus status;
  std::error_code ec;
  if (path_.has_parent_path()) {
    fs::create_directories(path_.parent_path(), ec);
    if (ec) {
      status.error = "Cannot create the data directory " + path_.parent_path().string() + ": " + ec.message();
      return status;
    }
  }

  // The secret store is touched only when its entry must change: an entry that could not be read
  // is never removed on a guess, and an unchanged token costs no call.
  const std::string token = secret_text(get(TOKEN_KEY));
  // With no store entry and "abc" from an old file, "" differs from "abc" and the token is stored.
  // With an unreadable store and an empty token nothing is called, unless token_changed_ says that
  // a caller cleared it, in which case the entry is removed.
  const bool sync = token_changed_ || (stored_token_ ? *stored_token_ != token : !token.empty());
  bool token_in_store = !sync;
  if (sync) {
    const SecretStatus done =
        token.empty() ? secrets_.remove_device_token() : secrets_.set_device_token(token);
    if (done.ok()) {
      stored_token_ = token;
      token_changed_ = false;
      token_in_store = true;
    } else {
      // Saving goes on after this failure, so the other settings still reach the file.
      status.secret_error = done.error;
    }
  }

  if (bad_file_) {
    status.error = move_bad_file_aside();
    // Stops before the write, which would otherwise replace the only copy of the unreadable file.
    // bad_file_ stays set, so the next save() tries the move again.
    if (!status.error.empty()) return status;
    bad_file_ = false;
  }

  ordered_json file = ordered_json::object();
  for (const auto& [key, value] : values_.items())
    if (!is_secret(key)) file[key] = value;
  // A token that came from an old settings file stays there until the secret store has it, so a
  // missing secret store never costs the user the token. A new token is never written to the file.
  if (file_token_ && !token_in_store && *file_token_ == token) file[TOKEN_KEY] = token;
  // Once the store has the token, the file's copy is forgotten, so a later store failure cannot
  // put it back into the file.
  if (token_in_store) file_token_.reset();

  const std::string error = replace_file_atomically(path_, to_indented_json(file, /*sort_keys=*/true));
  if (!error.empty()) status.error = "Cannot write the settings file: " + error;
  return status;
}

std::map<std::string, std::string> AppSettings::api_config() const {
  std::map<std::string, std::string> config;
  for (const auto& key : SECRET_KEYS) config[key] = secret_text(get(key));
  return config;
}

ordered_json AppSettings::redacted() const {
  ordered_json copy = values_;
  for (const auto& key : SECRET_KEYS) {
    const auto found = copy.find(key);
    // An empty token stays visible as empty, so the result shows whether one is set. The fixed
    // "***" does not reveal the length.
    if (found != copy.end() && truthy(*found)) *found = "***";
  }
  return copy;
}

}  // namespace varnock
