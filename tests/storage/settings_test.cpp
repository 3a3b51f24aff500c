/*
 * Runs AppSettings against a real directory and a MemorySecretStore, covering defaults, typed
 * reads, saving, and the way the device token takes between file and store. A test typically puts
 * a file or a token in place, opens the settings, changes them with set or update, and then looks
 * at the file, the store and the returned SettingsStatus. Opening again on the same path and store
 * plays the part of a restart. Two rules run through the tests: loading leaves an existing file
 * and the store as they are, and a change that cannot be saved still holds in memory.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::storage_fixture;

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  // A directory is listed in no fixed order, so the paths are sorted to give the same result on
  // each run.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> moved_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
  // Directories count too, as files_in lists every entry.
  for (const auto& file : files_in(dir))
    if (file.filename().string().rfind("settings.json.bad-", 0) == 0) out.push_back(file);
  return out;
}

// Gives each test an empty directory and an empty secret store. Both outlive the AppSettings
// objects made in the test, so what one object saves is there for the next one opened.
class SettingsTest : public ::testing::Test {
 protected:
  // The "data" directory does not exist at the start, so opening the settings has to create it.
  fs::path settings_path() const { return dir_ / "data/settings.json"; }
  AppSettings open() { return AppSettings(store_, settings_path()); }
  // Puts a file in place as an earlier run would have left it, so it must be called before open().
  // It creates the directory itself, as no AppSettings has done so yet.
  void write_settings(const std::string& bytes) {
    fs::create_directories(settings_path().parent_path());
    write_file(settings_path(), bytes);
  }

  test::TempDir dir_;
  MemorySecretStore store_;
};

// ---- the data directory ----

TEST(DefaultDataDir, FollowsTheEnvironmentWithHomeExpansion) {
  test::ScopedEnv home("HOME", "/home/tester");
  const fs::path cwd = fs::current_path();
  // An empty variable counts as unset. A "~" alone or before a slash stands for HOME, while
  // "~root" is looked up as a user and must not use HOME; this row expects that root's home is
  // /root. An unknown user, or a "~" further along the path, leaves the text as it is.
  const struct {
    std::optional<std::string> env;
    fs::path expected;
  } cases[] = {
      {std::nullopt, cwd / ".varnock-data"},
      {"", cwd / ".varnock-data"},
      {"/srv/varnock", "/srv/varnock"},
      {"relative/data", "relative/data"},  // stays relative, resolved when used
      {"~", "/home/tester"},
      {"~/games/data", "/home/tester/games/data"},
      {"~root/data", "/root/data"},
      {"~no_such_user_here/data", "~no_such_user_here/data"},
      {"a/~/b", "a/~/b"},
  };
  for (const auto& c : cases) {
    // Setting the variable to an empty text would not test its absence, so the unset case removes
    // it again on the next line.
    test::ScopedEnv env("VARNOCK_DATA_DIR", c.env.value_or(""));
    if (!c.env) unsetenv("VARNOCK_DATA_DIR");
    EXPECT_EQ(default_data_dir(), c.expected) << c.env.value_or("(unset)");
  }
}

TEST_F(SettingsTest, WithoutAPathTheStoreLivesInTheDataDirectory) {
  // Two levels of the path are missing, so the constructor has to create both of them.
  test::ScopedEnv env("VARNOCK_DATA_DIR", (dir_ / "nested/data").string());
  AppSettings settings(store_);
  EXPECT_EQ(settings.path(), dir_ / "nested/data/settings.json");
  EXPECT_TRUE(fs::is_directory(dir_ / "nested/data"));
  EXPECT_FALSE(fs::exists(settings.path())) << "loading must not create the file";
}

// ---- defaults and the file format ----

TEST_F(SettingsTest, DefaultsHoldTheKnownKeysInTableOrder) {
  std::vector<std::string> keys;
  for (const auto& item : AppSettings::DEFAULTS.items()) keys.push_back(item.key());
  // DEFAULTS keeps its insertion order, so moving a key fails here as much as adding or dropping
  // one. The 30 keys less the one in SECRET_KEYS give the 29 members that the file tests below
  // expect; a new key changes both numbers and the fixtures.
  const std::vector<std::string> expected = {"legal.accepted",
                                             "lookup.disabled",
                                             "lookup.local_only",
                                             "lookup.cache_days",
                                             "api.backend_url",
                                             "api.device_token",
                                             "notifications.enabled",
                                             "notifications.sound",
                                             "notifications.minimum_confidence",
                                             "notifications.minimum_ocr_confidence",
                                             "notifications.minimum_identity_confidence",
                                             "notifications.minimum_source_confidence",
                                             "notifications.cooldown_seconds",
                                             "notifications.global_cooldown_seconds",
                                             "notifications.do_not_disturb",
                                             "notifications.popup_channel",
                                             "notifications.popup_position",
                                             "notifications.popup_accent_color",
                                             "notifications.popup_background_color",
                                             "notifications.popup_text_color",
                                             "notifications.popup_duration_seconds",
                                             "notifications.popup_compact",
                                             "notifications.show_confidence",
                                             "account.signed_in",
                                             "account.email",
                                             "privacy.save_debug_screenshots",
                                             "privacy.blocklist",
                                             "ocr.engine",
                                             "capture.debug_dir",
                                             "shortcuts.toggle_scan"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(AppSettings::SECRET_KEYS, std::vector<std::string>{"api.device_token"});

  AppSettings settings = open();
  EXPECT_TRUE(settings.open_status().ok()) << settings.open_status().message();
  EXPECT_EQ(settings.get("notifications.popup_accent_color"), "#8cff70");
  EXPECT_EQ(settings.get_int("notifications.cooldown_seconds"), 300);
  EXPECT_TRUE(settings.get_bool("notifications.enabled"));
  EXPECT_EQ(settings.get("privacy.blocklist"), ordered_json::array());
  EXPECT_EQ(settings.get("ocr.engine"), "tesseract");
  // A key that is neither in the table nor in the file gives the caller's default, or null when
  // there is none.
  EXPECT_EQ(settings.get("no.such.key", 5), 5);
  EXPECT_TRUE(settings.get("no.such.key").is_null());
}

TEST_F(SettingsTest, FirstAcceptWritesTheSortedFileExactlyAndAPlainParserReadsIt) {
  AppSettings settings = open();
  ASSERT_FALSE(fs::exists(settings_path()));
  ASSERT_TRUE(settings.set("legal.accepted", true).ok());
  const std::string bytes = read_file(settings_path());
  // The fixture pins the bytes: the file is sorted by key and does not follow the order of the
  // table.
  EXPECT_EQ(bytes, storage_fixture("settings_first_accept.json"));

  const nlohmann::json plain = nlohmann::json::parse(bytes);  // an independent reader
  // Every default is written, not just the changed key: 30 known keys without the token.
  EXPECT_EQ(plain.size(), 29u);
  EXPECT_FALSE(plain.contains("api.device_token"));
  EXPECT_EQ(plain["legal.accepted"], true);
  EXPECT_EQ(files_in(settings_path().parent_path()).size(), 1u) << "no temporary file may stay behind";
}

TEST_F(SettingsTest, NonAsciiValuesAndUnknownKeysRoundTripThroughTheFile) {
  {
    AppSettings settings = open();
    // The names are split where a hex digit follows an escape, as 'c' after \xAF. The list of
    // plain texts becomes an array, while the list of pairs under "custom.window" becomes an
    // object. That key is not in the table and must be kept all the same.
    ASSERT_TRUE(settings
                    .update({{"legal.accepted", true},
                             {"privacy.blocklist",
                              {"Sn1per_X",
                               "\xC3\x9Cn\xC3\xAF"
                               "c\xC3\xB8"
                               "d\xC3\xA9",
                               "\xF0\x9F\x8E\xAEPad"}},
                             {"custom.window", {{"w", 1280}, {"h", 720.5}}}})
                    .ok());
  }
  EXPECT_EQ(read_file(settings_path()), storage_fixture("settings_blocklist_and_custom_key.json"));
  AppSettings reopened = open();
  EXPECT_EQ(reopened.get("privacy.blocklist")[1],
            "\xC3\x9Cn\xC3\xAF"
            "c\xC3\xB8"
            "d\xC3\xA9");
  // Comparing ordered_json objects takes member order into account. The window went in as w, h and
  // was sorted on saving, so after reopening it is h, w.
  EXPECT_EQ(reopened.get("custom.window"), (ordered_json{{"h", 720.5}, {"w", 1280}}));
  // 7 is already the default, so this save must give the same bytes again. That shows that nothing
  // is lost or reshaped by loading and writing.
  ASSERT_TRUE(reopened.set("lookup.cache_days", 7).ok());
  EXPECT_EQ(read_file(settings_path()), storage_fixture("settings_blocklist_and_custom_key.json"));
}

TEST_F(SettingsTest, AFileWithOneMemberKeepsTheOtherDefaultsAndTheNextSaveWritesAll) {
  write_settings(R"({"lookup.cache_days": 3})");
  AppSettings settings = open();
  EXPECT_EQ(settings.get_int("lookup.cache_days"), 3);
  EXPECT_EQ(settings.get_int("notifications.minimum_confidence"), 80);
  EXPECT_EQ(settings.get("shortcuts.toggle_scan"), "Ctrl+Alt+S") << "a file older than a key gets its default";
  ASSERT_TRUE(settings.set("legal.accepted", true).ok());
  const nlohmann::json plain = nlohmann::json::parse(read_file(settings_path()));
  // The save fills in the missing keys, so one member in the file becomes 29, with the 3 kept.
  EXPECT_EQ(plain.size(), 29u);
  EXPECT_EQ(plain["lookup.cache_days"], 3);
  // A file that merely lacks keys is a good file and must not be set aside.
  EXPECT_TRUE(moved_aside(settings_path().parent_path()).empty());
}

TEST_F(SettingsTest, AnUnusableFileYieldsDefaultsAndIsKeptAsideBeforeTheNextSave) {
  // Some of these are broken text, by syntax, encoding or a byte-order mark. Others, such as "[1,
  // 2, 3]" and "null", are valid JSON but not an object. Both kinds must be handled alike.
  const std::string cases[] = {
      "[1, 2, 3]",
      "{\"privacy.blocklist\": [\"Sn1per_X\"],}",  // one stray comma
      "\xFF\xFE{\x00}",
      "{\"privacy.blocklist\": [\"\xC3\"]}",
      "\xEF\xBB\xBF{\"lookup.cache_days\": 3}",
      "null",
      "\"text\"",
      "",
  };
  for (const auto& bytes : cases) {
    test::TempDir dir;
    const fs::path path = dir / "settings.json";
    write_file(path, bytes);
    AppSettings settings(store_, path);
    // Nothing is salvaged from a bad file: one case holds the value 3 for this key behind a
    // byte-order mark, and the default 7 still applies.
    EXPECT_EQ(settings.get_int("lookup.cache_days"), 7) << bytes;
    EXPECT_EQ(settings.get("privacy.blocklist"), ordered_json::array()) << bytes;
    EXPECT_EQ(read_file(path), bytes) << "loading must leave the file alone";

    // The first save must move the bad file away before it writes the new one, or the user's data
    // would be overwritten.
    ASSERT_TRUE(settings.set("legal.accepted", true).ok()) << bytes;
    EXPECT_EQ(nlohmann::json::parse(read_file(path)).size(), 29u) << bytes;
    const auto kept = moved_aside(dir.path());
    ASSERT_EQ(kept.size(), 1u) << bytes;
    EXPECT_EQ(read_file(kept[0]), bytes) << "the user's file must survive, byte for byte";
    // Only the first save after loading moves the file; later ones just replace the good file.
    ASSERT_TRUE(settings.set("lookup.cache_days", 5).ok());
    EXPECT_EQ(moved_aside(dir.path()).size(), 1u) << bytes;
  }
}

TEST_F(SettingsTest, ASecondBadFileIsKeptBesideTheFirstOne) {
  // The second round overwrites the good file left by the first with a new bad one. The two saves
  // follow each other at once, so the name for the set-aside copy must avoid one already taken.
  for (int round = 0; round < 2; ++round) {
    write_settings("{broken " + std::to_string(round));
    AppSettings settings = open();
    ASSERT_TRUE(settings.set("legal.accepted", true).ok());
  }
  const auto kept = moved_aside(settings_path().parent_path());
  ASSERT_EQ(kept.size(), 2u);
  // The contents end in 0 and 1, so different bytes prove that neither copy replaced the other.
  EXPECT_NE(read_file(kept[0]), read_file(kept[1]));
}

TEST_F(SettingsTest, ADirectoryInPlaceOfTheFileIsUnreadableAndMovedAside) {
  // This creates a directory named settings.json, which can be neither read as a file nor replaced
  // by one until it is moved away.
  fs::create_directories(settings_path());
  AppSettings settings = open();
  EXPECT_FALSE(settings.get_bool("legal.accepted"));
  ASSERT_TRUE(settings.set("legal.accepted", true).ok());
  EXPECT_TRUE(fs::is_regular_file(settings_path()));
  EXPECT_EQ(moved_aside(settings_path().parent_path()).size(), 1u);
}

// ---- typed reads ----

TEST_F(SettingsTest, GetBoolConvertsTextsByWordAndOtherValuesByTruthiness) {
  AppSettings settings = open();
  // A text is true only if it is "1", "on", "yes" or "true" in any letter case, with no trimming,
  // so " true" and "2" are false. Other values go by content: a number is true unless zero, an
  // array or object unless empty. That makes the number 7 true, and also [0], since it has an
  // element.
  const struct {
    ordered_json value;
    bool expected;
  } cases[] = {
      {"1", true},
      {"on", true},
      {"ON", true},
      {"Yes", true},
      {"tRuE", true},
      {"no", false},
      {" true", false},
      {"true ", false},
      {"", false},
      {"0", false},
      {"false", false},
      {"2", false},
      {0, false},
      {7, true},
      {-1, true},
      {0.0, false},
      {0.5, true},
      {ordered_json::array(), false},
      {ordered_json::array({0}), true},
      {ordered_json::object(), false},
      {nullptr, false},
      {true, true},
      {false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings.set("notifications.sound", c.value).ok());
    EXPECT_EQ(settings.get_bool("notifications.sound"), c.expected) << c.value.dump();
  }
  // The caller's default counts only for a missing key; the null in the table above gave false.
  EXPECT_TRUE(settings.get_bool("no.such.key", true));
  EXPECT_FALSE(settings.get_bool("no.such.key"));
}

TEST_F(SettingsTest, GetIntConvertsWithinTheIntRangeAndOtherwiseGivesTheDefault) {
  AppSettings settings = open();
  // A text may have white space around it and a sign, then decimal digits only. A real is cut
  // towards zero before the range check, so 2147483647.9 gives INT_MAX while 2147483648.0 is out
  // of range. Booleans give 1 and 0. The rest falls back to -99, a value no row converts to, so a
  // fallback cannot pass for a result.
  const struct {
    ordered_json value;
    int expected;
  } cases[] = {
      {"10", 10},
      {" +7\t", 7},
      {"-12", -12},
      {"\xC2\xA0"
       "42\xE2\x80\x83",
       42},  // Unicode white space around the number
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", -99},
      {"99999999999999999999999999", -99},
      {"7.5", -99},
      {"", -99},
      {"+", -99},
      {"1_000", -99},
      {"1 0", -99},
      {"0x10", -99},
      {2.9, 2},
      {-2.9, -2},
      {2147483647.9, INT_MAX},
      {2147483648.0, -99},
      {-2147483649.0, -99},
      {1e300, -99},
      {std::nan(""), -99},
      {3000000000LL, -99},
      {-3000000000LL, -99},
      {std::numeric_limits<std::uint64_t>::max(), -99},
      {true, 1},
      {false, 0},
      {nullptr, -99},
      {ordered_json::array({1}), -99},
      {ordered_json::object(), -99},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings.set("lookup.cache_days", c.value).ok());
    EXPECT_EQ(settings.get_int("lookup.cache_days", -99), c.expected) << c.value.dump();
  }
  EXPECT_EQ(settings.get_int("no.such.key", 4), 4);
}

TEST_F(SettingsTest, AKnownKeySetToNullInTheFileReadsAsNull) {
  write_settings(R"({"lookup.cache_days": null})");
  AppSettings settings = open();
  // A null in the file counts as a value: get returns it and not the default 3, and get_bool gives
  // false although the default is true. Only get_int falls back to its default, as null does not
  // convert to a number.
  EXPECT_TRUE(settings.get("lookup.cache_days", 3).is_null());
  EXPECT_FALSE(settings.get_bool("lookup.cache_days", true));
  EXPECT_EQ(settings.get_int("lookup.cache_days", 11), 11);
}

// ---- writing ----

TEST_F(SettingsTest, UpdateWritesTheFileOnceAndSetOncePerCall) {
  AppSettings settings = open();
  // Non-blocking, so that reading an empty queue returns at once and does not hang the test.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch needs the directory, which open() has created, and must be in place before the first
  // save. A replaced file arrives under its final name as IN_MOVED_TO.
  ASSERT_GE(inotify_add_watch(watch, settings_path().parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  // Counts how often a file was moved onto settings.json since the last call. Each call empties
  // the queue, so the counts do not add up from one save to the next.
  const auto replacements = [&] {
    int count = 0;
    // The bytes are read through inotify_event pointers, so the buffer needs the alignment of that
    // type.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if ((event->mask & IN_MOVED_TO) && std::string(event->name) == "settings.json") ++count;
        // Records vary in length: a fixed header, then len bytes for the name with its padding.
        // Stepping by the header alone would land inside the name.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  };

  ASSERT_TRUE(settings
                  .update({{"notifications.sound", true},
                           {"notifications.popup_position", "bottom"},
                           {"notifications.cooldown_seconds", 60}})
                  .ok());
  // Three keys changed but the file was replaced once, so a reader cannot find it with only some
  // of them applied.
  EXPECT_EQ(replacements(), 1);
  const nlohmann::json written = nlohmann::json::parse(read_file(settings_path()));
  EXPECT_EQ(written["notifications.sound"], true);
  EXPECT_EQ(written["notifications.popup_position"], "bottom");
  EXPECT_EQ(written["notifications.cooldown_seconds"], 60);
  ASSERT_TRUE(settings.set("notifications.popup_compact", true).ok());
  EXPECT_EQ(replacements(), 1);
  close(watch);
  // update takes an object of keys and values; anything else is a caller's mistake and throws,
  // unlike a failed save, which is returned as a status.
  EXPECT_THROW(settings.update(ordered_json::array({1})), std::invalid_argument);
}

TEST_F(SettingsTest, AFileInPlaceOfTheDataDirectoryIsReportedAndNothingIsLost) {
  write_file(dir_ / "blocker", "not a directory");
  // The path leads through a regular file, so the directory cannot be created and no save can
  // succeed. Opening has to report this in open_status and still give a usable object.
  AppSettings settings(store_, dir_ / "blocker/data/settings.json");
  EXPECT_NE(settings.open_status().error, "");
  const SettingsStatus status = settings.set("legal.accepted", true);
  EXPECT_NE(status.error, "");
  EXPECT_NE(status.message(), "");
  EXPECT_TRUE(settings.get_bool("legal.accepted")) << "the map keeps the change";
  EXPECT_EQ(read_file(dir_ / "blocker"), "not a directory");
}

TEST_F(SettingsTest, AFullDiskLeavesThePreviousFileIntactAndIsReported) {
  AppSettings first = open();
  ASSERT_TRUE(first.set("privacy.blocklist", {"Sn1per_X"}).ok());
  const std::string before = read_file(settings_path());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child takes the limit so that the parent can go on writing. With SIGXFSZ ignored, the
  // write returns an error where the signal would otherwise end the child.
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256, 256};
    setrlimit(RLIMIT_FSIZE, &limit);
    MemorySecretStore store;
    AppSettings settings(store, settings_path());
    // 200 names of 25 characters make 5000 characters, well past the limit of 256 bytes, so the
    // write cannot be completed.
    std::vector<std::string> names(200, "AnotherRatherLongGamerTag");
    const SettingsStatus status = settings.set("privacy.blocklist", names);
    // Exit code 0 needs both: the error was reported, and the list in memory holds all 200 names
    // although the file does not.
    _exit(!status.error.empty() && settings.get("privacy.blocklist").size() == 200 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(read_file(settings_path()), before);
  // The unfinished temporary file must be gone too.
  EXPECT_EQ(files_in(settings_path().parent_path()).size(), 1u);
}

// ---- the device token ----

bool any_file_contains(const fs::path& dir, const std::string& needle) {
  // Goes through subdirectories and all regular files, so a token left in a temporary or set-aside
  // file is found as well as one in settings.json.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos) return true;
  return false;
}

TEST_F(SettingsTest, TheTokenGoesToTheSecretStoreAndNeverToTheFile) {
  AppSettings settings = open();
  ASSERT_TRUE(settings.set("api.device_token", "tok-\xC3\xA9-123").ok());
  EXPECT_EQ(store_.stored(), "tok-\xC3\xA9-123");
  EXPECT_EQ(settings.get("api.device_token"), "tok-\xC3\xA9-123");
  // Only the ASCII start of the token is searched for. The writer would turn the \xC3\xA9 into an
  // escape, so a search for the whole token could miss it in a file.
  EXPECT_FALSE(any_file_contains(dir_.path(), "tok-"));
  EXPECT_EQ(settings.redacted()["api.device_token"], "***");
  EXPECT_EQ(settings.redacted()["lookup.cache_days"], 7);
  // The whole map is compared, so no setting other than the token may appear in it here.
  EXPECT_EQ(settings.api_config(),
            (std::map<std::string, std::string>{{"api.device_token", "tok-\xC3\xA9-123"}}));

  // Saving other keys does not touch the secret store again.
  const int changes = store_.changes();
  ASSERT_TRUE(settings.set("notifications.sound", true).ok());
  EXPECT_EQ(store_.changes(), changes);

  // The file does not hold the token, so a new object can only have read it from the store.
  AppSettings reopened = open();
  EXPECT_EQ(reopened.get("api.device_token"), "tok-\xC3\xA9-123");

  ASSERT_TRUE(reopened.set("api.device_token", "").ok());
  EXPECT_EQ(store_.stored(), std::nullopt) << "an empty token removes the entry";
  // An empty token is shown as empty and not as "***", so the redacted form still tells whether
  // one is set.
  EXPECT_EQ(reopened.redacted()["api.device_token"], "");
  EXPECT_EQ(reopened.api_config()["api.device_token"], "");
}

TEST_F(SettingsTest, ATokenFromAnOldFileIsUsedAndMovesToTheStoreAtTheNextSave) {
  write_settings(R"({"api.device_token": "legacy-token", "lookup.cache_days": 3})");
  AppSettings settings = open();
  EXPECT_EQ(settings.get("api.device_token"), "legacy-token");
  EXPECT_EQ(store_.stored(), std::nullopt) << "loading writes nothing";
  // The change has nothing to do with the token: any save must move it. The store then holds the
  // token, and the rewritten file, along with anything else in the directory, must be free of it.
  ASSERT_TRUE(settings.set("notifications.sound", true).ok());
  EXPECT_EQ(store_.stored(), "legacy-token");
  EXPECT_FALSE(any_file_contains(dir_.path(), "legacy-token"));
  EXPECT_EQ(nlohmann::json::parse(read_file(settings_path()))["lookup.cache_days"], 3);
}

TEST_F(SettingsTest, TheStoredTokenWinsOverOneInAnOldFile) {
  // Both places hold a token at opening. The one in the store must win, and the next save must
  // drop the other from the file without copying it over the stored one.
  ASSERT_TRUE(store_.set_device_token("from-store").ok());
  write_settings(R"({"api.device_token": "from-file"})");
  AppSettings settings = open();
  EXPECT_EQ(settings.get("api.device_token"), "from-store");
  ASSERT_TRUE(settings.set("legal.accepted", true).ok());
  EXPECT_EQ(store_.stored(), "from-store");
  EXPECT_FALSE(any_file_contains(dir_.path(), "from-file"));
}

TEST_F(SettingsTest, WithoutASecretStoreTheFileIsWrittenTheTokenIsNotAndTheErrorIsReturned) {
  store_.make_unavailable("The secret store (Secret Service) is not available");
  AppSettings settings = open();
  // File errors and store errors have separate fields. A missing store must not look like a
  // settings file that failed to load.
  EXPECT_NE(settings.open_status().secret_error, "");
  EXPECT_EQ(settings.open_status().error, "");

  const SettingsStatus status =
      settings.update({{"api.device_token", "new-token"}, {"legal.accepted", true}});
  // The two halves of the save are independent: the file is written in spite of the store's
  // failure. ok() is still false, because it covers both.
  EXPECT_EQ(status.error, "");
  EXPECT_NE(status.secret_error, "");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("Secret Service"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(read_file(settings_path()))["legal.accepted"], true);
  // The file is no fallback for a new token, even with no store to take it.
  EXPECT_FALSE(any_file_contains(dir_.path(), "new-token"));
  EXPECT_EQ(settings.get("api.device_token"), "new-token") << "still usable for this run";

  // Once the store is back, the next save delivers the token.
  store_.make_available();
  // The undelivered token has to be remembered as pending, since this save changes another key and
  // would otherwise have no reason to touch the store.
  ASSERT_TRUE(settings.set("notifications.sound", true).ok());
  EXPECT_EQ(store_.stored(), "new-token");
}

TEST_F(SettingsTest, ATokenFromAnOldFileStaysThereUntilTheStoreCanTakeIt) {
  write_settings(R"({"api.device_token": "legacy-token"})");
  // Unlike a new token, this one is already in the file, and the file holds the only copy.
  // Dropping it while the store cannot take it would lose it for good.
  store_.make_unavailable();
  {
    AppSettings settings = open();
    const SettingsStatus status = settings.set("legal.accepted", true);
    EXPECT_EQ(status.error, "");
    EXPECT_NE(status.secret_error, "");
    EXPECT_EQ(nlohmann::json::parse(read_file(settings_path()))["api.device_token"], "legacy-token");
  }
  // The first object is gone by now, so the token can reach the store only by being read from the
  // file again and moved by the next save.
  store_.make_available();
  AppSettings settings = open();
  EXPECT_EQ(settings.get("api.device_token"), "legacy-token");
  ASSERT_TRUE(settings.set("notifications.sound", true).ok());
  EXPECT_EQ(store_.stored(), "legacy-token");
  EXPECT_FALSE(any_file_contains(dir_.path(), "legacy-token"));
}

TEST_F(SettingsTest, AStoreThatCouldNotBeReadAtOpeningIsNotEmptiedOnAGuess) {
  ASSERT_TRUE(store_.set_device_token("keep-me").ok());
  store_.make_unavailable();
  AppSettings settings = open();
  // The token reads as empty because the store could not be asked, not because it was cleared.
  EXPECT_EQ(settings.get("api.device_token"), "");
  store_.make_available();
  // Setting the token to an empty text removes the store's entry, so a save that treated this
  // unread token the same way would delete "keep-me". Only a token that was really changed may be
  // written back.
  ASSERT_TRUE(settings.set("legal.accepted", true).ok());
  EXPECT_EQ(store_.stored(), "keep-me");
}

}  // namespace
}  // namespace varnock
