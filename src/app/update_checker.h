#pragma once

// Whether a newer release exists, from a small JSON document read from a file or over HTTP(S).
// Nothing is ever downloaded or run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/json_text.h"

namespace varnock {

class HttpClient;

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  std::string download_url;
  std::string release_notes;
  bool update_available = false;
  std::string error;

  bool operator==(const UpdateInfo&) const = default;
};

// desktop/update_metadata.json in the application directory (not shipped).
std::filesystem::path DEFAULT_UPDATE_FEED(const std::filesystem::path& app_root);

inline constexpr const char* UPDATE_USER_AGENT = "Varnock/0.1 update-check";

// The parsed top-level object, or a short failure name: FileNotFoundError, IsADirectoryError,
// OSError (also for a path that is not a regular file), UnicodeDecodeError, JSONDecodeError,
// NotAnObject, HTTPError, or a failure name of the HTTP client (Timeout, ConnectionError,
// SSLError, TooManyRedirects, ResponseTooLarge, ...). A file, like a fetched feed, may hold at most
// DEFAULT_MAX_RESPONSE_BYTES, else ResponseTooLarge.
std::variant<ordered_json, std::string> load_update_metadata(const std::string& source,
                                                             HttpClient* client = nullptr);

// Each piece as its digits without leading zeros ("" for none), so pieces of any length compare
// as numbers without overflowing.
std::vector<std::string> _version_tuple(std::string_view version);
// a < b by the version keys.
bool version_less(std::string_view a, std::string_view b);

UpdateInfo check_for_update(const std::string& current_version, const std::string& feed,
                            HttpClient* client = nullptr);

}  // namespace varnock
