/*
 * Builds a JSON object from the fields of a lookup record and hands it to the compact writer,
 * whose key sorting makes the assignment order irrelevant.
 */
#include "storage/lookup_result.h"

#include "storage/json_text.h"

namespace varnock {

std::string LookupResult::evidence_json() const {
  ordered_json object = ordered_json::object();
  object["source_name"] = source_name;
  object["source_type"] = source_type;
  object["source_url"] = source_url;
  object["matched_username"] = matched_username;
  object["platform"] = platform;
  object["evidence_text"] = evidence_text;
  object["confidence"] = confidence;
  object["last_checked_at"] = last_checked_at;
  object["api_response_summary"] = api_response_summary;
  // An absent status becomes null, while a present but empty one stays "", though has_error()
  // treats both alike.
  object["error_status"] = error_status ? ordered_json(*error_status) : ordered_json(nullptr);
  object["cached"] = cached;
  return to_compact_json(object, /*sort_keys=*/true);
}

}  // namespace varnock
