// Identity lookup costs: scoring one lookup, matching against a large verified directory (read
// and parsed again on every lookup that passes the cache), and a lookup served from the cache.
// link: varnock_identity

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "identity/lookup.h"
#include "identity/scoring.h"
#include "identity/verified_profiles.h"
#include "storage/json_text.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

// The random suffix keeps runs, and calls with the same name, out of each other's files. Nothing
// deletes the directory automatically; each caller removes it at its end.
fs::path scratch_dir(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("varnock-bench-" + name + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

// Fields not set here keep their defaults; the cache benchmark sets the confidence itself
// afterwards.
LookupResult result(std::string source, std::string type, std::string matched, std::string evidence = "") {
  LookupResult r;
  r.source_name = std::move(source);
  r.source_type = std::move(type);
  r.matched_username = std::move(matched);
  r.evidence_text = std::move(evidence);
  return r;
}

// The names cover several degrees of likeness to the tag: a difference in case only (sn1per_x),
// one letter more (Sn1per_XX), and a letter for the digit with a space for the underscore (Sniper
// X). They are built before the loop, so only the scoring is timed.
void BM_ScoreLookupFiveResults(benchmark::State& state) {
  const std::vector<LookupResult> results = {
      result("Tracker", "tracker", "Sn1per_X", "Fortnite stats"),
      result("Twitch", "twitch", "sn1per_x", "Streams Warzone"),
      result("Web", "search", "Sn1per_XX"),
      result("YouTube", "youtube", "Sniper X", "Apex clips"),
      result("Varnock Verified", "verified_profile", "SN1PER_X",
             "Varnock verified profile; Connected Fortnite profile"),
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(score_lookup("Sn1per_X", results, 3));
  }
}
BENCHMARK(BM_ScoreLookupFiveResults)->Unit(benchmark::kMicrosecond);

// A directory of n profiles, each with a display name, two platform handles and a creator account.
std::string directory_text(int n) {
  ordered_json profiles = ordered_json::array();
  for (int i = 0; i < n; ++i) {
    // The index makes each profile's names distinct: i = 7 gives Player7, Player_7_PS, PLAYER7 and
    // player7_tv. No random input is used, so the text is the same on every run.
    const std::string id = std::to_string(i);
    ordered_json p = ordered_json::object();
    p["display_name"] = "Player" + id;
    p["game_names"] = ordered_json::array({"Fortnite", "Apex Legends"});
    p["platform_handles"] = ordered_json::object({{"psn", "Player_" + id + "_PS"}, {"xbox", "PLAYER" + id}});
    p["creator_usernames"] = ordered_json::object({{"twitch", "player" + id + "_tv"}});
    p["profile_url"] = "https://example.org/p/" + id;
    p["evidence"] = ordered_json::array({"Listed since 2023"});
    profiles.push_back(p);
  }
  ordered_json doc = ordered_json::object();
  doc["profiles"] = profiles;
  return to_indented_json(doc, false);
}

void BM_DirectoryMatchThousandProfiles(benchmark::State& state) {
  const fs::path dir = scratch_dir("directory");
  const fs::path file = dir / "verified_profiles.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first lookup reads it.
  std::ofstream(file, std::ios::binary) << directory_text(1000);
  std::size_t matched = 0;
  for (auto _ : state) {
    // A tag that matches nothing walks every handle of every profile: the worst case.
    matched += match_verified_profiles("NobodyListed", "Fortnite", "", file).size();
  }
  benchmark::DoNotOptimize(matched);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
  fs::remove_all(dir);
}
BENCHMARK(BM_DirectoryMatchThousandProfiles)->Unit(benchmark::kMillisecond);

// Parses the same thousand profiles from memory; the gap to the benchmark above is roughly what
// reading the file and comparing the handles cost.
void BM_DirectoryParseOnlyThousandProfiles(benchmark::State& state) {
  const std::string text = directory_text(1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verified_profiles_from_text(text));
  }
}
BENCHMARK(BM_DirectoryParseOnlyThousandProfiles)->Unit(benchmark::kMillisecond);

// range(0): 0 goes through the engine, 1 reads the same rows straight from the database. The
// difference is what the engine adds to the query.
void BM_CachedLookupThousandRows(benchmark::State& state) {
  const fs::path dir = scratch_dir("cache");
  {
    // The inner block ends before remove_all, so the database is closed by then. The engine is
    // given pointers to the settings and the database, so it is declared after both and destroyed
    // before them.
    MemorySecretStore secrets;
    AppSettings settings(secrets, dir / "settings.json");
    VarnockDB db(dir / "varnock.sqlite");
    LookupEngine engine(&settings, &db);
    // This file is never created, so no listed profile can add to the row count checked below.
    engine.set_verified_directory(dir / "absent.json");
    const RowId id = db.save_detection("Sn1per_X", "Fortnite", "kill_feed", "Sn1per_X", 90);
    for (int i = 0; i < 1000; ++i) {
      // The rows all belong to one player, spread over seven source names and confidences from 0
      // to 99: i = 107 gives Source2 with confidence 7.
      LookupResult r = result("Source" + std::to_string(i % 7), "tracker", "Sn1per_X", "Fortnite stats");
      r.confidence = i % 100;
      db.save_lookup_result(id, r);
    }
    std::size_t served = 0;
    if (state.range(0) == 1) {
      for (auto _ : state) benchmark::DoNotOptimize(db.lookup_results_for_player(id));
      // Set to the expected total, so the check below can fail only for the engine.
      served = 1000 * static_cast<std::size_t>(state.iterations());
    } else {
      for (auto _ : state) {
        served += engine.lookup_username("Sn1per_X", id, "Fortnite").size();
      }
    }
    // A lookup has to return exactly the 1000 stored rows, so 50 iterations must add up to 50 000.
    // Another total means the timing was not of the cached path, and the run is reported as an
    // error.
    if (served != 1000 * static_cast<std::size_t>(state.iterations()))
      state.SkipWithError("not served from the cache");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CachedLookupThousandRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnock

BENCHMARK_MAIN();
