/*
 * Loads a small JSON object from a path or URL and compares its version with the running one. Both
 * sources end in parse_metadata, so they share the same content checks. A failure travels as a
 * short name in the variant's string side and ends up in UpdateInfo::error.
 */
#include "app/update_checker.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/http_client.h"
#include "recognition/unicode_text.h"

namespace varnock {

std::filesystem::path DEFAULT_UPDATE_FEED(const std::filesystem::path& app_root) {
  return app_root / "desktop" / "update_metadata.json";
}

namespace {
bool valid_utf8(std::string_view text) {
  // Text is valid when sanitizing it changes nothing.
  return unicode::sanitize_utf8(text) == text;
}

std::variant<ordered_json, std::string> parse_metadata(const std::string& text) {
  if (!valid_utf8(text)) return std::string("UnicodeDecodeError");
  std::optional<ordered_json> parsed = parse_json(text);
  if (!parsed) return std::string("JSONDecodeError");
  if (!parsed->is_object()) return std::string("NotAnObject");
  return std::move(*parsed);
}

// A value that is no string is kept as its JSON text, so the number 2 becomes "2".
std::string as_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_compact_json(value);
}
}  // namespace

std::variant<ordered_json, std::string> load_update_metadata(const std::string& source, HttpClient* client) {
  // The prefixes are matched in lower case only; any other source is taken as a file path.
  if (source.rfind("https://", 0) == 0 || source.rfind("http://", 0) == 0) {
    HttpClient own;
    HttpClient& http = client ? *client : own;
    HttpOptions options;
    options.connect_timeout_seconds = 5.0;
    options.read_timeout_seconds = 5.0;
    const HttpResponse response = http.get(source, UPDATE_USER_AGENT, options);
    if (!response.ok()) return response.error;
    if (response.status < 200 || response.status > 299) return std::string("HTTPError");
    return parse_metadata(response.body);
  }
  std::error_code ec;
  // With an error code the call does not throw; a path whose status cannot be read fails one of
  // the checks below.
  const auto status = std::filesystem::status(source, ec);
  if (!std::filesystem::exists(status)) return std::string("FileNotFoundError");
  if (std::filesystem::is_directory(status)) return std::string("IsADirectoryError");
  // A device or a pipe could be read for ever.
  if (!std::filesystem::is_regular_file(status)) return std::string("OSError");
  // The same cap as a fetched feed: the file is read whole into memory.
  const auto size = std::filesystem::file_size(source, ec);
  if (ec) return std::string("OSError");
  if (size > DEFAULT_MAX_RESPONSE_BYTES) return std::string(HTTP_RESPONSE_TOO_LARGE);
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::string("OSError");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::string("OSError");
  return parse_metadata(text.str());
}

// Splits at dots and hyphens and drops other non-digits: "1.02.0-beta3" gives "1", "2", "", "3".
// An empty version gives one empty piece.
std::vector<std::string> _version_tuple(std::string_view version) {
  std::vector<std::string> key;
  std::string piece_digits;
  const auto finish = [&] {
    const std::size_t first = piece_digits.find_first_not_of('0');
    key.push_back(first == std::string::npos ? std::string() : piece_digits.substr(first));
    piece_digits.clear();
  };
  for (char c : version) {
    if (c == '.' || c == '-') {
      finish();
    } else if (c >= '0' && c <= '9') {
      piece_digits += c;
    }
  }
  // The last piece has no separator after it to close it.
  finish();
  return key;
}

namespace {
// Compares two digit strings without leading zeros as numbers.
int compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9"; equal lengths
  // compare digit by digit.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}
}  // namespace

bool version_less(std::string_view a, std::string_view b) {
  const std::vector<std::string> ka = _version_tuple(a);
  const std::vector<std::string> kb = _version_tuple(b);
  for (std::size_t i = 0; i < ka.size() && i < kb.size(); ++i) {
    const int c = compare_numbers(ka[i], kb[i]);
    if (c != 0) return c < 0;
  }
  // When all shared pieces are equal, the version with fewer pieces is the lesser: "1.2" comes
  // before "1.2.0".
  return ka.size() < kb.size();
}

UpdateInfo check_for_update(const std::string& current_version, const std::string& feed, HttpClient* client) {
  UpdateInfo info;
  info.current_version = current_version;
  // Starts as the current version, so a failed load or a feed without latest_version reports no
  // update.
  info.latest_version = current_version;
  auto loaded = load_update_metadata(feed, client);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    info.error = *error;
    return info;
  }
  const ordered_json& metadata = std::get<ordered_json>(loaded);
  // The contains checks are needed: indexing a const JSON object with an absent key is not
  // allowed. Absent fields keep their defaults.
  if (metadata.contains("latest_version")) info.latest_version = as_text(metadata["latest_version"]);
  if (metadata.contains("download_url")) info.download_url = as_text(metadata["download_url"]);
  if (metadata.contains("release_notes")) info.release_notes = as_text(metadata["release_notes"]);
  info.update_available = version_less(current_version, info.latest_version);
  return info;
}

}  // namespace varnock
