#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnock {

inline constexpr std::string_view LOCAL_FIRST_MESSAGE =
    "Varnock does not require an account for first use. Keep using local scan zones, OCR, encounter "
    "history, public lookups, notifications, and exports without signing in.";

// Feature key -> notice, in display order. Nothing is locked behind an account; these are notices only.
extern const std::vector<std::pair<std::string, std::string>> ACCOUNT_ONLY_FEATURES;

bool account_required_for(std::string_view feature);
std::string account_prompt_for(std::string_view feature);

}  // namespace varnock
