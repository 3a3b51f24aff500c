/*
 * Pins down the rules that decide whether a match becomes a desktop notification: cleaning the
 * settings, finding a reason, passing the gate, then wording and delivering the message. Rule sets
 * are mostly tables whose rows run through the same call. Managers take a fake clock that the
 * tests move by hand and a recording notifier or none, so cooldowns of minutes need no waiting and
 * no real popup opens. The manager's last_sent and last_global_sent are read directly to tell a
 * refusal that leaves no trace from a pass that starts the cooldowns.
 */
#include "alerts/notifications.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "alerts/capture_stdout.h"
#include "platform/desktop_notifier.h"
#include "support/fake_clock.h"

namespace varnock {
namespace {

using test::FakeClock;
using test::StdoutCapture;

// Stands in for the desktop facility, which the policy only sees through the interface; the real one is
// tested against dunst in the platform tests.
class RecordingNotifier : public DesktopNotifier {
 public:
  explicit RecordingNotifier(bool delivers) : delivers_(delivers) {}
  bool show(const DesktopNotification& notification) override {
    // Stored before the result is returned, so calls counts attempts, including those reported as
    // failed.
    calls.push_back(notification);
    return delivers_;
  }
  std::vector<DesktopNotification> calls;

 private:
  bool delivers_;
};

// ---------------------------------------------------------------------------------------------
// Normalization of channel, position, colour and duration.

TEST(HexColor, MatchesHashAndExactlySixAsciiHexDigits) {
  struct Case {
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"#8cff70", true},
      {"#ABCDEF", true},
      {"#aBc012", true},
      {"#abc", false},
      {"#abcdef0", false},
      {"abcdef", false},
      {"##abcde", false},
      {"#abcdeg", false},
      {"", false},
      {" #abcdef", false},
      {"#abcdef\n", false},
      {"#\uFF41\uFF42\uFF43\uFF44\uFF45\uFF46", false},
      {"#\u0661\u0662\u0663\u0664\u0665\u0666", false},  // Arabic-Indic digits are not [0-9]
  };
  for (const Case& c : cases) EXPECT_EQ(is_hex_color(c.text), c.matches) << c.text;
}

TEST(Normalizers, ChannelPositionAndColourFollowTheirRules) {
  struct Case {
    const char* input;
    const char* channel;
    const char* position;
    const char* colour;  // sanitize_hex_color with default #8cff70
  };
  // Every input goes through all three functions, so a value valid for one also shows the fallback
  // of the others: " Native " is a channel, but as a position it gives "top" and as a colour the
  // default.
  const Case cases[] = {
      {" Native ", "native", "top", "#8cff70"},
      {"popup", "both", "top", "#8cff70"},
      {"", "both", "top", "#8cff70"},
      {"OFF", "off", "top", "#8cff70"},
      {"DashBoard\t", "dashboard", "top", "#8cff70"},
      {"BOTTOM", "both", "bottom", "#8cff70"},
      {"left", "both", "top", "#8cff70"},
      {"\u00A0bottom\u3000", "both", "bottom", "#8cff70"},  // Unicode white space is stripped
      {"native\u200B", "both", "top", "#8cff70"},           // a zero-width space is not white space
      {"nat ive", "both", "top", "#8cff70"},
      {" #ABCDEF ", "both", "top", "#ABCDEF"},  // letter case kept
      {"\u2003#00ff00\n", "both", "top", "#00ff00"},
      {"#abc", "both", "top", "#8cff70"},
      {"red", "both", "top", "#8cff70"},
      {"\xff\xfe", "both", "top", "#8cff70"},  // ill-formed UTF-8 is just another invalid value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_popup_channel(c.input), c.channel) << c.input;
    EXPECT_EQ(normalize_popup_position(c.input), c.position) << c.input;
    // The fallback is an argument here, whereas the settings record supplies a separate default
    // for each colour field.
    EXPECT_EQ(sanitize_hex_color(c.input, "#8cff70"), c.colour) << c.input;
  }
}

TEST(NotificationSettingsRecord, DefaultsAreTheDocumentedOnes) {
  // Later tests lean on these numbers without restating them, mainly the threshold of 80, the 300
  // second cooldown per player and the 2 second global one.
  NotificationSettings s;
  EXPECT_TRUE(s.desktop_popup);
  EXPECT_FALSE(s.sound);
  EXPECT_EQ(s.minimum_confidence, 80);
  EXPECT_EQ(s.minimum_ocr_confidence, 50);
  EXPECT_EQ(s.minimum_identity_confidence, 80);
  EXPECT_EQ(s.minimum_source_confidence, 70);
  EXPECT_EQ(s.cooldown_seconds, 300);
  EXPECT_EQ(s.global_cooldown_seconds, 2);
  EXPECT_FALSE(s.do_not_disturb);
  EXPECT_EQ(s.popup_channel, "both");
  EXPECT_EQ(s.popup_position, "top");
  EXPECT_EQ(s.popup_accent_color, "#8cff70");
  EXPECT_EQ(s.popup_background_color, "#071008");
  EXPECT_EQ(s.popup_text_color, "#f7fbff");
  EXPECT_EQ(s.popup_duration_seconds, 7);
  EXPECT_FALSE(s.popup_compact);
  EXPECT_TRUE(s.show_confidence);
}

TEST(NotificationSettingsRecord, EveryWayOfSettingAFieldNormalizesIt) {
  // Built as an aggregate, as the dialog's preview does.
  NotificationSettings built{true,       false,    80,          50,     80,    70,   300,   2,   false,
                             " Native ", "BOTTOM", " #ABCDEF ", "#abc", "red", 12.9, false, true};
  // An aggregate has no constructor of its own to clean its values, so the field types do it as
  // they are initialized. Each colour has its own default: "#abc" becomes #071008 as background,
  // while "red" becomes #f7fbff as text.
  EXPECT_EQ(built.popup_channel, "native");
  EXPECT_EQ(built.popup_position, "bottom");
  EXPECT_EQ(built.popup_accent_color, "#ABCDEF");
  EXPECT_EQ(built.popup_background_color, "#071008");
  EXPECT_EQ(built.popup_text_color, "#f7fbff");
  EXPECT_EQ(built.popup_duration_seconds, 12);

  // Assigned field by field, as the settings mapping does.
  NotificationSettings assigned;
  // The assignments use a std::string, a std::string_view, literals and an int, so each of these
  // forms must compile as well as normalize.
  assigned.popup_channel = std::string("popup");
  assigned.popup_position = std::string_view("left");
  assigned.popup_text_color = "#zzzzzz";
  assigned.popup_background_color = "\t#000000 ";
  assigned.popup_duration_seconds = 45;
  EXPECT_EQ(assigned.popup_channel, "both");
  EXPECT_EQ(assigned.popup_position, "top");
  EXPECT_EQ(assigned.popup_text_color, "#f7fbff");
  EXPECT_EQ(assigned.popup_background_color, "#000000");
  EXPECT_EQ(assigned.popup_duration_seconds, 30);
}

TEST(NotificationSettingsRecord, DurationIsTruncatedDefaultedAndClamped) {
  struct Case {
    double seconds;
    int expected;
  };
  // Zero and non-finite values mean the default of 7; other values lose their fraction and are
  // limited to 2 through 30. So -12.9 gives 2 and 29.99 gives 29. The 1e300 rows matter because
  // converting a double that does not fit in an int is undefined in C++, so the limit has to be
  // applied before the conversion.
  const Case cases[] = {
      {0, 7},
      {1, 2},
      {2, 2},
      {45, 30},
      {30, 30},
      {12.9, 12},
      {-3, 2},
      {-12.9, 2},
      {2.99, 2},
      {29.99, 29},
      {1e300, 30},
      {-1e300, 2},
      {std::numeric_limits<double>::quiet_NaN(), 7},
      {std::numeric_limits<double>::infinity(), 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PopupDuration(c.seconds).value(), c.expected) << c.seconds;
  }
  // The same rules for int arguments, including both ends of the type's range.
  const int whole[][2] = {{0, 7},
                          {1, 2},
                          {7, 7},
                          {31, 30},
                          {-5, 2},
                          {std::numeric_limits<int>::min(), 2},
                          {std::numeric_limits<int>::max(), 30}};
  for (const auto& c : whole) EXPECT_EQ(PopupDuration(c[0]).value(), c[1]) << c[0];
}

// ---------------------------------------------------------------------------------------------
// Reasons.

TEST(NotificationReason, FirstRuleThatHoldsDecides) {
  // Each row gives the inputs and the one reason expected, or an empty optional when no rule
  // holds.
  struct Case {
    int confidence;
    bool seen_before;
    bool important;
    const char* source_type;
    const char* status;
    int minimum;
    std::optional<std::string> reason;
  };
  const std::optional<std::string> none;
  // The first row satisfies several rules at once and must give the earliest, marked_player.
  // Tracker and verified sources count at confidence 0, while creator sources need the threshold:
  // twitch at 79 with status "likely" misses creator_found and falls through to
  // confidence_threshold, which that status satisfies by itself. With "possible" nothing is left.
  // Source and status ignore letter case, but spaces are not removed.
  const Case cases[] = {
      {0, true, true, "tracker", "confirmed", 80, "marked_player"},
      {0, true, false, "tracker", "", 80, "seen_before"},
      {0, false, false, "verified_profile", "", 80, "verified_profile_found"},
      {0, false, false, "Varnock_Verified", "", 80, "verified_profile_found"},
      {99, false, false, "VERIFIED_PROFILE", "", 80, "verified_profile_found"},
      {0, false, false, "tracker", "", 80, "tracker_match"},
      {0, false, false, "Game_Stats", "", 80, "tracker_match"},
      {0, false, false, "official_game_api", "possible", 80, "tracker_match"},
      {80, false, false, "twitch", "", 80, "creator_found"},
      {95, false, false, "YouTube", "", 80, "creator_found"},
      {81, false, false, "kick", "", 80, "creator_found"},
      {81, false, false, "TikTok", "", 80, "creator_found"},
      {81, false, false, "creator", "", 80, "creator_found"},
      {79, false, false, "twitch", "likely", 80, "confidence_threshold"},  // creator needs the threshold
      {79, false, false, "twitch", "possible", 80, none},
      {80, false, false, "backend", "", 80, "confidence_threshold"},
      {79, false, false, "backend", "likely", 80, "confidence_threshold"},
      {0, false, false, "", "Confirmed", 80, "confidence_threshold"},
      {79, false, false, "backend", "possible", 80, none},
      {79, false, false, "", "", 80, none},
      {50, false, false, "local", "", 50, "confidence_threshold"},
      {49, false, false, "local", "", 50, none},
      {100, false, false, "", "", 150, none},               // a threshold above 100 is taken as read
      {0, false, false, "verified profile", "", 80, none},  // only the exact source names count
      {0, false, false, " tracker", "", 80, none},
  };
  for (const Case& c : cases) {
    ReasonInputs inputs;
    inputs.seen_before = c.seen_before;
    inputs.important = c.important;
    inputs.source_type = c.source_type;
    inputs.verification_status = c.status;
    inputs.minimum_confidence = c.minimum;
    EXPECT_EQ(notification_reason_for(c.confidence, inputs), c.reason)
        << c.confidence << " " << c.source_type << " " << c.status;
  }
  // Called without inputs, just the confidence can supply a reason.
  EXPECT_EQ(notification_reason_for(80), "confidence_threshold");  // default threshold 80
  EXPECT_EQ(notification_reason_for(79), none);
}

// ---------------------------------------------------------------------------------------------
// The gate.

class Gate : public ::testing::Test {
 protected:
  // Declared before the manager, because members are initialized in declaration order and the
  // manager's initializer calls clock.clock().
  FakeClock clock{1'800'000'000.0};
  // should_notify only decides and records, so these tests need no notifier.
  NotificationManager manager{NotificationSettings{}, nullptr, clock.clock()};

  bool ask(const char* name, int confidence, GateInputs inputs = {}) {
    return manager.should_notify(name, confidence, inputs);
  }
};

TEST_F(Gate, EachStepRefusesWithoutRecordingAndOnlyAPassRecords) {
  struct Case {
    const char* what;
    // Changes the default settings for one row before the manager is built from them.
    void (*configure)(NotificationSettings&);
    int confidence;
    GateInputs inputs;
    bool expected;
  };
  // Each helper sets a single input and leaves the rest unset, so a row's outcome can be put down
  // to that one value.
  auto with_reason = [](const char* reason) {
    GateInputs g;
    g.reason = reason;
    return g;
  };
  auto with_source = [](const char* source) {
    GateInputs g;
    g.source_type = source;
    return g;
  };
  auto with_ocr = [](int v) {
    GateInputs g;
    g.ocr_confidence = v;
    return g;
  };
  auto with_identity = [](int v) {
    GateInputs g;
    g.identity_confidence = v;
    return g;
  };
  auto with_source_confidence = [](int v) {
    GateInputs g;
    g.source_confidence = v;
    return g;
  };
  auto defaults = [](NotificationSettings&) {};
  // The switches come before any reason: do not disturb refuses even a marked player at 100.
  // Floors are inclusive, so OCR confidence 49 is refused and 50 passes, and a confidence that is
  // not given skips its floor, as the rows with empty inputs show. The dashboard channel passes
  // because the gate does not choose where a message goes; notify_match does that later.
  const Case cases[] = {
      {"do not disturb beats a marked player", [](NotificationSettings& s) { s.do_not_disturb = true; }, 100,
       with_reason("marked_player"), false},
      {"switched off", [](NotificationSettings& s) { s.desktop_popup = false; }, 100, with_source("tracker"),
       false},
      {"channel off", [](NotificationSettings& s) { s.popup_channel = "off"; }, 100, with_source("tracker"),
       false},
      {"channel dashboard still passes",
       [](NotificationSettings& s) { s.popup_channel = "dashboard"; },
       100,
       {},
       true},
      {"channel native passes", [](NotificationSettings& s) { s.popup_channel = "native"; }, 100, {}, true},
      {"a given reason is used as is", defaults, 0, with_reason("marked_player"), true},
      {"an empty reason is worked out", defaults, 90, with_reason(""), true},
      {"an empty reason worked out to none", defaults, 10, with_reason(""), false},
      {"a reason outside the meaningful set", defaults, 100, with_reason("spam"), false},
      {"no reason", defaults, 79, with_source("backend"), false},
      {"a reason at any confidence", defaults, 0, with_source("tracker"), true},
      {"gate threshold comes from the settings",
       [](NotificationSettings& s) { s.minimum_confidence = 60; },
       60,
       {},
       true},
      {"OCR confidence below its floor", defaults, 100, with_ocr(49), false},
      {"OCR confidence at its floor", defaults, 100, with_ocr(50), true},
      {"identity confidence below its floor", defaults, 100, with_identity(79), false},
      {"identity confidence at its floor", defaults, 100, with_identity(80), true},
      {"source confidence below its floor", defaults, 100, with_source_confidence(69), false},
      {"source confidence at its floor", defaults, 100, with_source_confidence(70), true},
  };
  for (const Case& c : cases) {
    NotificationSettings settings;
    c.configure(settings);
    // A new manager for each row, since the clock stands still here and one pass would block the
    // next row through the global cooldown.
    NotificationManager fresh(settings, nullptr, clock.clock());
    EXPECT_EQ(fresh.should_notify("Ace", c.confidence, c.inputs), c.expected) << c.what;
    if (c.expected) {
      // Stops the test if the record is absent, because at() would throw on a missing key.
      ASSERT_EQ(fresh.last_sent.size(), 1u) << c.what;
      EXPECT_EQ(fresh.last_sent.at("ace"), clock.now()) << c.what;
      EXPECT_EQ(fresh.last_global_sent, clock.now()) << c.what;
    } else {
      EXPECT_TRUE(fresh.last_sent.empty()) << c.what;
      // An empty optional, not a time of zero, stands for no notification so far.
      EXPECT_FALSE(fresh.last_global_sent.has_value()) << c.what;
    }
  }
}

TEST_F(Gate, RefusalsBeforeTheCooldownsLeaveEarlierRecordsAlone) {
  ASSERT_TRUE(ask("Ace", 90));
  // These are copies, so the comparison at the end is with the state as it was after the first
  // pass.
  const auto before_sent = manager.last_sent;
  const auto before_global = manager.last_global_sent;
  // Both cooldowns have run out after 1000 seconds, so the refusals below come from the earlier
  // rules.
  clock.advance(1000);
  GateInputs low_ocr;
  low_ocr.ocr_confidence = 10;
  EXPECT_FALSE(ask("Ace", 90, low_ocr));
  EXPECT_FALSE(ask("Bolt", 10));
  // The settings are public and consulted on each call, so a change takes effect without a new
  // manager.
  manager.settings.do_not_disturb = true;
  EXPECT_FALSE(ask("Bolt", 100));
  EXPECT_EQ(manager.last_sent, before_sent);
  EXPECT_EQ(manager.last_global_sent, before_global);
}

TEST_F(Gate, CooldownsAreStrictAndKeyedByTheLowerCasedName) {
  struct Step {
    double at;  // seconds after the start
    const char* name;
    bool expected;
  };
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
  };
  const Scenario scenarios[] = {
      {"same player in other letter case", {{0, "Ace", true}, {10, "ACE", false}, {300, "aCe", true}}},
      {"per-player edge",
       {{0, "Ace", true}, {299.999, "Ace", false}, {300, "Ace", true}, {599.5, "ace", false}}},
      {"global cooldown drops, never queues",
       {{0, "Ace", true}, {1, "Bolt", false}, {1.999, "Bolt", false}, {2, "Bolt", true}, {3, "Cid", false}}},
      {"a refused call does not restart the cooldown",
       {{0, "Ace", true}, {200, "Ace", false}, {300, "Ace", true}}},
      {"full Unicode lower-casing", {{0, "\u00C6R\u00D8N", true}, {10, "\u00E6r\u00F8n", false}}},
      {"dotted capital I", {{0, "\u0130PEK", true}, {10, "i\u0307pek", false}, {20, "ipek", true}}},
      {"lower-casing is not folding", {{0, "STRASSE", true}, {10, "stra\u00DFe", true}}},
      {"names are not trimmed", {{0, "Ace", true}, {10, " Ace", true}}},
  };
  for (const Scenario& s : scenarios) {
    // Every scenario has its own clock and manager, so records do not carry over from the one
    // before.
    FakeClock local(1'800'000'000.0);
    NotificationManager fresh(NotificationSettings{}, nullptr, local.clock());
    for (const Step& step : s.steps) {
      // Sets an absolute time, so the steps' offsets do not add up. Doubles of this size are still
      // spaced well under a microsecond apart, which keeps 299.999 distinct from 300.
      local.set(1'800'000'000.0 + step.at);
      // Copied before the call; a refusal must leave both records exactly as they were.
      auto sent = fresh.last_sent;
      auto global = fresh.last_global_sent;
      EXPECT_EQ(fresh.should_notify(step.name, 90), step.expected) << s.what << " @" << step.at;
      if (!step.expected) {
        EXPECT_EQ(fresh.last_sent, sent) << s.what << " @" << step.at;
        EXPECT_EQ(fresh.last_global_sent, global) << s.what << " @" << step.at;
      }
    }
  }
}

TEST_F(Gate, RecordsTheLowerCasedNameAndTheClockTime) {
  ASSERT_TRUE(ask("\u00C6R\u00D8N", 90));
  EXPECT_EQ(manager.last_sent.count("\u00E6r\u00F8n"), 1u);
  EXPECT_EQ(manager.last_sent.at("\u00E6r\u00F8n"), clock.now());
}

TEST_F(Gate, ZeroCooldownsLetEveryMeaningfulHitThrough) {
  // With a cooldown of zero, no elapsed time is also long enough, so the same player passes twice
  // at the same instant.
  manager.settings.cooldown_seconds = 0;
  manager.settings.global_cooldown_seconds = 0;
  EXPECT_TRUE(ask("Ace", 90));
  EXPECT_TRUE(ask("Ace", 90));
  EXPECT_TRUE(ask("Bolt", 90));
}

TEST_F(Gate, AClockSetBackKeepsBlockingUntilItPassesTheRecordPlusTheCooldown) {
  const double start = clock.now();
  ASSERT_TRUE(ask("Ace", 90));
  clock.set(start - 3600);  // set back by an hour
  // The elapsed time is now -3600 seconds, which is less than any cooldown, so the record keeps
  // blocking.
  EXPECT_FALSE(ask("Ace", 90));
  EXPECT_FALSE(ask("Bolt", 90));  // the global record is in the future too
  clock.set(start + 1);
  EXPECT_FALSE(ask("Bolt", 90));
  clock.set(start + 2);
  // The global record was made at start, so it stops blocking at start + 2 and this pass renews
  // it.
  EXPECT_TRUE(ask("Bolt", 90));
  clock.set(start + 299);
  // The global record from start + 2 has long expired, so this refusal comes from Ace's own
  // record, which is 299 seconds old.
  EXPECT_FALSE(ask("Ace", 90));
  clock.set(start + 300);
  EXPECT_TRUE(ask("Ace", 90));
}

TEST_F(Gate, ReplacingTheSettingsKeepsTheCooldownRecords) {
  ASSERT_TRUE(ask("Ace", 90));
  NotificationSettings replacement;
  replacement.cooldown_seconds = 10;
  // Only the settings are replaced; the records belong to the manager and the new cooldown is
  // measured against them.
  manager.settings = replacement;
  EXPECT_EQ(manager.last_sent.count("ace"), 1u);
  clock.advance(9);
  EXPECT_FALSE(ask("Ace", 90));
  clock.advance(1);
  // Ten seconds satisfy the new cooldown; under the earlier 300 this call would still be refused.
  EXPECT_TRUE(ask("Ace", 90));
}

TEST(WallClock, DefaultClockIsUtcEpochSeconds) {
  // Local time would jump at a daylight-saving change; epoch seconds do not depend on the time zone.
  const double now = utc_epoch_seconds();
  // A clock that counts from system start would fall far below this bound.
  EXPECT_GT(now, 1.7e9);
  // std::time drops the fraction of the second, so the two readings can differ by almost a second
  // even when taken together. A time zone offset would be far outside the tolerance.
  EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
}

// ---------------------------------------------------------------------------------------------
// Message and delivery.

TEST(NotificationMessage, ReadsAsDocumented) {
  EXPECT_EQ(notification_message("TTV_Vellumcrow", 91, "Twitch + tracker"),
            "Varnock found a likely match: TTV_Vellumcrow. Confidence: 91%. Source: Twitch + tracker.");
  // With the last argument false, the whole confidence sentence is left out, not just the number.
  EXPECT_EQ(notification_message("TTV_Vellumcrow", 91, "Twitch + tracker", false),
            "Varnock found a likely match: TTV_Vellumcrow. Source: Twitch + tracker.");
  // Without a source the text says "public source". A confidence of 0 is still printed, since it
  // does not mean unknown.
  EXPECT_EQ(notification_message("Ace", 0),
            "Varnock found a likely match: Ace. Confidence: 0%. Source: public source.");
  EXPECT_EQ(notification_message("\u00C6r\u00F8n", 100, "Varnock Verified"),
            "Varnock found a likely match: \u00C6r\u00F8n. Confidence: 100%. Source: Varnock Verified.");
}

TEST(SendDesktopNotification, DeliveredPrintsNothingAndFailurePrintsTheOneLine) {
  {
    RecordingNotifier delivering(true);
    StdoutCapture out;
    EXPECT_TRUE(send_desktop_notification(&delivering, "Varnock", "hello"));
    // finish() gives standard output back before the remaining checks, so their failure text does
    // not end up in the pipe.
    EXPECT_EQ(out.finish(), "");
    ASSERT_EQ(delivering.calls.size(), 1u);
    EXPECT_EQ(delivering.calls[0].app_name, "Varnock");
    EXPECT_EQ(delivering.calls[0].title, "Varnock");
    EXPECT_EQ(delivering.calls[0].message, "hello");
    // The caller passes no duration, so the 5000 milliseconds come from the function itself.
    EXPECT_EQ(delivering.calls[0].expiry_ms, 5000);
  }
  {
    RecordingNotifier failing(false);
    StdoutCapture out;
    EXPECT_FALSE(send_desktop_notification(&failing, "Varnock", "hello"));
    // The fallback is the title, a colon and the message on one line.
    EXPECT_EQ(out.finish(), "Varnock: hello\n");
  }
  {
    StdoutCapture out;
    // A missing notifier is handled like a failed delivery: the line is printed and the result is
    // false.
    EXPECT_FALSE(send_desktop_notification(nullptr, "Title", "no facility"));
    EXPECT_EQ(out.finish(), "Title: no facility\n");
  }
}

class NotifyMatch : public ::testing::Test {
 protected:
  FakeClock clock;
  RecordingNotifier delivering{true};
  RecordingNotifier failing{false};

  NotificationSettings with_channel(const char* channel) {
    NotificationSettings s;
    // Assigning runs the field's normalization, which leaves the valid names used here unchanged.
    s.popup_channel = channel;
    return s;
  }
};

TEST_F(NotifyMatch, ChannelDecidesWhetherTheDesktopIsAsked) {
  struct Case {
    const char* channel;
    bool delivers;
    bool expected;
    size_t calls;
    const char* printed;
  };
  // The name appears twice because the first is the title of the fallback line and the second
  // begins the message.
  const char* line =
      "Varnock: Varnock found a likely match: TTV_Vellumcrow. Confidence: 91%. Source: Twitch + tracker.\n";
  // On the dashboard channel the result is true without asking the notifier, so whether it can
  // deliver makes no difference. With both or native the result is the notifier's answer, and a
  // failure prints the line. Off is refused by the gate, so nothing is called or printed. A false
  // result can therefore mean either a refusal or a failed delivery.
  const Case cases[] = {
      {"dashboard", true, true, 0, ""}, {"dashboard", false, true, 0, ""}, {"both", true, true, 1, ""},
      {"native", true, true, 1, ""},    {"both", false, false, 1, line},   {"native", false, false, 1, line},
      {"off", true, false, 0, ""},
  };
  for (const Case& c : cases) {
    RecordingNotifier notifier(c.delivers);
    // A new manager per row keeps one row's cooldown from blocking the next, as the shared clock
    // does not move.
    NotificationManager manager(with_channel(c.channel), &notifier, clock.clock());
    StdoutCapture out;
    MatchInputs inputs;
    // Twitch at 91 is above the creator threshold of 80, so a reason exists in every row and only
    // the channel varies.
    inputs.source_type = "twitch";
    EXPECT_EQ(manager.notify_match("TTV_Vellumcrow", 91, "Twitch + tracker", inputs), c.expected)
        << c.channel;
    EXPECT_EQ(out.finish(), c.printed) << c.channel;
    EXPECT_EQ(notifier.calls.size(), c.calls) << c.channel;
    if (!notifier.calls.empty()) {
      EXPECT_EQ(notifier.calls[0].title, "Varnock");
      EXPECT_EQ(notifier.calls[0].message,
                "Varnock found a likely match: TTV_Vellumcrow. Confidence: 91%. Source: Twitch + tracker.");
    }
    // A failed delivery still started both cooldowns; only the gate's refusal records nothing.
    EXPECT_EQ(manager.last_sent.count("ttv_vellumcrow"), std::string(c.channel) == "off" ? 0u : 1u)
        << c.channel;
  }
}

TEST_F(NotifyMatch, SourceTypeFallsBackToTheSummaryAndReasonsPassThrough) {
  struct Case {
    const char* what;
    int confidence;
    const char* summary;
    const char* source_type;
    const char* status;
    std::optional<std::string> reason;
    bool expected;
  };
  // Without a source type the summary is used in its place: "Varnock Verified" counts as the
  // source varnock_verified, which gives a reason even at confidence 0, while "manual profile"
  // matches no known source. Giving "backend" hides that same summary, so confidence 0 is refused.
  // An empty reason is treated as absent and worked out from the other inputs.
  const Case cases[] = {
      {"summary stands in as varnock_verified", 0, "Varnock Verified", "", "", std::nullopt, true},
      {"summary tracker", 0, "Tracker", "", "", std::nullopt, true},
      {"summary manual profile gives no reason", 10, "manual profile", "", "", std::nullopt, false},
      {"a given source type wins over the summary", 0, "Varnock Verified", "backend", "", std::nullopt,
       false},
      {"status likely below the threshold", 79, "Varnock API", "backend", "likely", std::nullopt, true},
      {"status possible below the threshold", 79, "Varnock API", "backend", "possible", std::nullopt, false},
      {"a given reason", 0, "public source", "", "", "marked_player", true},
      {"an empty reason is worked out", 0, "public source", "", "", "", false},
  };
  for (const Case& c : cases) {
    RecordingNotifier notifier(true);
    NotificationManager manager(NotificationSettings{}, &notifier, clock.clock());
    MatchInputs inputs;
    // An unset optional and an empty string are passed on as they are, so both forms of a missing
    // reason are exercised.
    inputs.reason = c.reason;
    inputs.source_type = c.source_type;
    inputs.verification_status = c.status;
    StdoutCapture out;
    EXPECT_EQ(manager.notify_match("Ace", c.confidence, c.summary, inputs), c.expected) << c.what;
    // The notifier accepts everything, so the fallback line must not appear for a pass or for a
    // refusal.
    EXPECT_EQ(out.finish(), "") << c.what;
    EXPECT_EQ(notifier.calls.size(), c.expected ? 1u : 0u) << c.what;
  }
}

TEST_F(NotifyMatch, OptionalFloorsAndMarkedReasonsNeverApplyOnThisPath) {
  // Floors of 100 would refuse any lower value that reached them. The match passes at 80 because
  // this path hands over no OCR, identity or source confidence, and the gate skips a floor whose
  // value is not given.
  NotificationSettings strict;
  strict.minimum_ocr_confidence = 100;
  strict.minimum_identity_confidence = 100;
  strict.minimum_source_confidence = 100;
  NotificationManager manager(strict, &delivering, clock.clock());
  EXPECT_TRUE(manager.notify_match("Ace", 80, "Varnock API"));
}

TEST_F(NotifyMatch, MessageFollowsShowConfidenceAndCooldownsApply) {
  NotificationSettings quiet;
  // This affects the wording alone; the confidence of 90 still decides whether the match passes.
  quiet.show_confidence = false;
  NotificationManager manager(quiet, &delivering, clock.clock());
  ASSERT_TRUE(manager.notify_match("Ace", 90, "Twitch"));
  ASSERT_EQ(delivering.calls.size(), 1u);
  EXPECT_EQ(delivering.calls[0].message, "Varnock found a likely match: Ace. Source: Twitch.");
  // Ten seconds are past the global cooldown of 2 but within the player's 300, so the refusal
  // below shows that "ACE" shares the record of "Ace".
  clock.advance(10);
  EXPECT_FALSE(manager.notify_match("ACE", 90, "Twitch"));
  EXPECT_EQ(delivering.calls.size(), 1u);
}

TEST_F(NotifyMatch, WithoutAnyFacilityTheLineIsPrintedAndCooldownsStart) {
  // The default channel is both, so the desktop is tried and the null notifier counts as a failed
  // delivery.
  NotificationManager manager(NotificationSettings{}, nullptr, clock.clock());
  StdoutCapture out;
  EXPECT_FALSE(manager.notify_match("Ace", 90, "Varnock API"));
  EXPECT_EQ(out.finish(),
            "Varnock: Varnock found a likely match: Ace. Confidence: 90%. Source: Varnock API.\n");
  // The gate records the pass before delivery is known, so a message that could only be printed
  // still holds back the next one.
  EXPECT_EQ(manager.last_sent.at("ace"), clock.now());
  EXPECT_EQ(manager.last_global_sent, clock.now());
}

}  // namespace
}  // namespace varnock
