#pragma once

// Every settings key the program knows, with its default: the one place that spells them. The
// store's defaults are built from this list, and every reader and writer names a key from here.

#include <string_view>

namespace varnock {

struct BoolSetting {
  std::string_view name;
  bool fallback;
};
struct IntSetting {
  std::string_view name;
  int fallback;
};
struct TextSetting {
  std::string_view name;
  std::string_view fallback;
};
// A list of texts whose default is the empty list.
struct ListSetting {
  std::string_view name;
};

namespace keys {
inline constexpr BoolSetting LEGAL_ACCEPTED{"legal.accepted", false};
inline constexpr BoolSetting LOOKUP_DISABLED{"lookup.disabled", false};
inline constexpr BoolSetting LOOKUP_LOCAL_ONLY{"lookup.local_only", false};
inline constexpr IntSetting LOOKUP_CACHE_DAYS{"lookup.cache_days", 7};
inline constexpr TextSetting API_BACKEND_URL{"api.backend_url", ""};
inline constexpr TextSetting API_DEVICE_TOKEN{"api.device_token", ""};
inline constexpr BoolSetting NOTIFICATIONS_ENABLED{"notifications.enabled", true};
inline constexpr BoolSetting NOTIFICATIONS_SOUND{"notifications.sound", false};
inline constexpr IntSetting MINIMUM_CONFIDENCE{"notifications.minimum_confidence", 80};
inline constexpr IntSetting MINIMUM_OCR_CONFIDENCE{"notifications.minimum_ocr_confidence", 50};
inline constexpr IntSetting MINIMUM_IDENTITY_CONFIDENCE{"notifications.minimum_identity_confidence", 80};
inline constexpr IntSetting MINIMUM_SOURCE_CONFIDENCE{"notifications.minimum_source_confidence", 70};
inline constexpr IntSetting COOLDOWN_SECONDS{"notifications.cooldown_seconds", 300};
inline constexpr IntSetting GLOBAL_COOLDOWN_SECONDS{"notifications.global_cooldown_seconds", 2};
inline constexpr BoolSetting DO_NOT_DISTURB{"notifications.do_not_disturb", false};
inline constexpr TextSetting POPUP_CHANNEL{"notifications.popup_channel", "both"};
inline constexpr TextSetting POPUP_POSITION{"notifications.popup_position", "top"};
inline constexpr TextSetting POPUP_ACCENT_COLOR{"notifications.popup_accent_color", "#8cff70"};
inline constexpr TextSetting POPUP_BACKGROUND_COLOR{"notifications.popup_background_color", "#071008"};
inline constexpr TextSetting POPUP_TEXT_COLOR{"notifications.popup_text_color", "#f7fbff"};
inline constexpr IntSetting POPUP_DURATION_SECONDS{"notifications.popup_duration_seconds", 7};
inline constexpr BoolSetting POPUP_COMPACT{"notifications.popup_compact", false};
inline constexpr BoolSetting SHOW_CONFIDENCE{"notifications.show_confidence", true};
inline constexpr BoolSetting ACCOUNT_SIGNED_IN{"account.signed_in", false};
inline constexpr TextSetting ACCOUNT_EMAIL{"account.email", ""};
inline constexpr BoolSetting SAVE_DEBUG_SCREENSHOTS{"privacy.save_debug_screenshots", false};
inline constexpr ListSetting BLOCKLIST{"privacy.blocklist"};
inline constexpr TextSetting OCR_ENGINE{"ocr.engine", "tesseract"};
inline constexpr TextSetting CAPTURE_DEBUG_DIR{"capture.debug_dir", ""};
// The global key that starts and stops scanning, in Qt's portable text; empty for none.
inline constexpr TextSetting TOGGLE_SCAN_SHORTCUT{"shortcuts.toggle_scan", "Ctrl+Alt+S"};
}  // namespace keys

}  // namespace varnock
