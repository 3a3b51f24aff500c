/*
 * Asks a web service about one username and turns the reply into results or an error code.
 * lookup_username checks the configuration and the token's transport, posts a JSON body and passes
 * the status and body of a completed exchange to map_backend_response. There a malformed document
 * fails the whole answer, while a malformed item is only left out. Confidences may arrive as
 * several JSON types and are all brought to 0-100 by coerce_backend_confidence.
 */
#include "identity/backend_client.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "recognition/unicode_text.h"
#include "storage/json_text.h"

namespace varnock {
namespace {

constexpr double MAX_TIMEOUT_SECONDS = 300.0;

// False means only a value of the wrong type. A missing or null member counts as success and
// leaves out as it was, so the caller's default stands.
bool _read_text(const ordered_json& item, const char* key, std::string& out) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Digits with an optional sign and white space around them, as the service may send "91".
std::optional<int> _parse_whole_number(const std::string& text) {
  // Working on code points lets the trimming recognise white space outside ASCII as well.
  const std::u32string cps = unicode::to_code_points(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && unicode::is_white_space(cps[begin])) ++begin;
  while (end > begin && unicode::is_white_space(cps[end - 1])) --end;
  bool negative = false;
  if (begin < end && (cps[begin] == U'+' || cps[begin] == U'-')) {
    negative = cps[begin] == U'-';
    ++begin;
  }
  // Empty text, blanks alone and a lone sign all end here.
  if (begin == end) return std::nullopt;
  // With the cap at a million, value * 10 cannot overflow and the result fits an int, while later
  // characters are still checked.
  long long value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // Only ASCII digits pass, so "91.5" and "9 1" are refused.
    if (cps[i] < U'0' || cps[i] > U'9') return std::nullopt;
    // Saturate: a 30-digit text is just "very large".
    value = std::min<long long>(1'000'000, value * 10 + static_cast<long long>(cps[i] - U'0'));
  }
  return static_cast<int>(negative ? -value : value);
}

// NaN is handled first and the clamp is done on the double, because casting NaN or an out-of-range
// double to int is undefined. 79.9 gives 79 and 1e300 gives 100.
int _clamp_confidence(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(std::trunc(value), 0.0, 100.0));
}

std::optional<LookupResult> _map_item(const ordered_json& item) {
  if (!item.is_object()) return std::nullopt;
  LookupResult r;
  if (!_read_text(item, "source_name", r.source_name) || !_read_text(item, "source_type", r.source_type) ||
      !_read_text(item, "source_url", r.source_url) ||
      !_read_text(item, "matched_username", r.matched_username) ||
      !_read_text(item, "platform", r.platform) || !_read_text(item, "evidence_text", r.evidence_text) ||
      !_read_text(item, "last_checked_at", r.last_checked_at) ||
      !_read_text(item, "api_response_summary", r.api_response_summary)) {
    return std::nullopt;
  }
  // A null confidence is not treated as missing here: it goes through the coercion and is set to
  // 0.
  if (const auto it = item.find("confidence"); it != item.end()) {
    const auto confidence = coerce_backend_confidence(*it);
    if (!confidence) return std::nullopt;
    r.confidence = *confidence;
  }
  if (const auto it = item.find("error_status"); it != item.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.error_status = it->get<std::string>();  // an empty text stays empty and means no error
  }
  return r;
}

}  // namespace

bool BackendConfig::configured() const {
  const std::u32string cps = unicode::to_code_points(base_url);
  for (char32_t c : cps) {
    if (!unicode::is_white_space(c)) return true;
  }
  return false;
}

std::string backend_verify_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/v1/verify";
}

std::string backend_request_body(std::string_view username, std::string_view game_name,
                                 std::string_view platform) {
  ordered_json body = ordered_json::object();
  // Typed text may hold broken UTF-8; the JSON writer needs valid text.
  body["username"] = unicode::sanitize_utf8(username);
  body["game_name"] = unicode::sanitize_utf8(game_name);
  body["platform"] = unicode::sanitize_utf8(platform);
  return to_compact_json(body);
}

std::optional<int> coerce_backend_confidence(const ordered_json& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must come before the general integer test, which is true for unsigned values too. Read as
  // signed, a number above the signed 64-bit range would turn negative and clamp to 0 instead of
  // 100.
  if (value.is_number_unsigned())
    return static_cast<int>(std::min<std::uint64_t>(100, value.get<std::uint64_t>()));
  if (value.is_number_integer())
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), 0, 100));
  if (value.is_number_float()) return _clamp_confidence(value.get<double>());
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // Only truly empty text reads as 0; text of blanks alone fails in the parser and gives
    // nullopt.
    if (text.empty()) return 0;
    const auto parsed = _parse_whole_number(text);
    if (!parsed) return std::nullopt;
    // "250" becomes 100 and "-3" becomes 0.
    return std::clamp(*parsed, 0, 100);
  }
  return std::nullopt;
}

BackendOutcome map_backend_response(long status, std::string_view body) {
  // The status is judged before the body, so an error answer's body is never parsed. 429 has its
  // own code and must be tested before the general case, which turns 503 into "http_503".
  if (status == 429) return {{}, std::string("rate_limited")};
  if (status >= 400) return {{}, "http_" + std::to_string(status)};
  const auto doc = parse_json(body);
  if (!doc) return {{}, std::string(BACKEND_JSON_DECODE_ERROR)};
  if (!doc->is_object()) return {{}, std::string(BACKEND_INVALID_RESPONSE)};
  std::vector<LookupResult> results;
  const auto list = doc->find("results");
  // An answer without results is a success with an empty list, not an error.
  if (list == doc->end() || list->is_null()) return {results, std::nullopt};
  if (!list->is_array()) return {{}, std::string(BACKEND_INVALID_RESPONSE)};
  for (const auto& item : *list) {
    // Counts accepted items only: if ten of the first sixty are malformed, the sixtieth can still
    // be taken.
    if (results.size() == MAX_BACKEND_RESULTS) break;
    if (auto r = _map_item(item)) results.push_back(std::move(*r));
  }
  return {results, std::nullopt};
}

// A null session is replaced here, so lookup_username can use session_ without a check.
BackendLookupClient::BackendLookupClient(BackendConfig config, std::shared_ptr<HttpClient> session)
    : config_(std::move(config)), session_(session ? std::move(session) : std::make_shared<HttpClient>()) {}

namespace {
// The prefix must be given in lower case, since only the text is folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_loopback_host(std::string host) {
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host == "localhost" || host == "[::1]") return true;
  // The prefix alone would also admit a host name that merely begins with 127., so the loop below
  // accepts only digits and dots, and exactly three dots.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}
}  // namespace

bool token_transport_is_safe(std::string_view url) {
  const std::size_t start = url.find_first_not_of(" \t");
  if (start == std::string_view::npos) return true;
  url.remove_prefix(start);
  if (!starts_with_ignoring_case(url, "http://")) return true;
  std::string_view authority = url.substr(7);
  // The authority is cut off before the search for @, so that an @ in the path or query cannot be
  // mistaken for the end of the user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // What precedes the last @ is user information; the host is what follows it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host holds colons itself, so it is cut after its closing bracket, and the brackets
    // are kept because is_loopback_host compares with them. Without a closing bracket the whole
    // text is kept and fails that comparison.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    // Drops a port, so localhost:8080 is compared as localhost.
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(std::string(host));
}

BackendOutcome BackendLookupClient::lookup_username(std::string_view username, std::string_view game_name,
                                                    std::string_view platform) {
  // Both refusals come before any request is built, so nothing is sent in either case.
  if (!config_.configured()) return {{}, std::string("backend_not_configured")};
  // A token sent in the clear to another machine can be read by anyone on the way: refuse the
  // exchange instead of leaking it. Without a token plain http works as before.
  if (!config_.device_token.empty() && !token_transport_is_safe(config_.base_url))
    return {{}, std::string(INSECURE_TRANSPORT)};

  HttpHeaders headers = {{"User-Agent", BACKEND_USER_AGENT}};
  if (!config_.device_token.empty()) headers.emplace_back("Authorization", "Bearer " + config_.device_token);
  headers.emplace_back("Content-Type", "application/json");

  double timeout = config_.timeout_seconds;
  if (!(timeout > 0)) timeout = 5.0;  // also NaN
  // A setting of -1 has become 5 by now, and 900 is cut to 300.
  timeout = std::min(timeout, MAX_TIMEOUT_SECONDS);
  HttpOptions options;
  // Connecting and reading each get the full timeout, so one lookup can last longer than the
  // configured number of seconds.
  options.connect_timeout_seconds = timeout;
  options.read_timeout_seconds = timeout;

  const HttpResponse response =
      session_->post_json(backend_verify_url(config_.base_url),
                          backend_request_body(username, game_name, platform), headers, options);
  if (!response.ok()) return {{}, response.error};
  return map_backend_response(response.status, response.body);
}

}  // namespace varnock
