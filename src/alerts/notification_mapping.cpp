#include "alerts/notification_mapping.h"

#include "storage/settings.h"

namespace varnock {

namespace {

// A stored text as it is; any other JSON value is never a valid channel, position or colour, so it reads
// as empty and the normalizers give the default.
std::string text_of(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

NotificationSettings _notification_settings_from_app_settings(const AppSettings& settings) {
  NotificationSettings s;
  s.desktop_popup = settings.get_bool("notifications.enabled", true);
  s.sound = settings.get_bool("notifications.sound", false);
  s.minimum_confidence = settings.get_int("notifications.minimum_confidence", 80);
  s.minimum_ocr_confidence = settings.get_int("notifications.minimum_ocr_confidence", 50);
  s.minimum_identity_confidence = settings.get_int("notifications.minimum_identity_confidence", 80);
  s.minimum_source_confidence = settings.get_int("notifications.minimum_source_confidence", 70);
  s.cooldown_seconds = settings.get_int("notifications.cooldown_seconds", 300);
  s.global_cooldown_seconds = settings.get_int("notifications.global_cooldown_seconds", 2);
  s.do_not_disturb = settings.get_bool("notifications.do_not_disturb", false);
  s.popup_channel = text_of(settings.get("notifications.popup_channel", std::string(DEFAULT_POPUP_CHANNEL)));
  s.popup_position =
      text_of(settings.get("notifications.popup_position", std::string(DEFAULT_POPUP_POSITION)));
  s.popup_accent_color =
      text_of(settings.get("notifications.popup_accent_color", std::string(DEFAULT_ACCENT_COLOR)));
  s.popup_background_color =
      text_of(settings.get("notifications.popup_background_color", std::string(DEFAULT_BACKGROUND_COLOR)));
  s.popup_text_color =
      text_of(settings.get("notifications.popup_text_color", std::string(DEFAULT_TEXT_COLOR)));
  s.popup_duration_seconds =
      settings.get_int("notifications.popup_duration_seconds", DEFAULT_POPUP_DURATION_SECONDS);
  s.popup_compact = settings.get_bool("notifications.popup_compact", false);
  s.show_confidence = settings.get_bool("notifications.show_confidence", true);
  return s;
}

std::string _dashboard_popup_stylesheet(const NotificationSettings& settings) {
  const char* padding = settings.popup_compact ? "8px 12px" : "13px 16px";
  const char* font_size = settings.popup_compact ? "12px" : "14px";
  const std::string& accent = settings.popup_accent_color;
  return "background: " + settings.popup_background_color.value() +
         ";color: " + settings.popup_text_color.value() + ";border: 2px solid " + accent +
         ";border-left: 8px solid " + accent + ";border-radius: 10px;padding: " + padding +
         ";font-size: " + font_size + ";font-weight: 850;";
}

}  // namespace varnock
