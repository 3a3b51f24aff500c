#pragma once

// Whether an identified player deserves to interrupt the user, the text of the notification, and its
// delivery through the desktop notifier (or the one standard-output line when it cannot be delivered).

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace varnock {

class DesktopNotifier;

inline constexpr std::array<std::string_view, 6> MEANINGFUL_REASONS = {
    "seen_before",   "creator_found",        "marked_player",
    "tracker_match", "confidence_threshold", "verified_profile_found"};
inline constexpr std::array<std::string_view, 4> VALID_POPUP_CHANNELS = {"off", "both", "native",
                                                                         "dashboard"};
inline constexpr std::array<std::string_view, 2> VALID_POPUP_POSITIONS = {"top", "bottom"};
// The colour form every popup colour must have; is_hex_color() is its matcher.
inline constexpr std::string_view HEX_COLOR_RE = "^#[0-9a-fA-F]{6}$";

inline constexpr std::string_view DEFAULT_POPUP_CHANNEL = "both";
inline constexpr std::string_view DEFAULT_POPUP_POSITION = "top";
inline constexpr std::string_view DEFAULT_ACCENT_COLOR = "#8cff70";
inline constexpr std::string_view DEFAULT_BACKGROUND_COLOR = "#071008";
inline constexpr std::string_view DEFAULT_TEXT_COLOR = "#f7fbff";
inline constexpr int DEFAULT_POPUP_DURATION_SECONDS = 7;
inline constexpr int MIN_POPUP_DURATION_SECONDS = 2;
inline constexpr int MAX_POPUP_DURATION_SECONDS = 30;

bool is_meaningful_reason(std::string_view reason);
// True when text is "#" followed by exactly six hexadecimal digits, nothing before or after.
bool is_hex_color(std::string_view text);

// Surrounding white space removed, lower-cased; a value outside the valid set (or empty) gives the default.
std::string normalize_popup_channel(std::string_view value);
std::string normalize_popup_position(std::string_view value);
// Surrounding white space removed; kept with its letter case when it is a hex colour, otherwise fallback.
std::string sanitize_hex_color(std::string_view value, std::string_view fallback);

// Normalized settings texts. Each normalizes whenever it is built or assigned, so a NotificationSettings can
// never hold a channel, position or colour outside its set, whoever built it (the settings mapping, the
// dialog's preview, a default record). Rule supplies `static std::string apply(std::string_view)` and the
// default `fallback`.
template <class Rule>
class NormalizedText {
 public:
  NormalizedText() : value_(Rule::fallback) {}
  NormalizedText(std::string_view value) : value_(Rule::apply(value)) {}
  NormalizedText(const std::string& value) : NormalizedText(std::string_view(value)) {}
  NormalizedText(const char* value) : NormalizedText(std::string_view(value ? value : "")) {}

  const std::string& value() const { return value_; }
  operator const std::string&() const { return value_; }

  friend bool operator==(const NormalizedText& a, const NormalizedText& b) { return a.value_ == b.value_; }
  friend bool operator==(const NormalizedText& a, std::string_view b) { return a.value_ == b; }
  friend bool operator==(const NormalizedText& a, const std::string& b) { return a.value_ == b; }
  friend bool operator==(const NormalizedText& a, const char* b) { return a.value_ == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& out, const NormalizedText& t) { return out << t.value_; }

 private:
  std::string value_;
};

struct PopupChannelRule {
  static constexpr std::string_view fallback = DEFAULT_POPUP_CHANNEL;
  static std::string apply(std::string_view value) { return normalize_popup_channel(value); }
};
struct PopupPositionRule {
  static constexpr std::string_view fallback = DEFAULT_POPUP_POSITION;
  static std::string apply(std::string_view value) { return normalize_popup_position(value); }
};
template <const std::string_view& Default>
struct PopupColorRule {
  static constexpr std::string_view fallback = Default;
  static std::string apply(std::string_view value) { return sanitize_hex_color(value, Default); }
};

using PopupChannel = NormalizedText<PopupChannelRule>;
using PopupPosition = NormalizedText<PopupPositionRule>;
using AccentColor = NormalizedText<PopupColorRule<DEFAULT_ACCENT_COLOR>>;
using BackgroundColor = NormalizedText<PopupColorRule<DEFAULT_BACKGROUND_COLOR>>;
using TextColor = NormalizedText<PopupColorRule<DEFAULT_TEXT_COLOR>>;

// Seconds the dashboard popup stays up: a fraction is truncated toward zero, zero (or a value that is not a
// finite number) gives 7, and the result is clamped to 2-30.
class PopupDuration {
 public:
  PopupDuration() = default;
  PopupDuration(int seconds);
  PopupDuration(double seconds);
  int value() const { return value_; }
  operator int() const { return value_; }
  friend bool operator==(const PopupDuration& a, const PopupDuration& b) { return a.value_ == b.value_; }
  friend bool operator==(const PopupDuration& a, int b) { return a.value_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const PopupDuration& d) { return out << d.value_; }

 private:
  int value_ = DEFAULT_POPUP_DURATION_SECONDS;
};

struct NotificationSettings {
  bool desktop_popup = true;
  bool sound = false;  // carried and saved; nothing plays a sound
  int minimum_confidence = 80;
  int minimum_ocr_confidence = 50;
  int minimum_identity_confidence = 80;
  int minimum_source_confidence = 70;
  int cooldown_seconds = 300;
  int global_cooldown_seconds = 2;
  bool do_not_disturb = false;
  PopupChannel popup_channel;
  PopupPosition popup_position;
  AccentColor popup_accent_color;
  BackgroundColor popup_background_color;
  TextColor popup_text_color;
  PopupDuration popup_duration_seconds;
  bool popup_compact = false;
  bool show_confidence = true;

  bool operator==(const NotificationSettings&) const = default;
};

struct ReasonInputs {
  bool seen_before = false;
  bool important = false;
  std::string source_type;
  std::string verification_status;
  int minimum_confidence = 80;
};

// The reason a hit may notify, or nullopt when it has none. Rules in order: marked player, seen before,
// verified profile source, tracker source (both at any confidence), creator source at the threshold,
// the threshold itself or a "likely"/"confirmed" status.
std::optional<std::string> notification_reason_for(int confidence, const ReasonInputs& inputs = {});

struct GateInputs {
  std::optional<std::string> reason;  // empty counts as absent: the reason is then worked out
  bool seen_before = false;
  bool important = false;
  std::string source_type;
  std::string verification_status;
  std::optional<int> ocr_confidence;
  std::optional<int> identity_confidence;
  std::optional<int> source_confidence;
};

struct MatchInputs {
  std::optional<std::string> reason;
  std::string source_type;  // empty: derived from the source summary
  std::string verification_status;
};

inline constexpr std::string_view DEFAULT_SOURCE_SUMMARY = "public source";

std::string notification_message(std::string_view player_name, int confidence,
                                 std::string_view source_summary = DEFAULT_SOURCE_SUMMARY,
                                 bool show_confidence = true);

// Shows the notification through notifier (application "Varnock", 5 s). When notifier is null or does not
// deliver, writes title + ": " + message as one line to standard output and answers false.
bool send_desktop_notification(DesktopNotifier* notifier, std::string_view title, std::string_view message);
// The same without waiting for the notification service: done receives the answer later, on the
// thread the notifier answers on (the caller's, for the desktop implementations).
void send_desktop_notification_async(DesktopNotifier* notifier, std::string_view title,
                                     std::string_view message, std::function<void(bool)> done);

// Wall-clock time as UTC seconds since the epoch. Cooldowns use it rather than local time, so a
// daylight-saving change does not block notifications for an hour.
using WallClock = std::function<double()>;
double utc_epoch_seconds();

// What the gate made of one hit. When it passed, the cooldowns have started; the channel then asks
// for a desktop notification, the dashboard popup, or both (the popup only once the notification
// was delivered).
struct MatchDecision {
  std::string player_name;
  int confidence = 0;
  std::string source_summary;
  bool passed = false;
  bool desktop = false;
  bool popup = false;
  std::string title = "Varnock";
  std::string message;

  bool operator==(const MatchDecision&) const = default;
};

// The gate with its per-player and global cooldowns. One thread uses it: the one that identifies
// players.
class NotificationManager {
 public:
  // notifier may be null (no desktop facility: every desktop notification falls back to standard output);
  // it must outlive the manager.
  explicit NotificationManager(NotificationSettings settings = {}, DesktopNotifier* notifier = nullptr,
                               WallClock clock = utc_epoch_seconds);

  // Replaceable at any time (after the popup settings are saved); the cooldown records stay.
  NotificationSettings settings;
  // Lower-cased player name (full Unicode lower-casing) -> time of that player's last notification.
  std::map<std::string, double> last_sent;
  std::optional<double> last_global_sent;

  // Records the notification when it answers true; a false answer changes nothing.
  bool should_notify(std::string_view player_name, int confidence, const GateInputs& inputs = {});

  // The gate, then the desktop notification when the channel asks for one. True when the hit passed the gate
  // and, for channels "both" and "native", the desktop notification was delivered. A failed delivery still
  // starts both cooldowns.
  bool notify_match(std::string_view player_name, int confidence,
                    std::string_view source_summary = DEFAULT_SOURCE_SUMMARY, const MatchInputs& inputs = {});
  // The gate alone: what notify_match would show, without showing it.
  MatchDecision decide_match(std::string_view player_name, int confidence,
                             std::string_view source_summary = DEFAULT_SOURCE_SUMMARY,
                             const MatchInputs& inputs = {});

 private:
  DesktopNotifier* notifier_;
  WallClock clock_;
};

}  // namespace varnock
