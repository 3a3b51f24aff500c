/*
 * Looks a feature up in a fixed table to tell whether it needs an account and which notice to
 * show.
 */
#include "app/account.h"

namespace varnock {

const std::vector<std::pair<std::string, std::string>> ACCOUNT_ONLY_FEATURES = {
    {"cloud_sync", "Cloud sync will require an account in a later phase."},
    {"backup", "Cloud backups will require an account in a later phase."},
    {"subscription", "Paid features and subscription management will require an account later."},
    {"multi_device_history", "Multi-device history will require an account later."},
    {"pro_features", "Some Pro features may require an account later."},
};

namespace {
// Matches the key exactly, including case. The pointer refers into the constant table, so it stays
// valid after the call; null means the feature is not listed.
const std::string* notice_for(std::string_view feature) {
  for (const auto& [key, notice] : ACCOUNT_ONLY_FEATURES)
    if (key == feature) return &notice;
  return nullptr;
}
}  // namespace

bool account_required_for(std::string_view feature) {
  return notice_for(feature) != nullptr;
}

std::string account_prompt_for(std::string_view feature) {
  const std::string* notice = notice_for(feature);
  // An unlisted feature gets the general local-first message.
  return notice ? *notice : std::string(LOCAL_FIRST_MESSAGE);
}

}  // namespace varnock
