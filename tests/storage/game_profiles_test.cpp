/*
 * Exercises loading, default creation and saving of game profiles as JSON files, working in
 * temporary directories so that no state passes from one test to another. Loading first puts back
 * missing built-in files, then reads the directory into a collection keyed by the game name inside
 * each file. Saving goes the other way and derives the file name from the game name. Stored
 * fixtures pin the exact bytes, while comparisons of whole profiles check that a value survives
 * the trip to disk and back.
 */
#include "storage/game_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/utf8_path.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::storage_fixture;

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Sorted because a directory iterator gives entries in no specified order. Subdirectories are
// listed as well as files, and a directory that does not exist makes the iterator throw, which
// fails the calling test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the iteration order of the loaded profiles instead of sorting, so comparing its result
// also checks the order in which games are presented.
std::vector<std::string> games(const LoadedProfiles& loaded) {
  std::vector<std::string> out;
  for (const auto& [name, profile] : loaded.profiles) out.push_back(name);
  return out;
}

// Returns a reference into the shared built-in table, so a test that needs a variant copies the
// profile before changing it. An unknown name throws, which fails the test at once.
const GameProfile& builtin(const std::string& name) {
  for (const auto& profile : DEFAULT_PROFILES)
    if (profile.game_name == name) return profile;
  throw std::logic_error("no built-in profile " + name);
}

TEST(GameProfiles, AMissingDirectoryGetsTheBuiltInFilesByteForByte) {
  test::TempDir dir;
  // Neither app nor profiles exists yet, so loading has to create both levels.
  const fs::path profiles = dir / "app/profiles";
  const LoadedProfiles loaded = load_profiles(profiles);
  EXPECT_EQ(loaded.error, "");
  EXPECT_EQ(names_in(profiles),
            (std::vector<std::string>{"apex_legends.json", "call_of_duty.json", "fortnite.json"}));
  EXPECT_EQ(read_file(profiles / "fortnite.json"), storage_fixture("profile_fortnite.json"));
  EXPECT_EQ(read_file(profiles / "call_of_duty.json"), storage_fixture("profile_call_of_duty.json"));
  EXPECT_EQ(read_file(profiles / "apex_legends.json"), storage_fixture("profile_apex_legends.json"));

  // The selector lists names in code-point order.
  EXPECT_EQ(games(loaded), (std::vector<std::string>{"Apex Legends", "Call of Duty", "Fortnite"}));
  for (const auto& profile : DEFAULT_PROFILES) EXPECT_EQ(loaded.profiles.at(profile.game_name), profile);

  // The table's own order is separate from the loaded one: Fortnite comes first here but last in
  // the loaded list.
  std::vector<std::string> order;
  for (const auto& profile : DEFAULT_PROFILES) order.push_back(profile.game_name);
  EXPECT_EQ(order, (std::vector<std::string>{"Fortnite", "Call of Duty", "Apex Legends"}));
}

TEST(GameProfiles, ExistingFilesAreLeftAloneWhateverTheyHold) {
  test::TempDir dir;
  GameProfile edited = builtin("Fortnite");
  edited.default_keywords_to_ignore.push_back("storm");
  write_file(dir / "fortnite.json", profile_json(edited));
  write_file(dir / "apex_legends.json", "{ not json");

  // Both this call and the load after it get a chance to overwrite the two files. Only
  // call_of_duty.json is missing, so only that one should be created.
  ASSERT_EQ(ensure_default_profiles(dir.path()), "");
  const LoadedProfiles loaded = load_profiles(dir.path());
  EXPECT_EQ(read_file(dir / "apex_legends.json"), "{ not json");
  EXPECT_EQ(read_file(dir / "fortnite.json"), profile_json(edited));
  EXPECT_EQ(loaded.profiles.at("Fortnite"), edited);
  EXPECT_EQ(games(loaded), (std::vector<std::string>{"Call of Duty", "Fortnite"}))
      << "the broken Apex file is skipped, not replaced";

  // Deleting a built-in file restores it at the next start.
  fs::remove(dir / "apex_legends.json");
  EXPECT_EQ(load_profiles(dir.path()).profiles.at("Apex Legends"), builtin("Apex Legends"));
}

TEST(GameProfiles, ALaterFileWithTheSameGameNameWinsAndNewGamesJoin) {
  test::TempDir dir;
  // A file written by a person: any layout, an integer interval, an extra member.
  write_file(dir / "zz_fortnite.json",
             R"({"scan_interval_seconds": 3, "game_name": "Fortnite", "supported_scan_zones": ["lobby"],
                 "default_keywords_to_ignore": [], "username_patterns": [], "common_feed_phrases": [],
                 "minimum_confidence": 60, "notes": "mine"})");
  write_file(
      dir / "valorant.json",
      R"({"game_name": "Valorant", "supported_scan_zones": ["kill_feed"], "default_keywords_to_ignore": ["spike"],
                 "username_patterns": [], "common_feed_phrases": [], "minimum_confidence": 70,
                 "scan_interval_seconds": 1.5})");
  const LoadedProfiles loaded = load_profiles(dir.path());
  EXPECT_EQ(games(loaded),
            (std::vector<std::string>{"Apex Legends", "Call of Duty", "Fortnite", "Valorant"}));
  // The later file replaces the built-in profile as a whole; nothing is merged. Five files yield
  // four games, because fortnite.json and zz_fortnite.json share a game name and zz_fortnite.json
  // sorts last.
  const GameProfile& fortnite = loaded.profiles.at("Fortnite");
  EXPECT_EQ(fortnite.supported_scan_zones, std::vector<std::string>{"lobby"});
  EXPECT_EQ(fortnite.minimum_confidence, 60);
  // A JSON integer is accepted for the interval, whereas a fraction for the confidence makes a
  // file invalid, as the confidence_fraction.json case shows.
  EXPECT_EQ(fortnite.scan_interval_seconds, 3.0);
  EXPECT_EQ(loaded.profiles.at("Valorant").default_keywords_to_ignore, std::vector<std::string>{"spike"});
}

TEST(GameProfiles, FilesThatAreNotACompleteProfileAreSkippedAndTheRestLoad) {
  // The six fields besides the game name, all valid, so a case built on this text fails only for
  // its name, its encoding or its file suffix.
  const std::string good_rest =
      R"("supported_scan_zones": [], "default_keywords_to_ignore": [], "username_patterns": [],
         "common_feed_phrases": [], "minimum_confidence": 75, "scan_interval_seconds": 2.0)";
  // Each entry should be passed over for its own reason. For example, 99999999999 is a whole
  // number but too large for a 32-bit int, the lone E9 byte is not valid UTF-8, and the .bak file
  // holds a complete profile that only its suffix rules out.
  const struct {
    std::string file;
    std::string bytes;
  } cases[] = {
      {"verified_profiles.json", R"({"profiles": [{"gamer_tag": "Sn1per_X"}]})"},
      {"broken.json", "{\"game_name\": \"Broken\","},
      {"bom.json", "\xEF\xBB\xBF{\"game_name\": \"Bom\", " + good_rest + "}"},
      {"latin1.json", "{\"game_name\": \"Caf\xE9\", " + good_rest + "}"},
      {"list.json", "[{\"game_name\": \"List\"}]"},
      {"empty.json", ""},
      {"missing_field.json", R"({"game_name": "Missing", "supported_scan_zones": []})"},
      {"name_number.json", "{\"game_name\": 7, " + good_rest + "}"},
      {"zones_text.json",
       R"({"game_name": "ZonesText", "supported_scan_zones": "kill_feed", "default_keywords_to_ignore": [],
           "username_patterns": [], "common_feed_phrases": [], "minimum_confidence": 75,
           "scan_interval_seconds": 2.0})"},
      {"zones_mixed.json",
       R"({"game_name": "ZonesMixed", "supported_scan_zones": ["kill_feed", 3], "default_keywords_to_ignore": [],
           "username_patterns": [], "common_feed_phrases": [], "minimum_confidence": 75,
           "scan_interval_seconds": 2.0})"},
      {"confidence_text.json",
       R"({"game_name": "ConfText", "supported_scan_zones": [], "default_keywords_to_ignore": [],
           "username_patterns": [], "common_feed_phrases": [], "minimum_confidence": "75",
           "scan_interval_seconds": 2.0})"},
      {"confidence_fraction.json",
       R"({"game_name": "ConfFraction", "supported_scan_zones": [], "default_keywords_to_ignore": [],
           "username_patterns": [], "common_feed_phrases": [], "minimum_confidence": 75.5,
           "scan_interval_seconds": 2.0})"},
      {"confidence_huge.json",
       R"({"game_name": "ConfHuge", "supported_scan_zones": [], "default_keywords_to_ignore": [],
           "username_patterns": [], "common_feed_phrases": [], "minimum_confidence": 99999999999,
           "scan_interval_seconds": 2.0})"},
      {"interval_text.json",
       R"({"game_name": "IntervalText", "supported_scan_zones": [], "default_keywords_to_ignore": [],
           "username_patterns": [], "common_feed_phrases": [], "minimum_confidence": 75,
           "scan_interval_seconds": "2"})"},
      {"not_json_suffix.json.bak", "{\"game_name\": \"Backup\", " + good_rest + "}"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one bad file from hiding the effect of another.
    test::TempDir dir;
    write_file(dir / c.file, c.bytes);
    const LoadedProfiles loaded = load_profiles(dir.path());
    EXPECT_EQ(games(loaded), (std::vector<std::string>{"Apex Legends", "Call of Duty", "Fortnite"}))
        << c.file;
    // A skipped file is not reported as an error; that is kept for a directory that cannot be used
    // at all.
    EXPECT_EQ(loaded.error, "") << c.file;
  }

  // A directory whose name ends in .json is passed over too.
  test::TempDir dir;
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(load_profiles(dir.path()).profiles.size(), 3u);
}

TEST(GameProfiles, SavingWritesTheDeclaredLayoutUnderTheMappedName) {
  test::TempDir dir;
  const SavedProfile saved = save_profile(builtin("Call of Duty"), dir / "new/profiles");
  ASSERT_TRUE(saved.ok()) << saved.error;
  EXPECT_EQ(saved.path, dir / "new/profiles/call_of_duty.json");
  EXPECT_EQ(read_file(saved.path), storage_fixture("profile_call_of_duty.json"));

  GameProfile odd;
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // breaks, the letters c and d would be read as part of the escape before them.
  odd.game_name =
      "\xC3\x9Cn\xC3\xAF"
      "c\xC3\xB8"
      "d\xC3\xA9 Wars \xF0\x9F\x8E\xAE";
  odd.default_keywords_to_ignore = {"\xC3\x9F"};
  odd.minimum_confidence = 0;
  odd.scan_interval_seconds = 0.25;
  const SavedProfile saved_odd = save_profile(odd, dir.path());
  ASSERT_TRUE(saved_odd.ok()) << saved_odd.error;
  // Lower-casing reaches beyond ASCII: the leading C3 9C becomes C3 BC. Spaces turn into
  // underscores and the emoji is kept.
  EXPECT_EQ(utf8_of(saved_odd.path.filename()),
            "\xC3\xBCn\xC3\xAF"
            "c\xC3\xB8"
            "d\xC3\xA9_wars_\xF0\x9F\x8E\xAE.json");
  EXPECT_EQ(read_file(saved_odd.path), storage_fixture("profile_non_ascii.json"));
  // Lookup uses the original spelling, since the game name is stored inside the file and is not
  // recovered from the lower-cased file name.
  EXPECT_EQ(load_profiles(dir.path()).profiles.at(odd.game_name), odd);
}

TEST(GameProfiles, ANameThatWouldLeaveTheDirectoryIsRefused) {
  // The explicit length 3 keeps the embedded null byte; without it the string would stop at "a",
  // an acceptable name.
  const std::string refused[] = {"",    "..",          ".",    "../evil",
                                 "a/b", "/etc/passwd", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : refused) {
    test::TempDir dir;
    const fs::path profiles = dir / "profiles";
    fs::create_directory(profiles);
    GameProfile profile = builtin("Fortnite");
    profile.game_name = name;
    const SavedProfile saved = save_profile(profile, profiles);
    EXPECT_FALSE(saved.ok()) << name;
    EXPECT_NE(saved.error.find("game name"), std::string::npos) << name;
    EXPECT_TRUE(fs::is_empty(profiles)) << name;
    // Listing the parent catches a name such as "../evil", whose file would land beside profiles
    // and leave profiles itself empty.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"profiles"}) << name;
    EXPECT_EQ(profile_file_name(name), "") << name;
  }
  // Dots and spaces inside a name stay inside the directory and are fine.
  EXPECT_EQ(profile_file_name("Half..Life 2"), "half..life_2.json");
  // A single space maps to an underscore, so it gives a usable file name, unlike the empty string.
  EXPECT_EQ(profile_file_name(" "), "_.json");
}

TEST(GameProfiles, AFileInPlaceOfTheDirectoryIsReported) {
  test::TempDir dir;
  write_file(dir / "profiles", "a file");
  EXPECT_NE(ensure_default_profiles(dir / "profiles"), "");
  const LoadedProfiles loaded = load_profiles(dir / "profiles");
  EXPECT_NE(loaded.error, "");
  // No built-in profiles are supplied from memory when the directory is unusable, so a caller must
  // cope with an empty collection.
  EXPECT_TRUE(loaded.profiles.empty());
  const SavedProfile saved = save_profile(builtin("Fortnite"), dir / "profiles");
  EXPECT_FALSE(saved.ok());
  // Checked last, so it covers all three calls: none of them may replace or alter the file
  // standing in the way.
  EXPECT_EQ(read_file(dir / "profiles"), "a file");
}

}  // namespace
}  // namespace varnock
