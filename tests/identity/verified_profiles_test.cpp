/*
 * Checks how the verified directory is read from a JSON file and how a tag is matched against it.
 * The tests write a directory into a temporary folder, load it or match a tag, game and platform
 * against it, and compare the results in file order. Matching rests on a folded key that ignores
 * case, separators and some look-alike characters, while game names and platform keys are compared
 * exactly. Whatever the file contains, loading and matching must return a list, possibly empty,
 * and must not throw. The last test reads the directory kept in the source tree.
 */
#include "identity/verified_profiles.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::TempDir;
using test::write_file;

class VerifiedDirectory : public ::testing::Test {
 protected:
  // The file name is the same on every call, so a second write in one test replaces the earlier
  // directory. Finish with one text before writing the next.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_ / "verified_profiles.json";
    write_file(path, text);
    return path;
  }
  TempDir dir_;
};

// The first entry fills every member. The second is listed under a pc handle that differs from its
// display name, and the third is a look-alike of the second: "snlper x" has an l for the 1 and a
// space for the underscore, so both share one key. A missing game list and an empty one both mean
// that the profile fits every game.
const char* const kDirectory = R"({
  "note": "ignored",
  "profiles": [
    {
      "display_name": "Vellum",
      "game_names": ["Fortnite"],
      "platform_handles": {"psn": "Vellum_PS", "xbox": "VELLUM"},
      "creator_usernames": {"twitch": "vellum_tv", "youtube": "VellumPlays"},
      "profile_url": "https://example.org/vellum",
      "evidence": ["Team captain"]
    },
    {
      "display_name": "Sn1per_X",
      "platform_handles": {"pc": "Other_Guy"}
    },
    {
      "display_name": "snlper x",
      "game_names": []
    }
  ]
})";

TEST_F(VerifiedDirectory, MissingFileIsAnEmptyDirectory) {
  EXPECT_TRUE(load_verified_profiles(dir_ / "absent.json").empty());
  EXPECT_TRUE(match_verified_profiles("Vellum", "", "", dir_ / "absent.json").empty());
}

TEST_F(VerifiedDirectory, LoadsEntriesInOrderKeepingMemberOrder) {
  const auto profiles = load_verified_profiles(write(kDirectory));
  ASSERT_EQ(profiles.size(), 3u);
  const auto& v = profiles[0];
  EXPECT_EQ(v.display_name, "Vellum");
  EXPECT_EQ(v.game_names, std::vector<std::string>{"Fortnite"});
  EXPECT_EQ(v.platform_handles, (OrderedTextMap{{"psn", "Vellum_PS"}, {"xbox", "VELLUM"}}));
  EXPECT_EQ(v.creator_usernames, (OrderedTextMap{{"twitch", "vellum_tv"}, {"youtube", "VellumPlays"}}));
  EXPECT_EQ(v.profile_url, "https://example.org/vellum");
  EXPECT_EQ(v.evidence, std::vector<std::string>{"Team captain"});
  // Display name first, then platform handles, then creator names. Matching depends on this order,
  // because the last handle that shares the tag's key is the one reported.
  EXPECT_EQ(v.handles(),
            (std::vector<std::string>{"Vellum", "Vellum_PS", "VELLUM", "vellum_tv", "VellumPlays"}));
  EXPECT_EQ(profiles[1].profile_url, "");
}

TEST_F(VerifiedDirectory, MatchBuildsTheResultAndItsEvidenceInOrder) {
  const auto results = match_verified_profiles("vellum", "Fortnite", "", write(kDirectory));
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r.source_name, "Varnock Verified");
  EXPECT_EQ(r.source_type, "verified_profile");
  EXPECT_EQ(r.source_url, "https://example.org/vellum");
  EXPECT_EQ(r.matched_username, "VELLUM");  // display name and xbox handle share the key: the later one
  EXPECT_EQ(r.platform, "");
  // The entry's own evidence comes first, then the fixed line, then the selected game, then the
  // creator accounts. No platform was given, so no handle line stands between them.
  EXPECT_EQ(r.evidence_text,
            "Team captain; Varnock verified profile; Connected Fortnite profile; twitch: vellum_tv; youtube: "
            "VellumPlays");
  EXPECT_EQ(r.confidence, 96);
  EXPECT_EQ(r.api_response_summary, "verified_profile_directory");
  EXPECT_EQ(r.last_checked_at, "");
  // An unset status marks a usable answer. The scoring tests show that a row with a status adds
  // nothing to the score.
  EXPECT_FALSE(r.error_status.has_value());
  EXPECT_FALSE(r.cached);
}

TEST_F(VerifiedDirectory, MatchRules) {
  const auto path = write(kDirectory);
  struct Case {
    std::string title, tag, game, platform;
    std::vector<std::string> matched;  // matched_username per result, in file order
    std::string first_evidence;        // evidence text of the first result, when checked
  };
  // The platform does not filter: "vellum_ps" is found with "psn" and with "PSN", and only the
  // extra evidence line depends on the exact key. That line also needs the handle under the
  // platform to be the tag's own, which is why Other_Guy adds nothing for Sn1per_X. The game does
  // filter, unless it is empty or the profile lists none.
  const std::vector<Case> cases = {
      {"look-alike and separators reach the handle as written",
       "SN1PER x",
       "",
       "",
       {"Sn1per_X", "snlper x"},
       ""},
      {"game not listed", "Vellum", "Call of Duty", "", {}, ""},
      {"game names compare case-sensitively", "Vellum", "fortnite", "", {}, ""},
      {"no game selected: list not consulted, no connected line",
       "Vellum",
       "",
       "",
       {"VELLUM"},
       "Team captain; Varnock verified profile; twitch: vellum_tv; youtube: VellumPlays"},
      {"profile without games matches every game",
       "Sn1per_X",
       "Valorant",
       "",
       {"Sn1per_X", "snlper x"},
       "Varnock verified profile; Connected Valorant profile"},
      {"platform handle of the tag adds a line",
       "vellum_ps",
       "",
       "psn",
       {"Vellum_PS"},
       "Team captain; Varnock verified profile; Matching psn handle; twitch: vellum_tv; youtube: "
       "VellumPlays"},
      {"platform handle of someone else adds nothing",
       "Sn1per_X",
       "",
       "pc",
       {"Sn1per_X", "snlper x"},
       "Varnock verified profile"},
      {"platform key compares case-sensitively",
       "vellum_ps",
       "",
       "PSN",
       {"Vellum_PS"},
       "Team captain; Varnock verified profile; twitch: vellum_tv; youtube: VellumPlays"},
      {"creator account matches too", "VellumPlays", "", "", {"VellumPlays"}, ""},
      {"unknown tag", "Nobody", "", "", {}, ""},
      {"empty key matches no real handle", "!!!", "", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto results = match_verified_profiles(c.tag, c.game, c.platform, path);
    std::vector<std::string> matched;
    for (const auto& r : results) {
      matched.push_back(r.matched_username);
      // The requested platform is copied into the result even when the profile has no handle under
      // it, as with "PSN".
      EXPECT_EQ(r.platform, c.platform);
    }
    EXPECT_EQ(matched, c.matched);
    // An empty first_evidence means the case does not check the text. The second condition keeps
    // results[0] from being read when nothing matched, which the comparison above has already
    // reported.
    if (!c.first_evidence.empty() && !results.empty()) EXPECT_EQ(results[0].evidence_text, c.first_evidence);
  }
}

TEST_F(VerifiedDirectory, EmptyKeyTagMatchesAnEmptyHandle) {
  const auto path = write(R"({"profiles": [{"display_name": "Ghost", "platform_handles": {"psn": ""}}]})");
  const auto results = match_verified_profiles("???", "", "psn", path);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].matched_username, "");
  // An empty handle never counts as the platform's match.
  EXPECT_EQ(results[0].evidence_text, "Varnock verified profile");
}

TEST_F(VerifiedDirectory, BrokenFilesNeverEndTheLookup) {
  struct Case {
    std::string title, text;
    std::vector<std::string> loaded;  // display names that survive
  };
  // A null list reads as missing and keeps its profile, but a list or map of the wrong type loses
  // it. An entry that is no object, or has no display name, is dropped while its neighbour B
  // survives. In the UTF-8 case, C3 opens a two-byte sequence and 28 cannot continue it. The
  // nesting case, 100000 brackets deep, must fail without exhausting the stack.
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"not JSON", "{profiles: [", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"profiles\": [{\"display_name\": \"A\"}]}", {}},
      {"top level is an array", R"([{"display_name": "A"}])", {}},
      {"profiles is an object", R"({"profiles": {"display_name": "A"}})", {}},
      {"profiles is null", R"({"profiles": null})", {}},
      {"no profiles member", R"({"other": 1})", {}},
      {"entries that are not objects are skipped",
       R"({"profiles": [1, "A", null, [], {"display_name": "B"}]})",
       {"B"}},
      {"entry without display name", R"({"profiles": [{"profile_url": "x"}, {"display_name": "B"}]})", {"B"}},
      {"display name not text", R"({"profiles": [{"display_name": 7}, {"display_name": null}]})", {}},
      {"game names not a list", R"({"profiles": [{"display_name": "A", "game_names": "Fortnite"}]})", {}},
      {"game name not text", R"({"profiles": [{"display_name": "A", "game_names": ["Fortnite", 3]}]})", {}},
      {"handle not text", R"({"profiles": [{"display_name": "A", "platform_handles": {"psn": 5}}]})", {}},
      {"creators a list", R"({"profiles": [{"display_name": "A", "creator_usernames": ["x"]}]})", {}},
      {"url an object", R"({"profiles": [{"display_name": "A", "profile_url": {}}]})", {}},
      {"evidence a text", R"({"profiles": [{"display_name": "A", "evidence": "x"}]})", {}},
      {"null members read as missing",
       R"({"profiles": [{"display_name": "A", "evidence": null, "game_names": null}]})",
       {"A"}},
      {"invalid UTF-8", "{\"profiles\": [{\"display_name\": \"\xC3\x28\"}]}", {}},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto path = write(c.text);
    std::vector<std::string> names;
    for (const auto& p : load_verified_profiles(path)) names.push_back(p.display_name);
    EXPECT_EQ(names, c.loaded);
    // The matches are ignored here: some cases do hold an A that could be found, and only an
    // exception would be a failure.
    EXPECT_NO_THROW(match_verified_profiles("A", "Fortnite", "psn", path));
  }
  // A directory in place of the file.
  EXPECT_TRUE(load_verified_profiles(dir_.path()).empty());
}

TEST(ShippedDirectory, IsEmptyAndNotMistakenForAGameProfile) {
  const auto path = std::filesystem::path(VARNOCK_SOURCE_DIR) / "profiles" / "verified_profiles.json";
  const auto doc = parse_json(test::read_file(path));
  // This has to come before the emptiness check, because a file that does not parse also loads as
  // an empty directory.
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->contains("game_name"));
  EXPECT_TRUE(load_verified_profiles(path).empty());
}

}  // namespace
}  // namespace varnock
