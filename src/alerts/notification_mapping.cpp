/*
 * Copies the stored notification settings into a NotificationSettings record and turns such a
 * record into the popup's style text. The record's own field types normalize channel, position,
 * colours and duration on assignment, so the style builder can insert colours without checking
 * them again.
 */
#include "alerts/notification_mapping.h"

#include "storage/settings.h"

namespace varnock {

namespace {

// A stored text as it is; any other JSON value is never a valid channel, position or colour, so it reads
// as empty and the normalizers give the default.
std::string text_of(const ordered_json& value) {
  // The type is tested first because get<std::string>() throws on a JSON value that is not a
  // string.
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

NotificationSettings _notification_settings_from_app_settings(const SettingsReader& settings) {
  NotificationSettings s;
  s.desktop_popup = settings.get(keys::NOTIFICATIONS_ENABLED);
  s.sound = settings.get(keys::NOTIFICATIONS_SOUND);
  s.minimum_confidence = settings.get(keys::MINIMUM_CONFIDENCE);
  s.minimum_ocr_confidence = settings.get(keys::MINIMUM_OCR_CONFIDENCE);
  s.minimum_identity_confidence = settings.get(keys::MINIMUM_IDENTITY_CONFIDENCE);
  s.minimum_source_confidence = settings.get(keys::MINIMUM_SOURCE_CONFIDENCE);
  s.cooldown_seconds = settings.get(keys::COOLDOWN_SECONDS);
  s.global_cooldown_seconds = settings.get(keys::GLOBAL_COOLDOWN_SECONDS);
  s.do_not_disturb = settings.get(keys::DO_NOT_DISTURB);
  // Assigning to the field runs its normalizer: a stored " Native " becomes "native", while a
  // stored number reads as empty and becomes "both".
  s.popup_channel = text_of(settings.get(keys::POPUP_CHANNEL));
  s.popup_position = text_of(settings.get(keys::POPUP_POSITION));
  s.popup_accent_color = text_of(settings.get(keys::POPUP_ACCENT_COLOR));
  s.popup_background_color = text_of(settings.get(keys::POPUP_BACKGROUND_COLOR));
  s.popup_text_color = text_of(settings.get(keys::POPUP_TEXT_COLOR));
  s.popup_duration_seconds = settings.get(keys::POPUP_DURATION_SECONDS);
  s.popup_compact = settings.get(keys::POPUP_COMPACT);
  s.show_confidence = settings.get(keys::SHOW_CONFIDENCE);
  return s;
}

std::string _dashboard_popup_stylesheet(const NotificationSettings& settings) {
  const char* padding = settings.popup_compact ? "8px 12px" : "13px 16px";
  const char* font_size = settings.popup_compact ? "12px" : "14px";
  const std::string& accent = settings.popup_accent_color;
  // The border-left rule must follow the border rule, which sets all four sides and would
  // otherwise reset the bar to 2px. A colour here is "#" and six hex digits, so it cannot end its
  // declaration early.
  return "background: " + settings.popup_background_color.value() +
         ";color: " + settings.popup_text_color.value() + ";border: 2px solid " + accent +
         ";border-left: 8px solid " + accent + ";border-radius: 10px;padding: " + padding +
         ";font-size: " + font_size + ";font-weight: 850;";
}

}  // namespace varnock
