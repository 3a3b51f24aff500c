/*
 * Decides whether a hit on a player may interrupt the user, words the message and delivers it. A
 * hit goes from decide_match through should_notify, which finds a reason, applies the confidence
 * floors and then the two cooldowns; notify_match adds the desktop delivery. The cooldown records
 * are the state shared between calls, and they are written as soon as the gate passes, before any
 * delivery. The free functions above the manager normalize settings texts and durations, and they
 * print to standard output when the desktop notifier cannot deliver.
 */
#include "alerts/notifications.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/desktop_notifier.h"
#include "recognition/unicode_text.h"

namespace varnock {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Surrounding Unicode white space removed; ill-formed UTF-8 reads as U+FFFD.
std::string strip(std::string_view text) {
  // Trimming works on code points, so white space that takes several bytes in UTF-8 is removed
  // whole.
  std::u32string cps = unicode::to_code_points(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && unicode::is_white_space(cps[begin])) ++begin;
  while (end > begin && unicode::is_white_space(cps[end - 1])) --end;
  // Text that is all white space leaves begin equal to end and gives an empty string.
  return unicode::to_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives the stripped, lower-cased value when it is in the valid set, otherwise the fallback: " Top
// " becomes "top", and "left" becomes the fallback. Text of white space alone strips to nothing,
// which is in neither set, so it falls back too.
template <std::size_t N>
std::string normalize_choice(std::string_view value, const std::array<std::string_view, N>& valid,
                             std::string_view fallback) {
  if (value.empty()) return std::string(fallback);
  std::string choice = unicode::to_lower(strip(value));
  if (contains(valid, choice)) return choice;
  return std::string(fallback);
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// Clamps while still in long long, so the narrowing to int cannot lose anything.
int clamp_duration(long long seconds) {
  return static_cast<int>(
      std::clamp<long long>(seconds, MIN_POPUP_DURATION_SECONDS, MAX_POPUP_DURATION_SECONDS));
}

}  // namespace

// Compares exactly, with no trimming or lower-casing, so a reason passed in as "Seen_Before" does
// not count.
bool is_meaningful_reason(std::string_view reason) {
  return contains(MEANINGFUL_REASONS, reason);
}

bool is_hex_color(std::string_view text) {
  // The size test comes first, so text[0] exists when it is read; the size is in bytes.
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

std::string normalize_popup_channel(std::string_view value) {
  return normalize_choice(value, VALID_POPUP_CHANNELS, DEFAULT_POPUP_CHANNEL);
}

std::string normalize_popup_position(std::string_view value) {
  return normalize_choice(value, VALID_POPUP_POSITIONS, DEFAULT_POPUP_POSITION);
}

std::string sanitize_hex_color(std::string_view value, std::string_view fallback) {
  std::string color = strip(value);
  if (is_hex_color(color)) return color;
  return std::string(fallback);
}

// Zero is picked out before clamping, which would turn it into 2: 0 gives 7, 1 and -5 give 2, 45
// gives 30.
PopupDuration::PopupDuration(int seconds)
    : value_(seconds == 0 ? DEFAULT_POPUP_DURATION_SECONDS : clamp_duration(seconds)) {}

// Zero is tested before truncation, so 0.5 gets past the test, truncates to 0 and is raised to 2.
PopupDuration::PopupDuration(double seconds) {
  // A non-finite value cannot be a whole number of seconds; treat it like an empty one.
  if (!std::isfinite(seconds) || seconds == 0.0) {
    value_ = DEFAULT_POPUP_DURATION_SECONDS;
    return;
  }
  // Casting a double that long long cannot hold is undefined behaviour, so the value is bounded
  // first: 1e300 becomes 1e9 and then 30.
  double clamped = std::clamp(std::trunc(seconds), -1e9, 1e9);
  value_ = clamp_duration(static_cast<long long>(clamped));
}

// The first matching rule wins, so the order decides which reason is reported when several apply.
std::optional<std::string> notification_reason_for(int confidence, const ReasonInputs& inputs) {
  if (inputs.important) return "marked_player";
  if (inputs.seen_before) return "seen_before";
  const std::string source = unicode::to_lower(inputs.source_type);
  const std::string status = unicode::to_lower(inputs.verification_status);
  if (is_one_of(source, {"varnock_verified", "verified_profile"})) return "verified_profile_found";
  if (is_one_of(source, {"tracker", "game_stats", "official_game_api"})) return "tracker_match";
  const bool at_threshold = confidence >= inputs.minimum_confidence;
  // A creator below the threshold is not refused here but falls through. With twitch at 60 against
  // a minimum of 80, status "confirmed" still gives "confidence_threshold", and an empty status
  // gives no reason.
  if (is_one_of(source, {"kick", "tiktok", "twitch", "creator", "youtube"}) && at_threshold) {
    return "creator_found";
  }
  if (at_threshold || is_one_of(status, {"likely", "confirmed"})) return "confidence_threshold";
  return std::nullopt;
}

std::string notification_message(std::string_view player_name, int confidence,
                                 std::string_view source_summary, bool show_confidence) {
  std::string message = "Varnock found a likely match: ";
  message += player_name;
  message += ".";
  if (show_confidence) {
    message += " Confidence: " + std::to_string(confidence) + "%.";
  }
  message += " Source: ";
  message += source_summary;
  message += ".";
  return message;
}

namespace {
// The one line the program ever writes to standard output: the user still learns of the match.
void print_fallback(std::string_view title, std::string_view message) {
  std::string line(title);
  line += ": ";
  line += message;
  line += "\n";
  // The line goes out in one write and is flushed, so it appears at once even when standard output
  // is buffered.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

DesktopNotification notification_of(std::string_view title, std::string_view message) {
  DesktopNotification notification;
  notification.title = std::string(title);
  notification.message = std::string(message);
  return notification;
}
}  // namespace

bool send_desktop_notification(DesktopNotifier* notifier, std::string_view title, std::string_view message) {
  if (notifier != nullptr && notifier->show(notification_of(title, message))) return true;
  print_fallback(title, message);
  return false;
}

// With no notifier, done runs before this function returns; otherwise it runs when the notifier
// answers. An empty done is allowed.
void send_desktop_notification_async(DesktopNotifier* notifier, std::string_view title,
                                     std::string_view message, std::function<void(bool)> done) {
  if (notifier == nullptr) {
    print_fallback(title, message);
    if (done) done(false);
    return;
  }
  // The callback owns copies of both texts, because the caller's views may be gone by the time the
  // answer arrives.
  notifier->show_async(
      notification_of(title, message),
      [title = std::string(title), message = std::string(message), done = std::move(done)](bool delivered) {
        if (!delivered) print_fallback(title, message);
        if (done) done(delivered);
      });
}

double utc_epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An empty clock is replaced by the real one, since calling an empty std::function throws.
NotificationManager::NotificationManager(NotificationSettings settings_in, DesktopNotifier* notifier,
                                         WallClock clock)
    : settings(std::move(settings_in)),
      notifier_(notifier),
      clock_(clock ? std::move(clock) : utc_epoch_seconds) {}

// All refusals come before the first write to the records, so a refused hit never starts or
// extends a cooldown.
bool NotificationManager::should_notify(std::string_view player_name, int confidence,
                                        const GateInputs& inputs) {
  if (settings.do_not_disturb || !settings.desktop_popup || settings.popup_channel == "off") return false;

  std::optional<std::string> reason = inputs.reason;
  // A reason given by the caller is used as it is and skips the rules, but it must still be a
  // meaningful one to pass below.
  if (!reason || reason->empty()) {
    ReasonInputs reason_inputs;
    reason_inputs.seen_before = inputs.seen_before;
    reason_inputs.important = inputs.important;
    reason_inputs.source_type = inputs.source_type;
    reason_inputs.verification_status = inputs.verification_status;
    reason_inputs.minimum_confidence = settings.minimum_confidence;
    reason = notification_reason_for(confidence, reason_inputs);
  }
  if (!reason || !is_meaningful_reason(*reason)) return false;

  // A floor applies only when its value is given, and a value equal to the floor passes.
  if (inputs.ocr_confidence && *inputs.ocr_confidence < settings.minimum_ocr_confidence) return false;
  if (inputs.identity_confidence && *inputs.identity_confidence < settings.minimum_identity_confidence) {
    return false;
  }
  if (inputs.source_confidence && *inputs.source_confidence < settings.minimum_source_confidence)
    return false;

  // Read once, so both checks and both records use the same instant. With cooldowns of 2 and 300
  // seconds, a hit on one player at 1000 blocks everyone until 1002 and that player until 1300.
  const double now = clock_();
  // Strict comparisons: exactly the cooldown after the previous notification passes. A clock set back
  // leaves the records in the future, which keeps blocking until the clock passes them plus the cooldown.
  if (last_global_sent && now - *last_global_sent < settings.global_cooldown_seconds) return false;
  // Names that differ only in letter case share one cooldown.
  std::string key = unicode::to_lower(player_name);
  auto previous = last_sent.find(key);
  if (previous != last_sent.end() && now - previous->second < settings.cooldown_seconds) return false;

  last_sent[std::move(key)] = now;
  last_global_sent = now;
  return true;
}

// Passing the gate here starts the cooldowns, so calling notify_match afterwards for the same hit
// would normally be refused. Call one or the other.
MatchDecision NotificationManager::decide_match(std::string_view player_name, int confidence,
                                                std::string_view source_summary, const MatchInputs& inputs) {
  std::string source_type = inputs.source_type;
  if (source_type.empty()) {
    // "Varnock Verified" stands in for a missing source type as "varnock_verified".
    source_type = unicode::to_lower(source_summary);
    // The default summary "public source" becomes "public_source", which is in no source group, so
    // confidence or status decides.
    std::replace(source_type.begin(), source_type.end(), ' ', '_');
  }
  // Only these three reach the gate: "marked_player", "seen_before" and the three optional confidence
  // floors never take effect on this path.
  GateInputs gate;
  gate.reason = inputs.reason;
  gate.source_type = std::move(source_type);
  gate.verification_status = inputs.verification_status;
  MatchDecision decision;
  decision.player_name = std::string(player_name);
  decision.confidence = confidence;
  decision.source_summary = std::string(source_summary);
  // A refused hit still carries its name, confidence and summary, with an empty message and all
  // flags false.
  if (!should_notify(player_name, confidence, gate)) return decision;
  decision.passed = true;
  decision.message = notification_message(player_name, confidence, source_summary, settings.show_confidence);
  // The gate refuses "off", so a passed decision has at least one of the two flags set.
  const std::string& channel = settings.popup_channel;
  decision.desktop = channel == "both" || channel == "native";
  decision.popup = channel == "both" || channel == "dashboard";
  return decision;
}

// For the "dashboard" channel, true means only that the gate passed; the popup is left to the
// caller.
bool NotificationManager::notify_match(std::string_view player_name, int confidence,
                                       std::string_view source_summary, const MatchInputs& inputs) {
  const MatchDecision decision = decide_match(player_name, confidence, source_summary, inputs);
  if (!decision.passed) return false;
  if (decision.desktop) return send_desktop_notification(notifier_, decision.title, decision.message);
  return true;
}

}  // namespace varnock
