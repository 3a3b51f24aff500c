#pragma once

// One piece of identity evidence from one source about one gamer tag, or that source's failure.

#include <optional>
#include <string>

namespace varnock {

struct LookupResult {
  std::string source_name;
  std::string source_type;
  std::string source_url;
  std::string matched_username;
  std::string platform;
  std::string evidence_text;
  int confidence = 0;
  std::string last_checked_at;
  std::string api_response_summary;
  std::optional<std::string> error_status;
  bool cached = false;

  // True when error_status carries a code (an empty text counts as absent).
  bool has_error() const { return error_status.has_value() && !error_status->empty(); }

  // The whole record as one ASCII-only JSON line with sorted keys.
  std::string evidence_json() const;

  bool operator==(const LookupResult&) const = default;
};

}  // namespace varnock
