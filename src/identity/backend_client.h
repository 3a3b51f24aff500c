#pragma once

// Client of the optional verification web service: one POST {base}/v1/verify per lookup. Every
// outcome is a pair of results and an error code; a failed exchange never throws.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "storage/json_text.h"
#include "storage/lookup_result.h"

namespace varnock {

inline constexpr const char* BACKEND_USER_AGENT = "Varnock/0.1 desktop";
// The body of a successful answer is not JSON (an empty body included).
inline constexpr const char* BACKEND_JSON_DECODE_ERROR = "JSONDecodeError";
// The body is JSON but not an object, or its "results" is not an array.
inline constexpr const char* BACKEND_INVALID_RESPONSE = "InvalidResponse";

struct BackendConfig {
  std::string base_url;
  std::string device_token;  // empty: no Authorization header
  double timeout_seconds = 5.0;

  // True when base_url holds more than white space.
  bool configured() const;
};

// (results, error code): a non-empty error always comes with an empty list.
using BackendOutcome = std::pair<std::vector<LookupResult>, std::optional<std::string>>;

// The device token may travel only where nobody on the way can read it: over https, or over plain
// http to this machine itself (127.0.0.0/8, localhost, [::1]). Other schemes are left to the HTTP
// client, which refuses them.
bool token_transport_is_safe(std::string_view url);
inline constexpr const char* INSECURE_TRANSPORT = "InsecureTransport";

// The base address with every trailing "/" removed, then "/v1/verify".
std::string backend_verify_url(std::string_view base_url);

// {"username": ..., "game_name": ..., "platform": ...} in the compact form, ASCII only.
std::string backend_request_body(std::string_view username, std::string_view game_name,
                                 std::string_view platform);

// At most this many results are taken from one answer, the first ones in answer order. Every
// result is stored (twice) and scored on the GUI thread, so an answer of thousands of results -
// well within the body cap - would freeze the application for minutes; no honest answer for one
// tag comes near this.
inline constexpr std::size_t MAX_BACKEND_RESULTS = 50;

// Maps a completed exchange (status and body) to the outcome. Pure, so it can be fuzzed.
//
// Shapes the service format leaves open are handled so that nothing malformed is ever shown as
// evidence: a body that is JSON but not an object, or whose "results" is neither an array nor
// null, fails the exchange as "InvalidResponse"; a "results" of null means none. Within the array
// an item that is not an object, or that has a member of the wrong type (a text member holding
// a number, boolean, array or object; an error_status that is not text; a confidence that is
// neither a number, a boolean, null nor a decimal whole number in text), is skipped; skipped items
// do not count towards MAX_BACKEND_RESULTS. A member holding null reads as missing. Confidences
// are truncated toward zero and clamped to 0-100.
BackendOutcome map_backend_response(long status, std::string_view body);

// The confidence member of one result, or nullopt when it is of a type the format does not allow.
std::optional<int> coerce_backend_confidence(const ordered_json& value);

class BackendLookupClient {
 public:
  // Without a session the client makes its own.
  explicit BackendLookupClient(BackendConfig config, std::shared_ptr<HttpClient> session = nullptr);

  BackendOutcome lookup_username(std::string_view username, std::string_view game_name = "",
                                 std::string_view platform = "");

  const BackendConfig& config() const { return config_; }
  const std::shared_ptr<HttpClient>& session() const { return session_; }

 private:
  BackendConfig config_;
  std::shared_ptr<HttpClient> session_;
};

}  // namespace varnock
