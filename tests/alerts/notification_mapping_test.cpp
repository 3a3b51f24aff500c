/*
 * Checks the path from stored settings to a NotificationSettings record, and from such a record to
 * the popup's style text. The fixture writes JSON to a temporary directory, opens a settings store
 * over it and runs the mapping, so values are tested in the JSON types a user's file could hold.
 * The tests go from a file never written, through one with many keys set at once, to single odd
 * values. The style test needs no store and fills its record directly.
 */
#include "alerts/notification_mapping.h"

#include <gtest/gtest.h>

#include "platform/secret_store.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::TempDir;

// The settings store over a settings.json written by the test.
class Mapping : public ::testing::Test {
 protected:
  // Fixture members outlive the AppSettings locals built from them in helpers and test bodies.
  TempDir dir;
  MemorySecretStore secrets;

  // The file is written before the store is built over it. Each call uses the same path and a new
  // store, so a loop can call this once per case; the record is returned by value and outlives the
  // store.
  NotificationSettings map_file(const std::string& json) {
    test::write_file(dir / "settings.json", json);
    AppSettings settings(secrets, dir / "settings.json");
    return _notification_settings_from_app_settings(settings);
  }
};

TEST_F(Mapping, FreshStoreGivesTheDefaultRecord) {
  // Nothing writes settings.json in this test, so what is compared comes from the defaults alone.
  AppSettings settings(secrets, dir / "settings.json");
  EXPECT_EQ(_notification_settings_from_app_settings(settings), NotificationSettings{});
}

TEST_F(Mapping, EveryKeyReachesItsField) {
  // Each value differs from its field's default, so a key that is not read shows up as a failure.
  // The three floors are 11, 12 and 13, so two swapped fields would show as well.
  const NotificationSettings s = map_file(R"({
    "notifications.enabled": false,
    "notifications.sound": true,
    "notifications.minimum_confidence": 150,
    "notifications.minimum_ocr_confidence": 11,
    "notifications.minimum_identity_confidence": 12,
    "notifications.minimum_source_confidence": 13,
    "notifications.cooldown_seconds": 5000,
    "notifications.global_cooldown_seconds": 0,
    "notifications.do_not_disturb": true,
    "notifications.popup_channel": " NATIVE ",
    "notifications.popup_position": "Bottom",
    "notifications.popup_accent_color": " #ABCDEF ",
    "notifications.popup_background_color": "#000000",
    "notifications.popup_text_color": "#FfFfFf",
    "notifications.popup_duration_seconds": 12,
    "notifications.popup_compact": true,
    "notifications.show_confidence": false
  })");
  // The key is called enabled, but the field it sets is desktop_popup.
  EXPECT_FALSE(s.desktop_popup);
  EXPECT_TRUE(s.sound);
  EXPECT_EQ(s.minimum_confidence, 150);  // taken as read, not clamped
  EXPECT_EQ(s.minimum_ocr_confidence, 11);
  EXPECT_EQ(s.minimum_identity_confidence, 12);
  EXPECT_EQ(s.minimum_source_confidence, 13);
  EXPECT_EQ(s.cooldown_seconds, 5000);
  // Zero is a real value for a cooldown and is kept, whereas a popup duration of zero is replaced
  // by the default.
  EXPECT_EQ(s.global_cooldown_seconds, 0);
  EXPECT_TRUE(s.do_not_disturb);
  // Channel and position are trimmed and lower-cased; colours are trimmed but keep their letter
  // case.
  EXPECT_EQ(s.popup_channel, "native");
  EXPECT_EQ(s.popup_position, "bottom");
  EXPECT_EQ(s.popup_accent_color, "#ABCDEF");
  EXPECT_EQ(s.popup_background_color, "#000000");
  EXPECT_EQ(s.popup_text_color, "#FfFfFf");
  EXPECT_EQ(s.popup_duration_seconds, 12);
  EXPECT_TRUE(s.popup_compact);
  EXPECT_FALSE(s.show_confidence);
}

TEST_F(Mapping, OddStoredValuesFallBackOrAreConverted) {
  struct Case {
    // A lambda without captures converts to this plain function pointer, which lets each row
    // examine a different field.
    const char* json;
    void (*check)(const NotificationSettings&);
  };
  // Text fields of the wrong type or with an unknown value take their defaults. Durations are
  // converted, then limited to 2 through 30: 1 becomes 2, 45 becomes 30, 12.9 becomes 12 and the
  // string "9" becomes 9. Switches accept words and numbers, so "no" and 0 read as false and "YES"
  // as true.
  const Case cases[] = {
      {R"({"notifications.popup_channel": "popup"})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_channel, "both"); }},
      {R"({"notifications.popup_channel": null})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_channel, "both"); }},
      {R"({"notifications.popup_channel": true})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_channel, "both"); }},
      {R"({"notifications.popup_position": ["bottom"]})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_position, "top"); }},
      {R"({"notifications.popup_accent_color": "red"})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_accent_color, "#8cff70"); }},
      {R"({"notifications.popup_background_color": 123456})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_background_color, "#071008"); }},
      {R"({"notifications.popup_text_color": "#abc"})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_text_color, "#f7fbff"); }},
      {R"({"notifications.popup_duration_seconds": 0})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_duration_seconds, 7); }},
      {R"({"notifications.popup_duration_seconds": 1})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_duration_seconds, 2); }},
      {R"({"notifications.popup_duration_seconds": 45})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_duration_seconds, 30); }},
      {R"({"notifications.popup_duration_seconds": 12.9})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_duration_seconds, 12); }},
      {R"({"notifications.popup_duration_seconds": "9"})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_duration_seconds, 9); }},
      {R"({"notifications.popup_duration_seconds": "7.5"})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.popup_duration_seconds, 7); }},
      {R"({"notifications.minimum_confidence": "abc"})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.minimum_confidence, 80); }},
      {R"({"notifications.cooldown_seconds": null})",
       [](const NotificationSettings& s) { EXPECT_EQ(s.cooldown_seconds, 300); }},
      {R"({"notifications.enabled": "no"})",
       [](const NotificationSettings& s) { EXPECT_FALSE(s.desktop_popup); }},
      {R"({"notifications.do_not_disturb": "YES"})",
       [](const NotificationSettings& s) { EXPECT_TRUE(s.do_not_disturb); }},
      {R"({"notifications.show_confidence": 0})",
       [](const NotificationSettings& s) { EXPECT_FALSE(s.show_confidence); }},
  };
  for (const Case& c : cases) {
    // The checks report a line inside the table, so the trace adds the JSON that was being mapped.
    SCOPED_TRACE(c.json);
    c.check(map_file(c.json));
  }
}

TEST(PopupStylesheet, ExactTextForNormalAndCompact) {
  NotificationSettings s;
  // The whole string is compared, so the order of declarations counts. border-left has to follow
  // border, because the shorthand sets all four sides and would undo the 8px edge.
  EXPECT_EQ(_dashboard_popup_stylesheet(s),
            "background: #071008;color: #f7fbff;border: 2px solid #8cff70;border-left: 8px solid #8cff70;"
            "border-radius: 10px;padding: 13px 16px;font-size: 14px;font-weight: 850;");
  // Compact mode changes just the padding, from 13px 16px to 8px 12px, and the font size, from
  // 14px to 12px.
  s.popup_compact = true;
  s.popup_accent_color = "#ABCDEF";
  s.popup_background_color = "#000000";
  // An invalid colour does not reach the style text; the default #f7fbff appears in its place.
  s.popup_text_color = "not a colour";
  EXPECT_EQ(_dashboard_popup_stylesheet(s),
            "background: #000000;color: #f7fbff;border: 2px solid #ABCDEF;border-left: 8px solid #ABCDEF;"
            "border-radius: 10px;padding: 8px 12px;font-size: 12px;font-weight: 850;");
}

}  // namespace
}  // namespace varnock
